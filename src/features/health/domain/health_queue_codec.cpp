/*
 * Turns the queue of finished health runs into compact JSON and reads it back under strict rules.
 * Encoding and decoding both go from the root through entries and runs down to probes, so the key
 * names and value names on the two sides must agree. Reading rests on a few small typed readers
 * that treat null like an absent key and raise HealthDiagnosticQueueCorruption for a wrong type or
 * range. One bad value therefore rejects the whole queue, and no partial list is returned. The
 * functions share no mutable state, so calls need no order.
 */
#include "features/health/domain/health_queue_codec.h"

#include "core/json/stored_json.h"
#include "core/time/iso8601.h"
#include "core/utils/argument_error.h"

#include <cmath>
#include <limits>
#include <set>

namespace qavi {

namespace {

// Indexed by the numeric value of HealthQueuePurgePolicy, so the order must match the enumeration.
// readPolicy turns an index back into a value, so a reordering on one side alone would change the
// meaning of stored entries.
constexpr const char *kPolicyNames[] = {"standingRevocation", "temporarySessionEnd", "unpair", "expiry", "uploaded"};

// Being noreturn, it lets the readers below end on a call to it without a return value, and
// dereference an optional straight after the check that calls it.
[[noreturn]] void corrupt(const QString &message)
{
    throw HealthDiagnosticQueueCorruption(message);
}

QString keyName(std::string_view key)
{
    return QString::fromLatin1(key.data(), qsizetype(key.size()));
}

// Absent or null.
const Json *member(const Json &object, std::string_view key)
{
    const auto it = object.find(std::string(key));
    // A key stored as null gives the same result as a missing one, so callers need only one test
    // for "no value".
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// None stands for absent or null only; a value of another type is corruption. Whole-valued floats
// count as integers: 3.0 gives 3, while 3.5 or the text "3" is rejected.
std::optional<qint64> readOptionalInt(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            const auto u = value->get<std::uint64_t>();
            // An unsigned value above the signed maximum would turn negative in the cast below, so
            // it is refused first.
            if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
                corrupt(keyName(key) + u" is invalid");
            return qint64(u);
        }
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // Up to 9.0e15, just under 2^53, a double holds each whole number exactly, so the cast to
        // qint64 loses nothing. Infinity and NaN fail the first test.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e15)
            corrupt(keyName(key) + u" is invalid");
        return qint64(d);
    }
    corrupt(keyName(key) + u" is invalid");
}

qint64 readInt(const Json &object, std::string_view key)
{
    const auto value = readOptionalInt(object, key);
    if (!value)
        corrupt(keyName(key) + u" is invalid");
    return *value;
}

// An absent flag reads as false, so entries without the key still load. Numbers and texts are not
// converted: 1 or "true" is corruption.
bool readBool(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value)
        return false;
    if (!value->is_boolean())
        corrupt(keyName(key) + u" is invalid");
    return value->get<bool>();
}

std::optional<QString> readOptionalText(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        corrupt(keyName(key) + u" is invalid");
    return QString::fromStdString(value->get<std::string>());
}

std::optional<QString> readBoundedText(const Json &object, std::string_view key, qsizetype min, qsizetype max)
{
    auto text = readOptionalText(object, key);
    // The limits count UTF-16 units after decoding, not the bytes in the file: "é" counts as 1
    // although UTF-8 stores it in two bytes. An absent text passes, so callers that need one must
    // test for it themselves.
    if (text && (text->size() < min || text->size() > max))
        corrupt(keyName(key) + u" is invalid");
    return text;
}

std::optional<UtcTime> readOptionalTime(const Json &object, std::string_view key)
{
    const auto text = readOptionalText(object, key);
    if (!text)
        return std::nullopt;
    const auto time = parseIsoInstant(*text);
    // A text that does not parse is corruption, not none; otherwise a damaged expiry or retry time
    // would look like one that was never set.
    if (!time)
        corrupt(keyName(key) + u" is invalid");
    return time;
}

UtcTime readTime(const Json &object, std::string_view key)
{
    const auto time = readOptionalTime(object, key);
    if (!time)
        corrupt(keyName(key) + u" is invalid");
    return *time;
}

