/*
 * Maps manifest and descriptor generations to file paths under one root, reads and writes them as
 * checksum envelopes, and finds out from the names alone which manifest generations exist. A
 * caller takes a path from manifestFile or descriptorFile and hands it to writeEnvelope or
 * readEnvelope; the listing goes to the two static functions, which parse names and open no file.
 * The object keeps no cache, so a listing shows the folder as it was during that call.
 */
#include "features/playback_host/storage/host_generation_files.h"

#include "core/utils/argument_error.h"
#include "core/utils/opaque_id.h"
#include "features/playback_host/storage/host_file_io.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

namespace qavi {

// Only the clock's address is kept, and copies of this object share it, so the clock must outlive
// them.
HostGenerationFiles::HostGenerationFiles(QString root, const Clock &clock) : m_root(std::move(root)), m_clock(&clock) {}

QString HostGenerationFiles::sha256(const Json &object)
{
    return host::canonicalSha256(object);
}

void HostGenerationFiles::writeEnvelope(const QString &file, const Json &payload) const
{
    host::writeNewFileDurably(file, host::checksumEnvelopeText(payload), *m_clock);
}

host::VerifiedGenerationEnvelope HostGenerationFiles::readEnvelope(const QString &file) const
{
    return host::verifyChecksumEnvelope(host::readWholeFile(file));
}

QString HostGenerationFiles::manifestFile(std::int64_t generation) const
{
    return m_root + u"/host-manifest." + QString::number(generation) + u".json";
}

QString HostGenerationFiles::descriptorFile(const QString &deviceId, std::int64_t generation) const
{
    // The id becomes a folder name: it must not climb out of "devices" or reach into another folder.
    if (!isSafePathSegment(deviceId))
        throw ArgumentError(QStringLiteral("deviceId"), QStringLiteral("must not be a filesystem path"));
    return m_root + u"/devices/" + deviceId + u"/descriptor." + QString::number(generation) + u".json";
}

std::vector<HostArtifact> HostGenerationFiles::listArtifacts() const
{
    QStringList owned;
    const QStringList files = host::listPlainFilesRecursively(m_root);
    for (const QString &path : files) {
        // The tests look at the start of a name, so "host-manifest.7.json.tmp.5" is listed too;
        // manifestGenerationOf drops it later because of its ending.
        const QStringList components = path.split(u'/');
        if ((components.size() == 1 && components[0].startsWith(u"host-manifest."))
            || (components.size() == 3 && components[0] == u"devices" && components[2].startsWith(u"descriptor.")))
            owned << path;
    }
    // In this order "host-manifest.10.json" comes before "host-manifest.2.json", so the last entry
    // need not be the newest generation.
    std::sort(owned.begin(), owned.end()); // QString orders by UTF-16 code units
    std::vector<HostArtifact> artifacts;
    artifacts.reserve(size_t(owned.size()));
    for (const QString &path : std::as_const(owned))
        artifacts.push_back({path});
    return artifacts;
}

namespace {

// The generation a root file's name gives, if it is a manifest generation: "host-manifest.<n>.json"
// with n from 1 in decimal without a leading zero. A number beyond 64 bits gives none and sets
// `beyond`.
std::optional<std::int64_t> manifestGenerationOf(const QString &name, bool &beyond)
{
    static constexpr QStringView prefix = u"host-manifest.";
    static constexpr QStringView suffix = u".json";
    beyond = false;
    if (!name.startsWith(prefix) || !name.endsWith(suffix) || name.contains(u'/'))
        return std::nullopt;
    // In "host-manifest.json" prefix and suffix share a dot, which gives a length of 18 - 14 - 5 =
    // -1; mid then takes the rest, "json", and the digit test refuses it.
    const QStringView digits = QStringView(name).mid(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Signs, blanks and an empty text are turned away here, so a failed conversion below can mean
    // only a number that is too large, such as 9223372036854775808.
    if (digits.isEmpty() || digits.front() == u'0'
        || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool fits = false;
    const std::int64_t number = digits.toLongLong(&fits);
    if (!fits) {
        beyond = true;
        return std::nullopt;
    }
    return number;
}

} // namespace

std::int64_t HostGenerationFiles::highestManifestGeneration(const std::vector<HostArtifact> &artifacts)
{
    // Zero stands for "no manifest yet", since accepted generations start at 1.
    std::int64_t highest = 0;
    for (const HostArtifact &artifact : artifacts) {
        bool beyond = false;
        const std::optional<std::int64_t> generation = manifestGenerationOf(artifact.relativePath, beyond);
        // A number beyond 64 bits counts as the largest one: nothing can be written above it.
        if (beyond)
            return std::numeric_limits<std::int64_t>::max();
        if (generation)
            highest = std::max(highest, *generation);
    }
    return highest;
}

std::vector<std::int64_t> HostGenerationFiles::manifestGenerationsNewestFirst(const std::vector<HostArtifact> &artifacts)
{
    std::vector<std::int64_t> generations;
    for (const HostArtifact &artifact : artifacts) {
        bool beyond = false;
        if (const std::optional<std::int64_t> generation = manifestGenerationOf(artifact.relativePath, beyond))
            generations.push_back(*generation);
    }
    std::sort(generations.begin(), generations.end(), std::greater<>());
    return generations;
}

} // namespace qavi
