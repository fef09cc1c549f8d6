#pragma once

#include "core/logging/log_record.h"
#include "core/logging/log_sink.h"

namespace qavi {

// Writes warnings and errors, one log line each, to the process's standard error, where a
// launcher's journal or a terminal shows them. Records arrive already redacted, like at every
// sink. Lines are written whole with one write(2); a full pipe drops the line rather than
// blocking the event loop.
class StderrLogSink : public LogSink {
public:
    explicit StderrLogSink(LogLevel minimum = LogLevel::warn, int fileDescriptor = 2);

    void add(const LogRecord &record) override;

private:
    LogLevel m_minimum;
    int m_fd;
};

} // namespace qavi
