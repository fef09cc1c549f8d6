#pragma once

namespace qavi {

struct LogRecord;

// A destination of log records. add() is called synchronously for every record and must not
// block; whatever it throws is swallowed by the logger.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void add(const LogRecord &record) = 0;
};

} // namespace qavi
