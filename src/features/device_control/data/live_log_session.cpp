/*
 * Streams one device's log records to the service in batches, for a limited time and under a
 * consent that is checked again as it runs. Starting a session creates a publisher, registers it
 * as a sink with the logger and feeds it the recent records; from then on the logger drives it.
 * Records wait in a queue until a timer or a full batch starts a flush, and the service's answer
 * can end the session through a callback. Stopping detaches the sink before closing the publisher,
 * and a flush still in flight notices the closed flag when it resumes.
 */
#include "features/device_control/data/live_log_session.h"

#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "gen/qavi/music/v1/wire_conversions.h"

namespace qavi {

namespace v1 = music::v1;

namespace {

v1::LogLevel wireLevel(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return v1::LOG_LEVEL_DEBUG;
    case LogLevel::info:
        return v1::LOG_LEVEL_INFO;
    case LogLevel::warn:
        return v1::LOG_LEVEL_WARN;
    case LogLevel::error:
        return v1::LOG_LEVEL_ERROR;
    }
    // Reached only if the value matches none of the four cases, such as an integer cast to the
    // enum.
    return v1::LOG_LEVEL_UNSPECIFIED;
}

void requireDevice(const LogProvenance &provenance, const QString &message)
{
    if (provenance.kind() != LogProvenanceKind::device)
        throw ArgumentError(QStringLiteral("provenance"), message);
}

} // namespace

v1::LogLine liveLogLine(const LogRecord &record)
{
    v1::LogLine line;
    *line.mutable_at() = v1::toTimestamp(record.time);
    line.set_level(wireLevel(record.level));
    line.set_tag(record.tag.toStdString());
    QString message = record.message;
    if (record.error)
        message += u" | error: " + *record.error;
    line.set_message(message.toStdString());
    return line;
}

// ---- LiveLogPublisher ----

std::shared_ptr<LiveLogPublisher> LiveLogPublisher::create(Options options)
{
    requireDevice(options.provenance, QStringLiteral("Live logging requires Device provenance"));
    return std::shared_ptr<LiveLogPublisher>(new LiveLogPublisher(std::move(options)));
}

LiveLogPublisher::LiveLogPublisher(Options options) : m_options(std::move(options))
{
    if (!m_options.scheduler)
        m_options.scheduler = &Scheduler::system();
}

void LiveLogPublisher::add(const LogRecord &record)
{
    if (m_closed || record.tag == liveLogTag())
        return;
    if (!ownsLogProvenance(record.provenance, record.time, m_options.provenance, m_options.ownedHost))
        return;
    // Checked here and again before each batch, so records queued under a consent that is then
    // withdrawn are discarded instead of sent.
    if (!m_options.authorized())
        return;
    m_queue.push_back(record);
    // With 50 records waiting behind a running flush, the 51st pushes out the oldest and adds one
    // to the dropped count. The size is then 50 again, so a flush is spawned each time, but it
    // returns at once while another is running.
    while (m_queue.size() > std::size_t(kBatchLimit)) {
        m_queue.pop_front();
        ++m_dropped;
    }
    if (m_queue.size() == std::size_t(kBatchLimit))
        spawn(flush(), liveLogTag());
    else
        scheduleFlush();
}

void LiveLogPublisher::scheduleFlush()
{
    // An active timer is left alone, so the delay runs from the first waiting record and a steady
    // stream of records cannot keep postponing the flush.
    if (m_flushTimer.isActive())
        return;
    // The timer is a member of the publisher, so a strong pointer in its callback would make the
    // publisher keep itself alive.
    std::weak_ptr<LiveLogPublisher> weak = weak_from_this();
    m_flushTimer = m_options.scheduler->singleShot(kFlushDelay, [weak] {
        if (auto self = weak.lock())
            spawn(self->flush(), liveLogTag());
    });
}

