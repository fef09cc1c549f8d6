#pragma once

// The only writer of host manifest and device descriptor artifacts. A commit proves that a new
// manifest and the descriptors it references agree, writes the descriptors, and writes the
// manifest last: a crash at any point leaves the previous manifest in force or the new one
// complete. Descriptors left by an unfinished commit are accepted again by its retry.

#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "features/playback_host/domain/host_records.h"
#include "features/playback_host/storage/host_generation_files.h"

#include <stdexcept>
#include <vector>

namespace qavi {

// A store operation failed after validation; the inner cause is not passed on.
class HostManifestStorageException : public std::runtime_error {
public:
    explicit HostManifestStorageException(const QString &operation);
    const QString &operation() const { return m_operation; }

private:
    QString m_operation;
};

class HostManifestStore {
public:
    explicit HostManifestStore(HostGenerationFiles files);

    const HostGenerationFiles &files() const { return m_files; }

    // Commits run one at a time in call order; a failed one never stops the next. Fails with
    // ArgumentError "Every manifest descriptor reference requires one descriptor" or "Descriptor does
    // not match its Host manifest reference" (nothing written), or with
    // HostManifestStorageException("commit") for anything that goes wrong on disk, including a
    // generation that does not increase or an existing descriptor generation with other content.
    Task<> commit(std::vector<DeviceRuntimeDescriptor> descriptors, HostManifest manifest);

    // What a DeviceDescriptorReference must carry for this descriptor.
    static QString descriptorDigest(const DeviceRuntimeDescriptor &descriptor);

private:
    void commitNow(const std::vector<DeviceRuntimeDescriptor> &descriptors, const HostManifest &manifest) const;
    void writeArtifacts(const std::vector<DeviceRuntimeDescriptor> &descriptors, const HostManifest &manifest) const;

    HostGenerationFiles m_files;
    SerialChain m_commits;
};

} // namespace qavi
