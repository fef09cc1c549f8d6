#pragma once

#include <QStringList>

class QDBusConnection;

namespace qavi {

// The desktop services without which the player cannot keep its pairing: the D-Bus session bus and,
// on it, a Secret Service (the keyring that holds the device token and the content keys). Returns
// one message per missing service, naming what is missing and how to get it (empty: all there).
// Asks the bus daemon only; never touches the keyring's contents.
QStringList missingSessionServices(const QDBusConnection &sessionBus);

} // namespace qavi
