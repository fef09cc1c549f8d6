/*
 * Compares the owners in the ledger with the live devices and releases the audio of those that are
 * gone. reconcile queues each pass on the serial chain, so passes do not overlap, and reconcileNow
 * first collects the departed owners, then releases them one at a time.
 */
#include "features/playback_host/application/host_schedule_audio_retention.h"

#include "core/logging/app_logger.h"

namespace qavi {

namespace {

const QString kTag = QStringLiteral("playback_host.retention");

} // namespace

Task<> HostScheduleAudioRetention::reconcile(LiveDevices live)
{
    // Not a coroutine itself: the queued operation owns the function.
    return m_chain.run([this, live = std::move(live)]() -> Task<> { co_await reconcileNow(live); });
}

Task<> HostScheduleAudioRetention::reconcileNow(LiveDevices live)
{
    const std::optional<std::set<QString>> first = live();
    // None differs from an empty set: none leaves all retention alone, while an empty set makes
    // every owner a departed one.
    if (!first)
        co_return;
    QStringList departed;
    try {
        for (const QString &owner : m_ledger.retentionOwners())
            if (!first->contains(owner))
                departed.push_back(owner);
    } catch (...) {
        Log::warn(kTag, QStringLiteral("could not read schedule audio retention"),
                  describeException(std::current_exception()));
        co_return;
    }
    for (const QString &owner : departed) {
        // Asked again before each release: an owner that came back meanwhile keeps its audio.
        const std::optional<std::set<QString>> now = live();
        if (!now || now->contains(owner))
            continue;
        try {
            Task<> releasing = m_ledger.releaseRetention(owner);
            co_await std::move(releasing);
            Log::info(kTag, u"released the schedule audio of departed owner " + owner);
        } catch (...) {
            // The failure stays with this owner, and the loop goes on to the next.
            Log::warn(kTag, u"could not release the schedule audio of " + owner,
                      describeException(std::current_exception()));
        }
    }
}

} // namespace qavi