Task<> LiveLogPublisher::flush()
{
    m_flushTimer.cancel();
    // A running flush takes the new records when it comes round.
    if (m_flushing)
        co_return;
    m_flushing = true;
    // The flush may outlive the session that closes this publisher while a batch is out.
    const auto self = shared_from_this();
    // The flag has to be cleared on the failure path too; left set, it would make every later
    // flush return without sending.
    try {
        co_await runFlush();
    } catch (...) {
        m_flushing = false;
        throw;
    }
    m_flushing = false;
}

Task<> LiveLogPublisher::runFlush()
{
    while (!m_closed && !m_queue.empty()) {
        if (!m_options.authorized()) {
            m_queue.clear();
            co_return;
        }
        // The queue never holds more than 50 after an add, so one pass normally takes all of it;
        // the loop comes round for records that arrive while the batch is out.
        const auto count = std::min<std::size_t>(m_queue.size(), kBatchLimit);
        std::vector<v1::LogLine> lines;
        lines.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            lines.push_back(liveLogLine(m_queue.front()));
            m_queue.pop_front();
        }
        // Taken and zeroed before the wait, so drops that happen during it are counted separately.
        // If a batch of 20 carrying a count of 3 fails while 2 more are dropped, the next batch
        // reports 2 + 3 + 20 = 25.
        const int dropped = std::exchange(m_dropped, 0);
        GatewayLogDelivery delivery;
        try {
            auto publishing = m_options.publish(std::move(lines), dropped);
            delivery = co_await std::move(publishing);
        } catch (...) {
            // An exception counts as an undelivered batch on a session that is still live, so the
            // loop carries on with the next batch instead of stopping.
            delivery = GatewayLogDelivery{false, true};
        }
        // This must come before the rest: close() has already zeroed the count, and the stop
        // callback reaches into a session that may be gone or may already be running a replacement
        // publisher.
        if (m_closed)
            co_return;
        // The lines of a failed batch are not sent again; the next batch says how many were lost.
        if (!delivery.delivered)
            m_dropped += dropped + int(count);
        if (!delivery.live) {
            if (m_options.stop)
                m_options.stop();
            co_return;
        }
    }
}

void LiveLogPublisher::close()
{
    // Nothing resets this flag, so a closed publisher stays closed and each new session creates
    // its own.
    m_closed = true;
    m_flushTimer.cancel();
    m_queue.clear();
    m_dropped = 0;
}

// ---- LiveLogSession ----

LiveLogSession::LiveLogSession(LogProvenance provenance, std::optional<OwnedHostBinding> ownedHost, Ports ports,
                               Scheduler &scheduler)
    : m_provenance(std::move(provenance)), m_ownedHost(std::move(ownedHost)), m_ports(std::move(ports)),
      m_scheduler(scheduler)
{
    requireDevice(m_provenance, QStringLiteral("Live log sessions require Device provenance"));
}

LiveLogSession::~LiveLogSession()
{
    stop();
}

void LiveLogSession::apply(qint64 seconds)
{
    if (seconds > 0)
        start(std::chrono::seconds(seconds));
    else
        stop();
}

void LiveLogSession::start(Duration duration)
{
    startWith(duration, LiveLogAuthorization::standing());
}

void LiveLogSession::startTemporary(Duration duration, const QString &sessionId)
{
    if (sessionId.isEmpty())
        return;
    startWith(duration, LiveLogAuthorization::temporary(sessionId));
}

bool LiveLogSession::allows(const LiveLogAuthorization &authorization) const
{
    // A missing consent callback counts as a refusal, for either basis.
    switch (authorization.basis) {
    case LiveLogAuthorization::Basis::standingTelemetry:
        return m_ports.standingConsent && m_ports.standingConsent();
    case LiveLogAuthorization::Basis::temporarySupportSession:
        return m_ports.temporaryPermitted && m_ports.temporaryPermitted(authorization.supportSessionId);
    }
    return false;
}

