/*
 * Turns log calls into redacted, time-stamped records, keeps the newest in a bounded ring and
 * passes each to the sinks. The level methods here and in ScopedAppLogger all end in
 * AppLogger::log(), differing only in level and provenance. Every ring entry carries a growing
 * sequence number; claimBacklog() compares it with a cursor per provenance, while recent() reads
 * the same ring without moving cursors. The functions in Log go through the installed logger.
 */
#include "core/logging/app_logger.h"

#include "core/async/clock.h"
#include "core/logging/log_redaction.h"
#include "core/utils/argument_error.h"

#include <algorithm>
#include <typeinfo>

namespace qavi {

namespace {
// Not owned: install() only stores the pointer, and the logger's destructor clears it.
AppLogger *g_installed = nullptr;
} // namespace

AppLogger::AppLogger(LogProvenance defaultProvenance, std::vector<LogSink *> sinks, const Clock *clock)
    : m_defaultProvenance(std::move(defaultProvenance)), m_sinks(std::move(sinks)),
      m_clock(clock ? *clock : Clock::system())
{
}

AppLogger::~AppLogger()
{
    // Another logger may have been installed since; destroying this one must not uninstall it.
    if (g_installed == this)
        g_installed = nullptr;
}

void AppLogger::install(AppLogger *logger)
{
    g_installed = logger;
}

AppLogger &AppLogger::instance()
{
    if (!g_installed)
        throw StateError(QStringLiteral("AppLogger.install must run before AppLogger.instance"));
    return *g_installed;
}

AppLogger *AppLogger::installed()
{
    return g_installed;
}

void AppLogger::info(const QString &tag, const QString &message)
{
    log(m_defaultProvenance, LogLevel::info, tag, message);
}

void AppLogger::warn(const QString &tag, const QString &message, const std::optional<QString> &error,
                     const std::optional<QString> &stack)
{
    log(m_defaultProvenance, LogLevel::warn, tag, message, error, stack);
}

void AppLogger::error(const QString &tag, const QString &message, const std::optional<QString> &error,
                      const std::optional<QString> &stack)
{
    log(m_defaultProvenance, LogLevel::error, tag, message, error, stack);
}

void AppLogger::log(const LogProvenance &provenance, LogLevel level, const QString &tag, const QString &message,
                    const std::optional<QString> &error, const std::optional<QString> &stack)
{
    // Filtered before anything is built: a record below the minimum level costs no redaction,
    // takes no sequence number and reaches neither ring nor sinks.
    if (level < m_minimumLevel)
        return;
    // Redaction happens once, here, so the ring and all sinks hold the same redacted texts.
    LogRecord record{
        m_clock.utcNow(),
        level,
        provenance,
        tag,
        redactLogText(message),
        error ? std::optional<QString>(redactLogText(*error)) : std::nullopt,
        stack ? std::optional<QString>(redactLogText(*stack)) : std::nullopt,
    };

    ++m_sequence;
    // Stored before delivery, so a sink that reads the ring from add() already finds this record.
    m_ring.push_back({m_sequence, record});
    // Dropping old entries does not renumber the rest, so claim cursors stay valid.
    while (m_ring.size() > kRingCapacity)
        m_ring.pop_front();

    // A copy: sinks may add or remove sinks (or log) while we deliver.
    const auto sinks = m_sinks;
    // A sink removed by an earlier one during this loop is still called for this record, so it
    // must stay alive until delivery ends.
    for (LogSink *sink : sinks) {
        try {
            sink->add(record);
        } catch (...) {
            // A failing sink loses this record only.
        }
    }
}

ScopedAppLogger AppLogger::scoped(LogProvenance provenance)
{
    // The scoped logger calls back through a pointer to this logger, which therefore has to
    // outlive it.
    return ScopedAppLogger(*this, std::move(provenance));
}

void AppLogger::addSink(LogSink *sink)
{
    // Adding a sink twice has no effect; otherwise it would receive each record twice.
    if (std::find(m_sinks.begin(), m_sinks.end(), sink) == m_sinks.end())
        m_sinks.push_back(sink);
}

void AppLogger::removeSink(LogSink *sink)
{
    std::erase(m_sinks, sink);
}

std::vector<LogRecord> AppLogger::recent(const LogProvenance &provenance,
                                         const std::optional<OwnedHostBinding> &ownedHost) const
{
    std::vector<LogRecord> result;
    // The ring is filled at the back, so the result runs from oldest to newest.
    for (const auto &entry : m_ring) {
        if (ownsLogProvenance(entry.record.provenance, entry.record.time, provenance, ownedHost))
            result.push_back(entry.record);
    }
    return result;
}

// Returns the records of `provenance`, and those the host binding owns, that no earlier claim has
// covered. The old cursors are copied first, then moved to the newest sequence number, and the
// ring is filtered against the copies. With a cursor at 5 and the newest record at 9, this call
// looks at 6 to 9 and the next one starts after 9. Records that have already left the ring cannot
// be claimed.
std::vector<LogRecord> AppLogger::claimBacklog(const LogProvenance &provenance,
                                               const std::optional<OwnedHostBinding> &ownedHost)
{
    QHash<LogProvenance, std::uint64_t> start;
    // A provenance without a cursor starts at 0, so whatever the ring still holds for it counts as
    // new.
    start.insert(provenance, m_claimCursors.value(provenance, 0));
    if (ownedHost)
        start.insert(ownedHost->provenance(), m_claimCursors.value(ownedHost->provenance(), 0));
    for (auto it = start.cbegin(); it != start.cend(); ++it)
        m_claimCursors.insert(it.key(), m_sequence);

    std::vector<LogRecord> result;
    for (const auto &entry : m_ring) {
        const auto from = start.constFind(entry.record.provenance);
        if (from == start.cend() || entry.sequence <= from.value())
            continue;
        // Being in `start` is not enough for a host record: the binding also decides by its time.
        if (entry.record.provenance == provenance
            || (ownedHost && ownedHost->ownsHostRecord(entry.record.provenance, entry.record.time)))
            result.push_back(entry.record);
    }
    return result;
}

void ScopedAppLogger::debug(const QString &tag, const QString &message) const
{
    m_logger->log(m_provenance, LogLevel::debug, tag, message);
}

void ScopedAppLogger::info(const QString &tag, const QString &message) const
{
    m_logger->log(m_provenance, LogLevel::info, tag, message);
}

void ScopedAppLogger::warn(const QString &tag, const QString &message, const std::optional<QString> &error,
                           const std::optional<QString> &stack) const
{
    m_logger->log(m_provenance, LogLevel::warn, tag, message, error, stack);
}

void ScopedAppLogger::error(const QString &tag, const QString &message, const std::optional<QString> &error,
                            const std::optional<QString> &stack) const
{
    m_logger->log(m_provenance, LogLevel::error, tag, message, error, stack);
}

namespace Log {

void info(const QString &tag, const QString &message)
{
    // Without an installed logger the message is dropped, where instance() would throw; code that
    // runs before install() or after the logger's end can therefore still call this.
    if (auto *logger = AppLogger::installed())
        logger->info(tag, message);
}

void warn(const QString &tag, const QString &message, const std::optional<QString> &error,
          const std::optional<QString> &stack)
{
    if (auto *logger = AppLogger::installed())
        logger->warn(tag, message, error, stack);
}

void error(const QString &tag, const QString &message, const std::optional<QString> &error,
           const std::optional<QString> &stack)
{
    if (auto *logger = AppLogger::installed())
        logger->error(tag, message, error, stack);
}

} // namespace Log

QString describeException(const std::exception_ptr &error)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so it is answered first.
    if (!error)
        return QStringLiteral("unknown error");
    try {
        // An exception_ptr cannot be inspected directly; throwing it again lets the handlers pick
        // by type. Types not derived from std::exception carry no text to read.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace qavi