// A missing name and an unknown name fail alike, so renaming a value of one of these enumerations
// makes queues that hold the old name unreadable.
template<typename E>
E readEnum(const Json &object, std::string_view key)
{
    const auto text = readOptionalText(object, key);
    const auto value = text ? healthValueFromName<E>(*text) : std::nullopt;
    if (!value)
        corrupt(keyName(key) + u" is invalid");
    return *value;
}

HealthQueuePurgePolicy readPolicy(const Json &object)
{
    const auto text = readOptionalText(object, "purgePolicy");
    if (text)
        for (int i = 0; i < 5; ++i)
            if (*text == QLatin1String(kPolicyNames[i]))
                return HealthQueuePurgePolicy(i);
    corrupt(QStringLiteral("purgePolicy is invalid"));
}

const Json &requireObject(const Json &value, const QString &what)
{
    if (!value.is_object())
        corrupt(what + u" is not an object");
    return value;
}

// The numeric limits are tested before the enumerations and times, so when several values are bad,
// the message names the byte count or HTTP status first.
HealthProbeResult readProbe(const Json &object)
{
    HealthProbeResult result;
    result.bytesRead = readOptionalInt(object, "bytesRead");
    // Both ends are allowed: 0 and 1024 pass, -1 and 1025 do not.
    if (result.bytesRead && (*result.bytesRead < 0 || *result.bytesRead > 1024))
        corrupt(QStringLiteral("probe byte count exceeds cap"));
    const auto status = readOptionalInt(object, "httpStatus");
    // The range test runs on the 64-bit value, so the later cast to int cannot overflow.
    if (status && (*status < 100 || *status > 599))
        corrupt(QStringLiteral("invalid probe status"));
    if (status)
        result.httpStatus = int(*status);
    result.kind = readEnum<HealthProbeKind>(object, "kind");
    result.status = readEnum<HealthProbeStatus>(object, "status");
    result.reason = readEnum<HealthReasonCode>(object, "reason");
    result.startedAt = readTime(object, "startedAt");
    result.completedAt = readTime(object, "completedAt");
    // Only a wrong type or more than 253 characters is corruption here. A short text that is no
    // plain host name becomes empty through normalisation and the probe is kept.
    result.endpointHostname = normalizeHealthHostname(readBoundedText(object, "endpointHostname", 0, 253).value_or(QString()));
    return result;
}

HealthDiagnosticRun readRun(const Json &object)
{
    HealthDiagnosticRun run;
    const Json *probes = member(object, "probeResults");
    // An empty list is accepted; a missing one is not. The probes are read before the run's own
    // fields, so a fault in a probe is reported ahead of a missing runId.
    if (!probes || !probes->is_array())
        corrupt(QStringLiteral("run probeResults is not a list"));
    for (const auto &probe : *probes) {
        if (!probe.is_object())
            corrupt(QStringLiteral("probe result is not an object"));
        run.probeResults.push_back(readProbe(probe));
    }
    const Json *runId = member(object, "runId");
    // The id must be a text of 1 to 128 UTF-16 units.
    if (!runId || !runId->is_string() || runId->get<std::string>().empty())
        corrupt(QStringLiteral("runId is missing"));
    run.runId = QString::fromStdString(runId->get<std::string>());
    if (run.runId.size() > 128)
        corrupt(QStringLiteral("run id is too long"));
    run.trigger = readEnum<HealthDiagnosticTrigger>(object, "trigger");
    run.consentBasis = readEnum<HealthConsentBasis>(object, "consentBasis");
    // appVersion and platform may be empty but must be present, so none from the bounded reader is
    // treated as corruption for both.
    const auto appVersion = readBoundedText(object, "appVersion", 0, 128);
    if (!appVersion)
        corrupt(QStringLiteral("appVersion is invalid"));
    run.appVersion = *appVersion;
    const auto platform = readBoundedText(object, "platform", 0, 64);
    if (!platform)
        corrupt(QStringLiteral("platform is invalid"));
    run.platform = *platform;
    run.startedAt = readTime(object, "startedAt");
    run.completedAt = readTime(object, "completedAt");
    return run;
}

