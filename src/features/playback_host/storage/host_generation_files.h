#pragma once

// The folder of the host's generation artifacts: "host-manifest.<n>.json" in the root, one per
// manifest generation, and "devices/<deviceId>/descriptor.<n>.json", one per descriptor generation
// of a player. Each artifact is a checksum envelope written once under a new number and never
// replaced; a write in progress (or one that stopped before its move) is "<artifact>.tmp.<µs>".

#include "core/async/clock.h"
#include "core/json/stored_json.h"
#include "features/playback_host/domain/checksum_envelope.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace qavi {

// One owned file, by its path relative to the root ("/" between components).
struct HostArtifact {
    QString relativePath;
    bool operator==(const HostArtifact &) const = default;
};

class HostGenerationFiles {
public:
    explicit HostGenerationFiles(QString root, const Clock &clock = Clock::system());

    const QString &root() const { return m_root; }

    // SHA-256 of the object's canonical text, 64 lower-case hexadecimal digits.
    static QString sha256(const Json &object);

    // Writes a new artifact holding the payload in a checksum envelope. Throws
    // StateError("Generation artifact already exists") when the file exists (it stays unchanged),
    // FileErrorException when writing fails.
    void writeEnvelope(const QString &file, const Json &payload) const;
    // Reads and fully verifies an artifact: RecordFormatError for any difference from what
    // writeEnvelope writes, FileErrorException when it cannot be read.
    host::VerifiedGenerationEnvelope readEnvelope(const QString &file) const;

    QString manifestFile(std::int64_t generation) const;
    // ArgumentError("deviceId", "must not be a filesystem path") unless the id is one plain file name.
    QString descriptorFile(const QString &deviceId, std::int64_t generation) const;

    // The owned files (also temporary ones) in ascending code-unit order; empty without a root.
    std::vector<HostArtifact> listArtifacts() const;
    // The largest n of a root file named exactly "host-manifest.<n>.json" (n from 1, no leading
    // zero), or 0.
    static std::int64_t highestManifestGeneration(const std::vector<HostArtifact> &artifacts);
    // The generations of the manifest files among them, largest first (names of numbers beyond 64
    // bits name no generation that can be read and are left out).
    static std::vector<std::int64_t> manifestGenerationsNewestFirst(const std::vector<HostArtifact> &artifacts);

private:
    QString m_root;
    const Clock *m_clock;
};

} // namespace qavi
