#include "features/playback_host/data/host_setup_draft_store.h"

#include "core/storage/atomic_file.h"
#include "core/storage/file_error.h"
#include "core/storage/record_format_error.h"
#include "features/playback_host/domain/checksum_envelope.h"
#include "features/playback_host/domain/host_json.h"
#include "features/playback_host/storage/host_file_io.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qavi {

namespace {

const QString kContext = QStringLiteral("host_setup_draft");
const QString kLocationContext = QStringLiteral("host_setup_draft.location");
const QString kEnvelopeContext = QStringLiteral("host_setup_draft_envelope");

[[noreturn]] void formatError(const char *text)
{
    throw RecordFormatError(QString::fromLatin1(text));
}

[[noreturn]] void fileFailure(const char *operation, const QString &path, int code = errno)
{
    throw FileErrorException(FileError{code, QString::fromLatin1(operation), path});
}

Json optionalText(const std::optional<QString> &text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}

QString textOf(const Json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fileFailure("open", folder);
    const int rc = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0)
        fileFailure("fsync", folder, code);
}

// Writes the bytes to "<path>.tmp.<µs>" (mode 0600), flushes them and renames the file onto `path`,
// replacing what was there. On failure the temporary file is removed and `path` is untouched.
void replaceFileDurably(const QString &path, QByteArrayView bytes, const Clock &clock)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (const auto error = ensurePrivateDirectory(folder))
        throw FileErrorException(*error);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.utcNow().time_since_epoch());
    const QString tmpPath = path + u".tmp." + QString::number(micros.count());
    const QByteArray tmp = QFile::encodeName(tmpPath);

    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fileFailure("open", tmpPath);
    bool open = true;
    try {
        const char *cursor = bytes.data();
        qsizetype remaining = bytes.size();
        while (remaining > 0) {
            const ssize_t written = ::write(fd, cursor, size_t(remaining));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                fileFailure("write", tmpPath);
            }
            cursor += written;
            remaining -= written;
        }
        if (::fsync(fd) != 0)
            fileFailure("fsync", tmpPath);
        open = false;
        if (::close(fd) != 0)
            fileFailure("close", tmpPath);
        if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0)
            fileFailure("rename", path);
    } catch (const FileErrorException &) {
        if (open)
            ::close(fd);
        ::unlink(tmp.constData());
        throw;
    }
    syncFolder(folder);
}

} // namespace

Json HostSetupDraft::toJson() const
{
    Json locationJson = Json::object();
    locationJson["location_id"] = location.locationId.toStdString();
    locationJson["branch_id"] = location.branchId.toStdString();
    locationJson["branch_name"] = location.branchName.toStdString();
    locationJson["zone_id"] = location.zoneId.toStdString();
    locationJson["zone_name"] = location.zoneName.toStdString();
    locationJson["registered_count"] = location.registeredCount;
    locationJson["allowed_count"] = location.allowedCount;
    locationJson["suggested_device_name"] = optionalText(location.suggestedDeviceName);

    Json payload = Json::object();
    payload["customer_id"] = customerId.toStdString();
    payload["customer_name"] = customerName.toStdString();
    payload["usage_mode"] = usageModeText(usageMode).toStdString();
    payload["location"] = std::move(locationJson);
    payload["device_name"] = deviceName.toStdString();
    payload["endpoint_id"] = endpointId.toStdString();
    payload["listen_test_acknowledged"] = listenTestAcknowledged;
    return payload;
}

