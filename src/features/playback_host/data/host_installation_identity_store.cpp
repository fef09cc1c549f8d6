/*
 * Creates, stores and reloads one host identity, held as a single JSON text in the secure store.
 * readOrCreate first calls read; only when nothing is stored does it draw an id and a secret,
 * write them as built by identityText and call read again to prove that the same values load. In
 * read, store failures and damaged fields become HostInstallationIdentityException. The scope
 * guards refer to local variables, so each is declared after its variable and wipes it before it
 * is destroyed.
 */
#include "features/playback_host/data/host_installation_identity_store.h"

#include "core/json/stored_json.h"
#include "core/storage/record_format_error.h"
#include "core/storage/secure_store.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/data/host_secret_bytes.h"
#include "features/playback_host/domain/provisioning_identifiers.h"

#include <string_view>

namespace qavi {

namespace {

const QString kNameRule = QStringLiteral("must be 1–128 UTF-8 bytes");

// Wipes the texts of a parsed document when the scope ends.
class WipeJsonOnExit {
public:
    explicit WipeJsonOnExit(std::optional<Json> &document) : m_document(document) {}
    WipeJsonOnExit(const WipeJsonOnExit &) = delete;
    WipeJsonOnExit &operator=(const WipeJsonOnExit &) = delete;
    ~WipeJsonOnExit()
    {
        // A failed parse leaves the optional empty, and then there is nothing to wipe.
        if (m_document)
            wipeJsonTexts(*m_document);
    }

private:
    std::optional<Json> &m_document;
};

// Wipes a text when the scope ends.
class WipeTextOnExit {
public:
    explicit WipeTextOnExit(std::optional<QString> &text) : m_text(text) {}
    WipeTextOnExit(const WipeTextOnExit &) = delete;
    WipeTextOnExit &operator=(const WipeTextOnExit &) = delete;
    ~WipeTextOnExit()
    {
        if (m_text)
            wipeText(*m_text);
    }

private:
    std::optional<QString> &m_text;
};

// The stored form {"id","name","secret"} as the JSON encoder writes it, built in one buffer of its
// final size (no copy of the secret is left behind by a growing buffer); the caller wipes it.
QString identityText(const QString &id, const QString &name, const QByteArray &secret)
{
    // dump supplies the quotes and escapes, so a name holding a quotation mark stays valid JSON.
    // The secret needs neither escape nor dump, because the base64url alphabet has no quote or
    // backslash; kSecret and kClose carry its quotes.
    const std::string idText = Json(toStdString(id)).dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::string nameText = Json(toStdString(name)).dump(-1, ' ', false, Json::error_handler_t::replace);
    QByteArray secretText = base64UrlUnpaddedBytes(secret);
    WipeOnExit wipeSecretText(secretText);
    static constexpr std::string_view kOpen = "{\"id\":";
    static constexpr std::string_view kName = ",\"name\":";
    static constexpr std::string_view kSecret = ",\"secret\":\"";
    static constexpr std::string_view kClose = "\"}";
    QByteArray text;
    // For the name Bar the sum is 6 + 38 + 8 + 5 + 11 + 43 + 2 = 113 bytes: the quoted id takes
    // 38, the quoted name 5 and a 32-byte secret 43. A new piece of text must be added to this
    // sum, or the append may reallocate.
    text.reserve(qsizetype(kOpen.size() + idText.size() + kName.size() + nameText.size() + kSecret.size()
                           + std::size_t(secretText.size()) + kClose.size()));
    WipeOnExit wipeTextBytes(text);
    text.append(kOpen.data(), qsizetype(kOpen.size()));
    text.append(idText.data(), qsizetype(idText.size()));
    text.append(kName.data(), qsizetype(kName.size()));
    text.append(nameText.data(), qsizetype(nameText.size()));
    text.append(kSecret.data(), qsizetype(kSecret.size()));
    text.append(secretText);
    text.append(kClose.data(), qsizetype(kClose.size()));
    return QString::fromUtf8(text);
}

} // namespace

HostInstallationIdentityException::HostInstallationIdentityException()
    : std::runtime_error("Host installation identity is unavailable.")
{
}

void requireHostNameBytes(const QString &name, const QString &argumentName)
{
    // Bytes count, not characters: 64 letters "é" make 128 bytes and pass, 65 make 130 and fail.
    const qsizetype bytes = name.toUtf8().size();
    if (bytes < 1 || bytes > 128)
        throw ArgumentError(argumentName, kNameRule);
}

HostInstallationIdentity::HostInstallationIdentity(QString id, QString name, QByteArrayView secret)
    : m_id(std::move(id)), m_name(std::move(name))
{
    // The checks read the members, since the parameters have been moved from.
    if (!isCanonicalUuidV4(m_id))
        throw ArgumentError(QStringLiteral("id"), QStringLiteral("must be a canonical UUIDv4"));
    requireHostNameBytes(m_name, QStringLiteral("name"));
    if (secret.size() != 32)
        throw ArgumentError(QStringLiteral("installationSecret"), QStringLiteral("must contain 32 bytes"));
    // A deep copy, so the caller may wipe its own buffer afterwards. It comes last, so a failed
    // check leaves no copy behind.
    m_secret = QByteArray(secret.data(), secret.size());
}

QByteArray HostInstallationIdentity::wireId() const
{
    return uuidV4Bytes(m_id);
}

void HostInstallationIdentity::wipe()
{
    // The size stays 32, so a wiped identity still returns a secret of the right length, made of
    // zeros.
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
    // The stored text, the document parsed from it and the secret's text each hold the secret:
    // each is wiped when this read ends, whatever its outcome.
    QByteArray utf8 = stored->toUtf8();
    wipeText(*stored);
    WipeOnExit wipeUtf8(utf8);
    std::optional<Json> document = parseJson(utf8);
    WipeJsonOnExit wipeDocument(document);
    std::optional<QString> id, name, secretText;
    // Set before the secret is extracted: the guard refers to the optional and sees whatever is
    // put there later.
    WipeTextOnExit wipeSecretText(secretText);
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
    // Checked here so that a damaged record gives the store's exception and not the constructor's
    // ArgumentError.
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
        // The names must match exactly, case included. On a mismatch the stored identity is left
        // as it is and is never overwritten with the new name.
        if (existing->name() == hostName)
            co_return std::move(*existing);
        existing->wipe();
        throw HostInstallationIdentityException();
    }
    const QString id = RecoveryOperationId::generate().text();
    // Drawn outside the try block, so a failing random source reaches the caller with its own
    // error.
    QByteArray secret = hostSecureRandomBytes(32);
    WipeOnExit wipeSecret(secret);
    // Declared outside the try block so that the handler can still reach it and wipe its secret.
    std::optional<HostInstallationIdentity> readBack;
    try {
        QString value = identityText(id, hostName, secret);
        try {
            co_await m_store.write(kItem, value);
        } catch (...) {
            // Catches everything, so the text is wiped even for exceptions that the outer handler
            // does not convert.
            wipeText(value);
            throw;
        }
        wipeText(value);
        // Reading through read applies the same checks that a later load will apply.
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
