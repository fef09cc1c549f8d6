#pragma once

// The host's installation identity: one random UUIDv4 id, the host's name and a 32-byte secret,
// kept in the secure store. It tells the service which computer a player belongs to and never
// changes once made.

#include "core/async/task.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace qavi {

class SecureStore;

// "Host installation identity is unavailable."
class HostInstallationIdentityException : public std::runtime_error {
public:
    HostInstallationIdentityException();
};

// Throws ArgumentError(argumentName, "must be 1–128 UTF-8 bytes") unless `name` has 1 to 128
// bytes in UTF-8.
void requireHostNameBytes(const QString &name, const QString &argumentName);

class HostInstallationIdentity {
public:
    // Checks, in this order: ArgumentError("id", "must be a canonical UUIDv4"), ("name", "must be
    // 1–128 UTF-8 bytes"), ("installationSecret", "must contain 32 bytes"). Copies the secret.
    HostInstallationIdentity(QString id, QString name, QByteArrayView secret);

    const QString &id() const { return m_id; }
    const QString &name() const { return m_name; }
    const QByteArray &secret() const { return m_secret; }
    // The 16 bytes of the id.
    QByteArray wireId() const;
    // Overwrites the secret with zeros.
    void wipe();

private:
    QString m_id;
    QString m_name;
    QByteArray m_secret;
};

// Keeps the identity under "qavi.playback_host.installation.v1" as {"id","name","secret"}, the
// secret in unpadded base64url. Every copy of the secret it makes for itself is wiped before an
// operation ends; an identity it returns keeps its copy until its holder wipes it.
class SecureHostInstallationIdentityStore {
public:
    static inline const QString kItem = QStringLiteral("qavi.playback_host.installation.v1");

    // Borrows the store, which outlives this object.
    explicit SecureHostInstallationIdentityStore(SecureStore &store) : m_store(store) {}

    // The stored identity or none; HostInstallationIdentityException when it cannot be read or is
    // damaged; ArgumentError("hostName", …) when its name has the wrong length.
    Task<std::optional<HostInstallationIdentity>> read();
    // The stored identity when its name is `hostName`; a new one when none is stored (written and
    // read back); HostInstallationIdentityException for a stored identity of another name or a
    // write that does not read back. ArgumentError("hostName", …) before anything is read.
    Task<HostInstallationIdentity> readOrCreate(QString hostName);

private:
    SecureStore &m_store;
};

} // namespace qavi