void LiveLogSession::log(const QString &message) const
{
    if (AppLogger *logger = m_ports.logger ? m_ports.logger() : nullptr)
        logger->log(m_provenance, LogLevel::info, liveLogTag(), message);
}

void LiveLogSession::startWith(Duration duration, const LiveLogAuthorization &authorization)
{
    // Both this check and the logger check come before stop(), so a request that cannot be
    // honoured leaves a running session as it was.
    if (duration <= Duration::zero() || !allows(authorization)) {
        log(QStringLiteral("live log request ignored: diagnostic consent not granted"));
        return;
    }
    AppLogger *logger = m_ports.logger ? m_ports.logger() : nullptr;
    if (!logger)
        return;
    // The old session has to end before the new members are set, because stop() clears the
    // authorization and the publisher.
    stop();

    m_authorization = authorization;
    // The callbacks hold a plain pointer to the session, which the publisher can outlive. They are
    // not called once the publisher is closed, because add() and runFlush() test the flag first,
    // and the session's destructor closes it through stop().
    m_publisher = LiveLogPublisher::create({
        .provenance = m_provenance,
        .ownedHost = m_ownedHost,
        .publish = m_ports.publish,
        .authorized = [this, authorization] { return allows(authorization); },
        .stop = [this] { stop(); },
        .scheduler = &m_scheduler,
    });

    // Replay first, attach second: the recent records go out oldest first, and a record logged
    // between the two steps cannot be sent twice.
    const auto recent = logger->recent(m_provenance, m_ownedHost);
    logger->addSink(m_publisher.get());
    m_sinkOwner = logger;
    // This extra reference keeps the publisher alive through the replay even if a stop() clears
    // the member meanwhile; the remaining adds then return at once.
    const auto publisher = m_publisher;
    for (const auto &record : recent)
        publisher->add(record);

    m_stopTimer = m_scheduler.singleShot(duration, [this] { stop(); });
    log(u"live log session started for "
        + QString::number(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + u's');
}

void LiveLogSession::stop()
{
    m_stopTimer.cancel();
    m_authorization.reset();
    if (!m_publisher)
        return;
    // The members are emptied before anything outside is called, so a nested or repeated stop()
    // finds no publisher and returns. The sink is removed from the logger it was added to, even if
    // the port would now return another one, and before the last reference here goes away, since
    // the logger was given only a raw pointer.
    const auto publisher = std::exchange(m_publisher, nullptr);
    if (AppLogger *owner = std::exchange(m_sinkOwner, nullptr))
        owner->removeSink(publisher.get());
    publisher->close();
    log(QStringLiteral("live log session stopped"));
}

void LiveLogSession::stopTemporary(const QString &sessionId)
{
    if (isTemporarySession(sessionId))
        stop();
}

bool LiveLogSession::isTemporarySession(const QString &sessionId) const
{
    return m_publisher && m_authorization
        && m_authorization->basis == LiveLogAuthorization::Basis::temporarySupportSession
        && m_authorization->supportSessionId == sessionId;
}

bool LiveLogSession::usesStandingTelemetry() const
{
    return m_publisher && m_authorization && m_authorization->basis == LiveLogAuthorization::Basis::standingTelemetry;
}

void LiveLogSession::onStandingConsentChanged()
{
    // A session running under a support lease is left alone when the standing consent is
    // withdrawn.
    if (usesStandingTelemetry() && !(m_ports.standingConsent && m_ports.standingConsent()))
        stop();
}

void LiveLogSession::onSupportStateChanged()
{
    // The id passed on refers into the authorization that stop() resets; stopTemporary() has
    // finished comparing it by then.
    if (m_publisher && m_authorization
        && m_authorization->basis == LiveLogAuthorization::Basis::temporarySupportSession
        && !allows(*m_authorization))
        stopTemporary(m_authorization->supportSessionId);
}

} // namespace qavi