HostSetupDraft HostSetupDraft::fromJson(const Json &payload)
{
    host::requireJsonObject(payload, kContext);
    host::requireExactKeys(payload,
                           {"customer_id", "customer_name", "usage_mode", "location", "device_name", "endpoint_id",
                            "listen_test_acknowledged"},
                           kContext);
    const Json &location = host::requireJsonObject(payload.at("location"), kLocationContext);
    host::requireExactKeys(location,
                           {"location_id", "branch_id", "branch_name", "zone_id", "zone_name", "registered_count",
                            "allowed_count", "suggested_device_name"},
                           kLocationContext);

    const Json &suggested = location.at("suggested_device_name");
    const Json &acknowledged = payload.at("listen_test_acknowledged");
    if (!(suggested.is_null() || suggested.is_string()) || !acknowledged.is_boolean())
        formatError("host setup draft fields are invalid");

    HostSetupDraft draft;
    draft.customerId = host::requireNonEmptyString(payload, "customer_id", kContext);
    draft.customerName = host::requireNonEmptyString(payload, "customer_name", kContext);

    const Json &mode = payload.at("usage_mode");
    const std::optional<UsageMode> usageMode = mode.is_string() ? usageModeFromText(textOf(mode)) : std::nullopt;
    if (!usageMode)
        formatError("usage_mode must be single or multi");
    draft.usageMode = *usageMode;

    draft.location.locationId = host::requireNonEmptyString(location, "location_id", kLocationContext);
    draft.location.branchId = host::requireNonEmptyString(location, "branch_id", kLocationContext);
    draft.location.branchName = host::requireNonEmptyString(location, "branch_name", kLocationContext);
    draft.location.zoneId = host::requireNonEmptyString(location, "zone_id", kLocationContext);
    draft.location.zoneName = host::requireNonEmptyString(location, "zone_name", kLocationContext);

    const std::optional<std::int64_t> registered = host::integerValue(location.at("registered_count"));
    if (!registered || *registered < 0)
        formatError("host_setup_draft.location.registered_count must be a non-negative integer");
    draft.location.registeredCount = *registered;
    draft.location.allowedCount = host::requirePositiveInt(location, "allowed_count", kLocationContext);
    if (suggested.is_string())
        draft.location.suggestedDeviceName = textOf(suggested);

    draft.deviceName = host::requireNonEmptyString(payload, "device_name", kContext);
    draft.endpointId = host::requireNonEmptyString(payload, "endpoint_id", kContext);
    draft.listenTestAcknowledged = acknowledged.get<bool>();
    return draft;
}

QString hostSetupDraftPath(const QString &dataFolder)
{
    return dataFolder + u"/host/setup-draft.json";
}

HostSetupDraftStore::HostSetupDraftStore(QString path, const Clock &clock) : m_path(std::move(path)), m_clock(clock) {}

Task<> HostSetupDraftStore::write(HostSetupDraft draft)
{
    writeNow(draft);
    co_return;
}

Task<std::optional<HostSetupDraft>> HostSetupDraftStore::read()
{
    co_return readNow();
}

Task<> HostSetupDraftStore::clear()
{
    clearNow();
    co_return;
}

void HostSetupDraftStore::writeNow(const HostSetupDraft &draft) const
{
    replaceFileDurably(m_path, host::checksumEnvelopeText(draft.toJson()), m_clock);
}

std::optional<HostSetupDraft> HostSetupDraftStore::readNow() const
{
    if (!host::pathExists(m_path))
        return std::nullopt;
    const QByteArray text = host::readWholeFile(m_path);
    const std::optional<Json> envelope = parseJson(text);
    if (!envelope)
        formatError("host setup draft is not valid JSON");
    host::requireJsonObject(*envelope, kEnvelopeContext);
    host::requireExactKeys(*envelope, {"payload", "sha256"}, kEnvelopeContext);
    const Json &payload = host::requireJsonObject(envelope->at("payload"), kEnvelopeContext + u".payload");
    const QString digest = host::requireNonEmptyString(*envelope, "sha256", kEnvelopeContext);
    if (digest != host::canonicalSha256(payload) || text != host::checksumEnvelopeText(payload))
        formatError("host setup draft checksum is invalid");
    return HostSetupDraft::fromJson(payload);
}

void HostSetupDraftStore::clearNow() const
{
    host::removeFileIfPresent(m_path);
}

} // namespace qavi
