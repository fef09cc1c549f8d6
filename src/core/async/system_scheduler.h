#pragma once

#include "core/async/scheduler.h"

#include <QObject>

#include <unordered_map>

namespace qavi {

// Scheduler over Qt's timers on the thread that owns it (the main thread for the process one).
class SystemScheduler final : public QObject, public Scheduler {
    Q_OBJECT
public:
    explicit SystemScheduler(QObject *parent = nullptr);
    ~SystemScheduler() override;

    Timer singleShot(Duration delay, Callback callback) override;
    Timer periodic(Duration interval, Callback callback) override;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    class Entry;
    Timer start(Duration interval, Callback callback, bool repeat);

    std::unordered_map<int, std::shared_ptr<Entry>> m_entries;
};

} // namespace qavi
