#include "features/playback_host/data/host_installation_identity_store.h"

#include "core/json/stored_json.h"
#include "core/storage/record_format_error.h"
#include "core/storage/secure_store.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/data/host_secret_bytes.h"
#include "features/playback_host/domain/provisioning_identifiers.h"

namespace qavi {

namespace {

const QString kNameRule = QStringLiteral("must be 1–128 UTF-8 bytes");

} // namespace

HostInstallationIdentityException::HostInstallationIdentityException()
    : std::runtime_error("Host installation identity is unavailable.")
{
}

void requireHostNameBytes(const QString &name, const QString &argumentName)
{
    const qsizetype bytes = name.toUtf8().size();
    if (bytes < 1 || bytes > 128)
        throw ArgumentError(argumentName, kNameRule);
}

HostInstallationIdentity::HostInstallationIdentity(QString id, QString name, QByteArrayView secret)
    : m_id(std::move(id)), m_name(std::move(name))
{
    if (!isCanonicalUuidV4(m_id))
        throw ArgumentError(QStringLiteral("id"), QStringLiteral("must be a canonical UUIDv4"));
    requireHostNameBytes(m_name, QStringLiteral("name"));
    if (secret.size() != 32)
        throw ArgumentError(QStringLiteral("installationSecret"), QStringLiteral("must contain 32 bytes"));
    m_secret = QByteArray(secret.data(), secret.size());
}

QByteArray HostInstallationIdentity::wireId() const
{
    return uuidV4Bytes(m_id);
}

void HostInstallationIdentity::wipe()
{
    wipeBytes(m_secret);
}

Task<std::optional<HostInstallationIdentity>> SecureHostInstallationIdentityStore::read()
{
    std::optional<QString> stored;
    try {
        stored = co_await m_store.read(kItem);
    } catch (const std::exception &) {
        throw HostInstallationIdentityException();
    }
    if (!stored)
        co_return std::nullopt;
    const QByteArray utf8 = stored->toUtf8();
    wipeText(*stored);
    const auto document = parseJson(utf8);
    std::optional<QString> id, name, secretText;
    if (document && document->is_object()) {
        id = jsonString(*document, "id");
        name = jsonString(*document, "name");
        secretText = jsonString(*document, "secret");
    }
    if (!id || !name || !secretText)
        throw HostInstallationIdentityException();
    QByteArray secret;
    try {
        secret = decodeBase64UrlStrict(*secretText);
    } catch (const RecordFormatError &) {
        throw HostInstallationIdentityException();
    }
    WipeOnExit wipeSecret(secret);
    wipeText(*secretText);
    if (secret.size() != 32 || !isCanonicalUuidV4(*id))
        throw HostInstallationIdentityException();
    requireHostNameBytes(*name, QStringLiteral("hostName"));
    co_return HostInstallationIdentity(*id, *name, secret);
}

Task<HostInstallationIdentity> SecureHostInstallationIdentityStore::readOrCreate(QString hostName)
{
    requireHostNameBytes(hostName, QStringLiteral("hostName"));
    std::optional<HostInstallationIdentity> existing = co_await read();
    if (existing) {
        if (existing->name() == hostName)
            co_return std::move(*existing);
        existing->wipe();
        throw HostInstallationIdentityException();
    }
    const QString id = RecoveryOperationId::generate().text();
    QByteArray secret = hostSecureRandomBytes(32);
    WipeOnExit wipeSecret(secret);
    std::optional<HostInstallationIdentity> readBack;
    try {
        Json object = Json::object();
        object["id"] = toStdString(id);
        object["name"] = toStdString(hostName);
        QString secretText = base64UrlUnpadded(secret);
        object["secret"] = toStdString(secretText);
        wipeText(secretText);
        QByteArray text = toCompactJson(object);
        object["secret"] = std::string();
        QString value = QString::fromUtf8(text);
        wipeBytes(text);
        try {
            co_await m_store.write(kItem, value);
        } catch (...) {
            wipeText(value);
            throw;
        }
        wipeText(value);
        readBack = co_await read();
    } catch (const std::exception &) {
        if (readBack)
            readBack->wipe();
        throw HostInstallationIdentityException();
    }
    if (!readBack || readBack->id() != id || readBack->name() != hostName
        || !constantTimeEquals(readBack->secret(), secret)) {
        if (readBack)
            readBack->wipe();
        throw HostInstallationIdentityException();
    }
    co_return std::move(*readBack);
}

} // namespace qavi
