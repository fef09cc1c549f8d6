/*
 * Tracks whether an audio output is present and publishes the status to its listeners. Checks and
 * change notices from the platform end in one shared query; its answer is published first and then
 * handed to the waiting callers. While no output is available, a timer repeats the query until the
 * status changes. Log lines about a flapping output are thinned out: the first change is logged at
 * once and later ones are counted and summed up in steps of growing length. The recovery
 * controller at the end is separate and publishes small edits of its own state.
 */
#include "features/player/data/output/audio_output_monitor.h"

#include "core/logging/app_logger.h"
#include "features/player/data/output/audio_output_platform.h"

#include <QPointer>
#include <QStringBuilder>

#include <algorithm>
#include <utility>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("player.audioOutput");
} // namespace

AudioOutputMonitor::AudioOutputMonitor(AudioOutputPlatform &platform, Scheduler &scheduler, Duration recheckInterval,
                                       QObject *parent)
    : ValueNotifier<AudioOutputStatus>(AudioOutputStatus::unknown, parent), m_platform(platform),
      m_scheduler(scheduler), m_recheckInterval(recheckInterval)
{
    // The callback holds a plain this, so the destructor has to call the returned function to end
    // the watch.
    m_unwatch = m_platform.watchChanges([this] { onOutputsChanged(); });
}

AudioOutputMonitor::~AudioOutputMonitor()
{
    if (m_unwatch)
        m_unwatch();
    stopRecheck();
}

void AudioOutputMonitor::onOutputsChanged()
{
    // The running query may have looked before this change, so its answer can be stale. A flag is
    // enough: five changes during one query lead to one further query.
    if (m_inFlight && !m_inFlight->isDone()) {
        m_askAgain = true;
        return;
    }
    // A failing query has no caller to tell; the next check will ask again.
    [](Task<AudioOutputStatus> asking) -> Task<> {
        try {
            co_await std::move(asking);
        } catch (...) {
            Log::warn(kTag, QStringLiteral("audio output recheck failed"), describeException(std::current_exception()));
        }
    }(check(AudioOutputCheckReason::recheck));
}

Task<AudioOutputStatus> AudioOutputMonitor::check(AudioOutputCheckReason reason)
{
    Future<AudioOutputStatus> shared;
    // A caller that joins a running query gets its answer, but its own reason is dropped; publish
    // sees the reason of the caller that started it.
    if (m_inFlight && !m_inFlight->isDone()) {
        shared = *m_inFlight;
    } else {
        Promise<AudioOutputStatus> answer;
        shared = answer.future();
        // Stored before the query starts: a query that answers at once clears it again.
        m_inFlight = shared;
        // The returned task is not kept, so both the status and a failure reach the callers
        // through the answer.
        query(reason, std::move(answer));
    }
    // Waits on the local copy, because m_inFlight may already be cleared or belong to a later
    // query.
    co_return co_await shared;
}

Task<> AudioOutputMonitor::query(AudioOutputCheckReason reason, Promise<AudioOutputStatus> answer)
{
    // The monitor may be destroyed during the wait. The callers still get their answer then, but
    // nothing is published.
    QPointer<AudioOutputMonitor> self(this);
    try {
        auto asking = m_platform.queryStatus();
        const AudioOutputStatus status = co_await std::move(asking);
        if (self) {
            // Cleared before publishing, so that a listener which calls check in response starts a
            // new query instead of joining the finished one.
            self->m_inFlight.reset();
            self->publish(status, reason);
        }
        answer.setValue(status);
        // Asked after the answer is delivered, and with a new test of self, because publishing and
        // answering can run other code. The exchange clears the flag, so one request leads to one
        // query.
        if (self && std::exchange(self->m_askAgain, false))
            self->onOutputsChanged();
    } catch (...) {
        if (self) {
            self->m_inFlight.reset();
            // A query that failed learnt nothing: while no output is known, the rechecks go on,
            // or a track waiting for an output would wait for good.
            if (self->value() == AudioOutputStatus::unavailable)
                self->scheduleRecheck();
        }
        answer.setException(std::current_exception());
        if (self && std::exchange(self->m_askAgain, false))
            self->onOutputsChanged();
    }
}

void AudioOutputMonitor::publish(AudioOutputStatus status, AudioOutputCheckReason reason)
{
    // Read before the new status is set, as the cases below need both to tell a change from a
    // repeat.
    const AudioOutputStatus previous = value();
    set(status);
    const QString suffix = u" | reason: " % audioOutputCheckReasonName(reason);
    switch (status) {
    case AudioOutputStatus::available:
        // Only a return from unavailable is told; a first answer of available, coming from
        // unknown, stays silent.
        if (previous == AudioOutputStatus::unavailable)
            tellChange(status, suffix);
        stopRecheck();
        break;
    case AudioOutputStatus::unavailable:
        if (previous != AudioOutputStatus::unavailable)
            tellChange(status, suffix);
        else if (reason != AudioOutputCheckReason::recheck && !m_changeStepTimer.isActive())
            // Asked again while still away; while the output flaps, the loads that ask are told
            // by the player itself.
            Log::warn(kTag, u"no active audio output device" % suffix);
        // Each recheck that still finds no output comes back here and arms the next one, which
        // keeps the rechecks going.
        scheduleRecheck();
        break;
    case AudioOutputStatus::unknown:
        Log::warn(kTag, u"audio output query failed" % suffix);
        stopRecheck();
        break;
    case AudioOutputStatus::unsupported:
        stopRecheck();
        break;
    }
}

