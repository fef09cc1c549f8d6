#pragma once

#include "core/logging/log_record.h"
#include "core/logging/log_sink.h"

#include <QHash>

#include <cstdint>
#include <deque>
#include <exception>
#include <vector>

namespace qavi {

class Clock;
class ScopedAppLogger;

// The process-wide structured logger: redacts every record, keeps the last 500 in a ring with
// increasing sequence numbers, and hands each one to every sink, synchronously and in order.
class AppLogger {
public:
    static constexpr std::size_t kRingCapacity = 500;

    explicit AppLogger(LogProvenance defaultProvenance, std::vector<LogSink *> sinks = {},
                       const Clock *clock = nullptr);
    AppLogger(const AppLogger &) = delete;
    AppLogger &operator=(const AppLogger &) = delete;
    ~AppLogger();

    // The process slot. instance() before install() throws StateError; install(nullptr) clears.
    static void install(AppLogger *logger);
    static AppLogger &instance();
    static AppLogger *installed();

    const LogProvenance &defaultProvenance() const { return m_defaultProvenance; }

    void info(const QString &tag, const QString &message);
    void warn(const QString &tag, const QString &message, const std::optional<QString> &error = std::nullopt,
              const std::optional<QString> &stack = std::nullopt);
    void error(const QString &tag, const QString &message, const std::optional<QString> &error = std::nullopt,
               const std::optional<QString> &stack = std::nullopt);

    // The general entry point; the level helpers above and ScopedAppLogger call it.
    void log(const LogProvenance &provenance, LogLevel level, const QString &tag, const QString &message,
             const std::optional<QString> &error = std::nullopt, const std::optional<QString> &stack = std::nullopt);

    ScopedAppLogger scoped(LogProvenance provenance);

    // Sinks are borrowed: whoever adds one removes it before destroying it.
    void addSink(LogSink *sink);
    void removeSink(LogSink *sink);

    // The ring's records owned by `provenance` (or by the binding), oldest first.
    std::vector<LogRecord> recent(const LogProvenance &provenance,
                                  const std::optional<OwnedHostBinding> &ownedHost = std::nullopt) const;
    // The ring's records of `provenance` (and the binding's host) not claimed before; moves the cursors.
    std::vector<LogRecord> claimBacklog(const LogProvenance &provenance,
                                        const std::optional<OwnedHostBinding> &ownedHost = std::nullopt);

    // The sequence number of the newest record (0 before the first).
    std::uint64_t sequence() const { return m_sequence; }

private:
    struct BufferedRecord {
        std::uint64_t sequence;
        LogRecord record;
    };

    LogProvenance m_defaultProvenance;
    LogLevel m_minimumLevel = LogLevel::debug;
    std::vector<LogSink *> m_sinks;
    const Clock &m_clock;
    std::deque<BufferedRecord> m_ring;
    QHash<LogProvenance, std::uint64_t> m_claimCursors;
    std::uint64_t m_sequence = 0;
};

// The logger's view bound to one provenance; what per-device code logs through.
class ScopedAppLogger {
public:
    ScopedAppLogger(AppLogger &logger, LogProvenance provenance)
        : m_logger(&logger), m_provenance(std::move(provenance))
    {
    }

    AppLogger &logger() const { return *m_logger; }
    const LogProvenance &provenance() const { return m_provenance; }

    void debug(const QString &tag, const QString &message) const;
    void info(const QString &tag, const QString &message) const;
    void warn(const QString &tag, const QString &message, const std::optional<QString> &error = std::nullopt,
              const std::optional<QString> &stack = std::nullopt) const;
    void error(const QString &tag, const QString &message, const std::optional<QString> &error = std::nullopt,
               const std::optional<QString> &stack = std::nullopt) const;

private:
    AppLogger *m_logger;
    LogProvenance m_provenance;
};

// The constant facade for code outside any scope: forwards to the installed process logger,
// and does nothing when none is installed.
namespace Log {
void info(const QString &tag, const QString &message);
void warn(const QString &tag, const QString &message, const std::optional<QString> &error = std::nullopt,
          const std::optional<QString> &stack = std::nullopt);
void error(const QString &tag, const QString &message, const std::optional<QString> &error = std::nullopt,
           const std::optional<QString> &stack = std::nullopt);
} // namespace Log

// The text form of an error object for a record's error field.
QString describeException(const std::exception_ptr &error);

} // namespace qavi
