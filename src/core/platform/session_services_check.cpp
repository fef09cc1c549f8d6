/*
 * Asks the bus daemon two questions in turn, whether the keyring service is running and whether
 * the bus could start it, and the first yes ends the check. It returns at most one message,
 * because without a bus the keyring cannot be asked about.
 */
#include "core/platform/session_services_check.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>

namespace qavi {

namespace {
const QString kSecretService = QStringLiteral("org.freedesktop.secrets");
} // namespace

QStringList missingSessionServices(const QDBusConnection &sessionBus)
{
    if (!sessionBus.isConnected()) {
        return {QStringLiteral(
            "No D-Bus session bus: the player cannot reach the keyring (Secret Service), so it cannot keep its "
            "pairing; the media keys and the desktop's media controls are off too. Start it from a desktop "
            "session, or wrap it in dbus-run-session with a keyring such as gnome-keyring running.")};
    }
    // Without a daemon interface nothing can be asked, so nothing is reported as missing.
    QDBusConnectionInterface *daemon = sessionBus.interface();
    if (!daemon)
        return {};
    // A failed reply counts as "not registered" and falls through to the next question; if that
    // fails too, the keyring is reported missing.
    const QDBusReply<bool> registered = daemon->isServiceRegistered(kSecretService);
    if (registered.isValid() && registered.value())
        return {};
    // A keyring that the bus starts on first use counts as present.
    const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
    if (activatable.isValid() && activatable.value().contains(kSecretService))
        return {};
    return {QStringLiteral(
        "No Secret Service (org.freedesktop.secrets) on the session bus: the player cannot keep its pairing or "
        "its content keys in the keyring. Install and start a keyring, for example gnome-keyring "
        "(apt install gnome-keyring) or KeePassXC with its Secret Service integration, then restart the player.")};
}

} // namespace qavi