void AudioOutputMonitor::scheduleRecheck()
{
    // A running timer keeps its time, so frequent checks can't push the recheck further and
    // further away.
    if (m_recheckTimer.isActive())
        return;
    QPointer<AudioOutputMonitor> self(this);
    m_recheckTimer = m_scheduler.singleShot(m_recheckInterval, [self] {
        if (!self)
            return;
        // Emptied before the check, which may answer at once and need to arm the next recheck.
        self->m_recheckTimer = {};
        // A failing recheck has no caller to tell; the next check will ask again.
        [](Task<AudioOutputStatus> recheck) -> Task<> {
            try {
                co_await std::move(recheck);
            } catch (...) {
                Log::warn(kTag, QStringLiteral("audio output recheck failed"), describeException(std::current_exception()));
            }
        }(self->check(AudioOutputCheckReason::recheck));
    });
}

void AudioOutputMonitor::stopRecheck()
{
    m_recheckTimer.cancel();
}

void AudioOutputMonitor::tellChange(AudioOutputStatus status, const QString &suffix)
{
    const bool back = status == AudioOutputStatus::available;
    // While a step is open, changes are only counted, and closeChangeStep reports them together.
    if (m_changeStepTimer.isActive()) {
        ++(back ? m_cameBack : m_wentAway);
        return;
    }
    if (back)
        Log::info(kTag, u"audio output restored" % suffix);
    else
        Log::warn(kTag, u"no active audio output device" % suffix);
    openChangeStep();
}

void AudioOutputMonitor::openChangeStep()
{
    QPointer<AudioOutputMonitor> self(this);
    m_changeStepTimer = m_scheduler.singleShot(m_changeStep, [self] {
        if (self)
            self->closeChangeStep();
    });
    // Remembers the length of the step just opened for its summary, since the next line already
    // sets the length of the following one.
    m_openStep = m_changeStep;
    // Doubles up to the limit: with a first step of 10 s and a limit of 60 s, say, the steps would
    // last 10, 20, 40, 60 and 60 s.
    m_changeStep = std::min(m_changeStep * 2, kLastChangeStep);
    // A new step means the output changed recently, so a pending return to the short first step is
    // called off.
    m_quietTimer.cancel();
}

void AudioOutputMonitor::closeChangeStep()
{
    m_changeStepTimer = {};
    // A step without changes ends the series. Until the quiet period is over the grown length
    // stays, so a change in that time is logged at once but opens a long step.
    if (m_wentAway == 0 && m_cameBack == 0) {
        // The next change is told at once, and the steps start short again once the output has
        // stayed as it is for a while.
        QPointer<AudioOutputMonitor> self(this);
        m_quietTimer = m_scheduler.singleShot(kQuietBeforeFirstStep, [self] {
            if (self)
                self->m_changeStep = kFirstChangeStep;
        });
        return;
    }
    const auto times = [](int count) { return count == 1 ? QStringLiteral("once") : QString::number(count) + u" times"; };
    QStringList told;
    if (m_wentAway > 0)
        told << u"went away " + times(m_wentAway);
    if (m_cameBack > 0)
        told << u"came back " + times(m_cameBack);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_openStep).count();
    const bool away = value() == AudioOutputStatus::unavailable;
    // With three losses and two returns in a 20 s step, this reads "the audio output went away 3
    // times and came back 2 times in the last 20 s; no output now".
    Log::warn(kTag, u"the audio output " % told.join(QStringLiteral(" and ")) % u" in the last " %
                        QString::number(seconds) % u" s; " % (away ? u"no output now" : u"available now"));
    // Zeroed before the next step opens, so that each summary covers its own step alone.
    m_wentAway = 0;
    m_cameBack = 0;
    openChangeStep();
}

void OutputRouteRecoveryController::markLost()
{
    OutputRouteRecoveryState next = value();
    next.lost = true;
    set(next);
}

void OutputRouteRecoveryController::markRestored()
{
    // Only the loss is taken back; the resume wish and both counters carry over.
    OutputRouteRecoveryState next = value();
    next.lost = false;
    set(next);
}

void OutputRouteRecoveryController::setResumeWanted(bool wanted)
{
    OutputRouteRecoveryState next = value();
    next.resumeWanted = wanted;
    // The counter makes each report a new value, so repeating the same wish still differs from the
    // state before it.
    ++next.wishReports;
    set(next);
}

void OutputRouteRecoveryController::requestRecovery()
{
    OutputRouteRecoveryState next = value();
    // A request carries no data of its own, so it is expressed as a count: going from 2 to 3 is
    // what tells listeners that another one was made.
    ++next.requests;
    set(next);
}

} // namespace qavi
