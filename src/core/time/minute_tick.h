#pragma once

#include "core/async/scheduler.h"

#include <QMetaType>
#include <QObject>

namespace qavi {

class AppLifecycle;

// One tick of the app-wide minute clock. catchUp is true for the first tick and for a tick caused
// by a return to the foreground. Every tick is news, even when it equals the previous one.
struct MinuteTick {
    bool catchUp = false;
};

// Ticks every 60 s from its creation (not aligned to wall-clock minutes) and once more whenever
// the application returns to the foreground. Runs while it exists: destroying it stops the timer
// and the lifecycle observation.
class AppMinuteTick : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kInterval = std::chrono::seconds(60);

    AppMinuteTick(Scheduler &scheduler, AppLifecycle &lifecycle, QObject *parent = nullptr);

    // The latest tick; catchUp true right after creation.
    MinuteTick current() const { return m_current; }

Q_SIGNALS:
    void ticked(qavi::MinuteTick tick);

private:
    void publish(bool catchUp);

    MinuteTick m_current{true};
    Scheduler::Timer m_timer;
};

} // namespace qavi

Q_DECLARE_METATYPE(qavi::MinuteTick)
