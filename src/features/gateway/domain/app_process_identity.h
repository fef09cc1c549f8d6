#pragma once

#include <QByteArray>
#include <QString>

namespace qavi {

// The identity of this process towards the service: a random version-4 UUID in lower case
// (8-4-4-4-12), made on first use from the secure random source and never stored. Every gateway
// client, device state and command result of the process carries the same value.
const QString &appProcessIdentity();

// The UUID text of 16 random bytes, with the version and variant bits set. Throws ArgumentError
// for any other length.
QString createAppProcessIdentity(const QByteArray &randomBytes);

} // namespace qavi