// The run, createdAt, purgePolicy and attemptCount are required. The other keys may be missing and
// then give none, false or 0.
HealthDiagnosticQueueEntry readEntry(const Json &object)
{
    HealthDiagnosticQueueEntry entry;
    const Json *run = member(object, "run");
    if (!run)
        corrupt(QStringLiteral("run is not an object"));
    entry.run = readRun(requireObject(*run, QStringLiteral("run")));
    entry.createdAt = readTime(object, "createdAt");
    entry.expiresAt = readOptionalTime(object, "expiresAt");
    entry.nextAttemptAt = readOptionalTime(object, "nextAttemptAt");
    entry.purgePolicy = readPolicy(object);
    const qint64 attempts = readInt(object, "attemptCount");
    if (attempts < 0)
        corrupt(QStringLiteral("negative attempt count"));
    // Counts beyond the range of int are capped instead of refused: 3000000000 becomes 2147483647.
    // A plain cast could make such a count negative.
    entry.attemptCount = int(std::min<qint64>(attempts, std::numeric_limits<int>::max()));
    const qint64 bundleAttempts = readOptionalInt(object, "bundleAttemptCount").value_or(0);
    if (bundleAttempts < 0)
        corrupt(QStringLiteral("negative bundle attempt count"));
    entry.bundleAttemptCount = int(std::min<qint64>(bundleAttempts, std::numeric_limits<int>::max()));
    // With a minimum of 1, an empty id is corruption; no session is expressed by leaving the key
    // out.
    entry.supportSessionId = readBoundedText(object, "supportSessionId", 1, 128);
    entry.requiresBundle = readBool(object, "requiresBundle");
    entry.healthUploaded = readBool(object, "healthUploaded");
    entry.healthTerminal = readBool(object, "healthTerminal");
    entry.bundleUploaded = readBool(object, "bundleUploaded");
    entry.bundleTerminal = readBool(object, "bundleTerminal");
    entry.bundleNextAttemptAt = readOptionalTime(object, "bundleNextAttemptAt");
    entry.bundleNote = readBoundedText(object, "bundleNote", 1, 256);
    return entry;
}

Json probeToJson(const HealthProbeResult &result)
{
    Json object = Json::object();
    object["kind"] = healthName(result.kind).toStdString();
    object["status"] = healthName(result.status).toStdString();
    object["reason"] = healthName(result.reason).toStdString();
    object["startedAt"] = formatIsoUtc(result.startedAt).toStdString();
    object["completedAt"] = formatIsoUtc(result.completedAt).toStdString();
    // Unset optional values are left out, and readProbe turns the missing keys back into none or
    // an empty host name, so they survive a round trip.
    if (result.httpStatus)
        object["httpStatus"] = std::int64_t(*result.httpStatus);
    if (result.bytesRead)
        object["bytesRead"] = std::int64_t(*result.bytesRead);
    if (!result.endpointHostname.isEmpty())
        object["endpointHostname"] = result.endpointHostname.toStdString();
    return object;
}

Json runToJson(const HealthDiagnosticRun &run)
{
    Json object = Json::object();
    object["runId"] = run.runId.toStdString();
    object["trigger"] = healthName(run.trigger).toStdString();
    object["consentBasis"] = healthName(run.consentBasis).toStdString();
    object["appVersion"] = run.appVersion.toStdString();
    object["platform"] = run.platform.toStdString();
    object["startedAt"] = formatIsoUtc(run.startedAt).toStdString();
    object["completedAt"] = formatIsoUtc(run.completedAt).toStdString();
    Json probes = Json::array();
    for (const auto &result : run.probeResults)
        probes.push_back(probeToJson(result));
    object["probeResults"] = std::move(probes);
    return object;
}

// The values are written as they are, without the length and range checks of readEntry. Whoever
// fills an entry must keep to those limits, or the result cannot be decoded again.
Json entryToJson(const HealthDiagnosticQueueEntry &entry)
{
    Json object = Json::object();
    object["run"] = runToJson(entry.run);
    object["createdAt"] = formatIsoUtc(entry.createdAt).toStdString();
    if (entry.supportSessionId)
        object["supportSessionId"] = entry.supportSessionId->toStdString();
    if (entry.expiresAt)
        object["expiresAt"] = formatIsoUtc(*entry.expiresAt).toStdString();
    object["purgePolicy"] = healthName(entry.purgePolicy).toStdString();
    object["attemptCount"] = std::int64_t(entry.attemptCount);
    object["requiresBundle"] = entry.requiresBundle;
    object["healthUploaded"] = entry.healthUploaded;
    object["healthTerminal"] = entry.healthTerminal;
    object["bundleUploaded"] = entry.bundleUploaded;
    object["bundleTerminal"] = entry.bundleTerminal;
    object["bundleAttemptCount"] = std::int64_t(entry.bundleAttemptCount);
    if (entry.nextAttemptAt)
        object["nextAttemptAt"] = formatIsoUtc(*entry.nextAttemptAt).toStdString();
    if (entry.bundleNextAttemptAt)
        object["bundleNextAttemptAt"] = formatIsoUtc(*entry.bundleNextAttemptAt).toStdString();
    if (entry.bundleNote)
        object["bundleNote"] = entry.bundleNote->toStdString();
    return object;
}

} // namespace

