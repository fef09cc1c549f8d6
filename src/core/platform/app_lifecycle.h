#pragma once

#include <QObject>

namespace qavi {

// The application's lifecycle as logic sees it. resumed() means "back in the foreground": the
// application became active again after being inactive, or the computer woke from sleep.
class AppLifecycle : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void resumed();
};

// The Linux sources: the GUI application's state (active again after inactive) and logind's
// PrepareForSleep(false) on the system bus, when there is one.
class SystemAppLifecycle final : public AppLifecycle {
    Q_OBJECT
public:
    explicit SystemAppLifecycle(QObject *parent = nullptr);

private Q_SLOTS:
    void onApplicationStateChanged(Qt::ApplicationState state);
    void onPrepareForSleep(bool sleeping);

private:
    bool m_wasActive = false;
    bool m_inactiveSinceActive = false;
};

} // namespace qavi
