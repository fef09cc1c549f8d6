#include "core/platform/app_lifecycle.h"

#include <QDBusConnection>
#include <QGuiApplication>

namespace qavi {

SystemAppLifecycle::SystemAppLifecycle(QObject *parent) : AppLifecycle(parent)
{
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        m_wasActive = app->applicationState() == Qt::ApplicationActive;
        connect(app, &QGuiApplication::applicationStateChanged, this, &SystemAppLifecycle::onApplicationStateChanged);
    }
    // No system bus (containers, tests): no wake-up notices, the periodic tick still runs.
    auto bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                    SLOT(onPrepareForSleep(bool)));
    }
}

void SystemAppLifecycle::onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive) {
        // The first activation at start-up is not a return to the foreground.
        const bool isReturn = m_wasActive && m_inactiveSinceActive;
        m_wasActive = true;
        m_inactiveSinceActive = false;
        if (isReturn)
            Q_EMIT resumed();
    } else if (m_wasActive) {
        m_inactiveSinceActive = true;
    }
}

void SystemAppLifecycle::onPrepareForSleep(bool sleeping)
{
    if (!sleeping)
        Q_EMIT resumed();
}

} // namespace qavi
