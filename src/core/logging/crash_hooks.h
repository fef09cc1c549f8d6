#pragma once

namespace qavi {

class AppLogger;

// Records, as errors tagged "app.crash", what would otherwise end or break the process
// unnoticed: Qt's critical and fatal messages (the toolkit's own reports of a broken state) and
// std::terminate (an exception that nothing caught, on any path). Each hook keeps the hook that
// was installed before it and calls it afterwards, so the default reporting still runs (and
// terminate still ends the process). One instance at a time; destroying it puts the previous
// hooks back. The logger must outlive it.
class CrashHooks {
public:
    explicit CrashHooks(AppLogger &logger);
    CrashHooks(const CrashHooks &) = delete;
    CrashHooks &operator=(const CrashHooks &) = delete;
    ~CrashHooks();

    // The fixed message of an error that escaped everything.
    static constexpr const char *kUncaughtMessage = "Uncaught error outside the Qt event loop";
};

} // namespace qavi