// The value is used directly as an index, so it must be one of the five declared policies.
QString healthName(HealthQueuePurgePolicy value)
{
    return QString::fromLatin1(kPolicyNames[int(value)]);
}

// None passes through as "no note". The limits equal those readEntry applies to bundleNote, so a
// note accepted here also has a length the reader accepts.
std::optional<QString> validatedHealthBundleNote(const std::optional<QString> &note)
{
    if (note && (note->isEmpty() || note->size() > 256))
        throw ArgumentError(QStringLiteral("bundleNote"), u"must be 1..256 characters (" + QString::number(note->size()) + u")");
    return note;
}

// what() carries the wrapped text in UTF-8, while message() keeps the bare one: "version is
// invalid" gives "HealthDiagnosticQueueCorruption(version is invalid)" in what().
HealthDiagnosticQueueCorruption::HealthDiagnosticQueueCorruption(const QString &message)
    : std::runtime_error(QString(u"HealthDiagnosticQueueCorruption(" + message + u")").toStdString()), m_message(message)
{
}

// The size limits are not applied here; healthQueueWithinBounds tests them separately. An empty
// queue still gives a root object with its version and an empty list.
QByteArray encodeHealthDiagnosticQueue(const std::vector<HealthDiagnosticQueueEntry> &entries)
{
    Json root = Json::object();
    root["version"] = std::int64_t(1);
    Json list = Json::array();
    for (const auto &entry : entries)
        list.push_back(entryToJson(entry));
    root["entries"] = std::move(list);
    return toCompactJson(root);
}

std::vector<HealthDiagnosticQueueEntry> decodeHealthDiagnosticQueue(QByteArrayView bytes)
{
    try {
        const auto parsed = parseJson(bytes);
        if (!parsed)
            corrupt(QStringLiteral("invalid queue encoding: malformed JSON or UTF-8"));
        const Json &root = requireObject(*parsed, QStringLiteral("root"));
        const Json *version = member(root, "version");
        std::optional<qint64> versionNumber;
        if (version && (version->is_number_integer() || version->is_number_float())) {
            try {
                versionNumber = readOptionalInt(root, "version");
            } catch (const HealthDiagnosticQueueCorruption &) {
            }
        }
        if (!versionNumber)
            corrupt(QStringLiteral("version is invalid"));
        // The version is settled before any entry is read, so a queue in another format is
        // reported as unsupported and not as a list of odd entries.
        if (*versionNumber != 1)
            corrupt(QStringLiteral("unsupported queue version"));
        const Json *list = member(root, "entries");
        if (!list || !list->is_array())
            corrupt(QStringLiteral("entries is not a list"));
        std::vector<HealthDiagnosticQueueEntry> entries;
        for (const auto &element : *list)
            entries.push_back(readEntry(requireObject(element, QStringLiteral("entry"))));
        return entries;
    } catch (const HealthDiagnosticQueueCorruption &) {
        // This handler must stand before the general one: the corruption type is itself a
        // std::exception, and its message would otherwise be wrapped a second time.
        throw;
    } catch (const std::exception &error) {
        // Other standard exceptions raised while reading become corruption too, so callers need to
        // handle one type for a bad queue.
        corrupt(u"invalid queue encoding: " + QString::fromUtf8(error.what()));
    }
}

bool healthQueueWithinBounds(const std::vector<HealthDiagnosticQueueEntry> &entries)
{
    // The count is tested first, so a list of 21 entries is refused without being encoded. A list
    // of 20 still has to be encoded in full to learn its size.
    return entries.size() <= std::size_t(kHealthQueueMaxEntries)
        && encodeHealthDiagnosticQueue(entries).size() <= kHealthQueueMaxBytes;
}

} // namespace qavi
