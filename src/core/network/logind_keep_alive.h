#pragma once

#include "core/async/shared_task.h"
#include "core/network/keep_alive_channel.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <optional>

namespace qavi {

// Where the inhibitor is asked for; tests point it at a stand-in on a private bus.
struct LogindEndpoint {
    QString service = QStringLiteral("org.freedesktop.login1");
    QString path = QStringLiteral("/org/freedesktop/login1");
    QString interface = QStringLiteral("org.freedesktop.login1.Manager");
};

// The Linux answer of the keep-alive channel: while active it holds a logind inhibitor lock
// (Inhibit("sleep:idle", …, "block")), which keeps the computer from idle and sleep; releasing
// closes the lock's file descriptor. Where there is no logind (no system bus, no login1 service,
// a refusal) it logs one warning and carries on without a lock; setActive never fails.
class LogindKeepAlive final : public QObject, public KeepAliveChannel {
    Q_OBJECT
public:
    enum class State { released, acquiring, held };

    static inline const QString kWhat = QStringLiteral("sleep:idle");
    static inline const QString kWho = QStringLiteral("Qavi BGM");
    static inline const QString kWhy =
        QStringLiteral("Paired venue player stays reachable for remote control and schedules");
    static inline const QString kMode = QStringLiteral("block");

    explicit LogindKeepAlive(QDBusConnection bus = QDBusConnection::systemBus(), LogindEndpoint endpoint = LogindEndpoint(),
                             QObject *parent = nullptr);
    ~LogindKeepAlive() override;

    // True holds the lock (a second true changes nothing), false releases it (when none is held,
    // nothing happens). Completes once the wanted state is reached or known to be unreachable.
    Task<> setActive(bool active) override;

    State state() const { return m_state; }

private:
    Task<> acquire();

    QDBusConnection m_bus;
    LogindEndpoint m_endpoint;
    State m_state = State::released;
    bool m_wanted = false;
    bool m_warned = false;
    std::optional<QDBusUnixFileDescriptor> m_lock;
    SharedTask<void> m_acquiring;
};

} // namespace qavi
