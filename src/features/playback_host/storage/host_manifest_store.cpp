/*
 * Checks that a manifest and its descriptors agree, then puts them on disk in an order that makes
 * the manifest the last file to appear. commit queues the work on a serial chain, commitNow does
 * the checks in memory, and writeArtifacts compares generations with the folder and writes.
 * Disagreement surfaces as ArgumentError before the disk is touched; trouble after that surfaces
 * as one storage exception without its cause.
 */
#include "features/playback_host/storage/host_manifest_store.h"

#include "core/utils/argument_error.h"
#include "features/playback_host/storage/host_file_io.h"

#include <QHash>

namespace qavi {

HostManifestStorageException::HostManifestStorageException(const QString &operation)
    : std::runtime_error(QString(u"HostManifestStorageException(" + operation + u')').toStdString()),
      m_operation(operation)
{
}

HostManifestStore::HostManifestStore(HostGenerationFiles files) : m_files(std::move(files)) {}

QString HostManifestStore::descriptorDigest(const DeviceRuntimeDescriptor &descriptor)
{
    return HostGenerationFiles::sha256(descriptor.toJson());
}

Task<> HostManifestStore::commit(std::vector<DeviceRuntimeDescriptor> descriptors, HostManifest manifest)
{
    // The lambda owns both arguments, so the caller's copies may go while the commit waits its
    // turn; it also holds `this`, so the store must outlive queued commits.
    return m_commits.run([this, descriptors = std::move(descriptors), manifest = std::move(manifest)]() -> Task<> {
        commitNow(descriptors, manifest);
        co_return;
    });
}

void HostManifestStore::commitNow(const std::vector<DeviceRuntimeDescriptor> &descriptors,
                                  const HostManifest &manifest) const
{
    // The map points into the vector, which must stay unchanged during this call.
    QHash<QString, const DeviceRuntimeDescriptor *> byDevice;
    for (const auto &descriptor : descriptors)
        byDevice.insert(descriptor.deviceId(), &descriptor);
    // Two descriptors of one device collapse into one key, so 2 descriptors give a map of size 1
    // and are refused.
    if (byDevice.size() != qsizetype(descriptors.size())
        || descriptors.size() != manifest.descriptorReferences().size())
        throw ArgumentError(QStringLiteral("descriptors"),
                            QStringLiteral("Every manifest descriptor reference requires one descriptor"));

    QHash<QString, QString> bindingByDevice;
    for (const auto &binding : manifest.bindingReferences())
        bindingByDevice.insert(binding.deviceId(), binding.bindingId());

    const VerifiedCustomerContext &customer = manifest.customerContext();
    for (const auto &reference : manifest.descriptorReferences()) {
        // An unknown device gives null here; `agrees` tests the pointer first, so nothing behind
        // it is read in that case.
        const DeviceRuntimeDescriptor *descriptor = byDevice.value(reference.deviceId());
        const auto binding = bindingByDevice.constFind(reference.deviceId());
        // A device without a binding in the manifest must have none in its descriptor either: an
        // empty optional equals only another empty one.
        const std::optional<QString> expectedBinding =
            binding == bindingByDevice.cend() ? std::nullopt : std::optional<QString>(*binding);
        const bool agrees = descriptor && descriptor->generation() == reference.generation()
                            && descriptor->hostId() == manifest.hostId() && descriptor->customerContext()
                            && descriptor->customerContext()->customerId() == customer.customerId()
                            && descriptor->customerContext()->customerName() == customer.customerName()
                            && descriptor->customerContext()->verifiedAtUnixMilliseconds()
                                   == customer.verifiedAtUnixMilliseconds()
                            && descriptor->outputBindingReference() == expectedBinding
                            && descriptorDigest(*descriptor) == reference.sha256();
        if (!agrees)
            throw ArgumentError(QStringLiteral("descriptors"),
                                QStringLiteral("Descriptor does not match its Host manifest reference"));
    }

    // The checks above stay outside this block so that their ArgumentError reaches the caller
    // unchanged.
    try {
        writeArtifacts(descriptors, manifest);
    } catch (const HostManifestStorageException &) {
        throw;
    } catch (const std::exception &) {
        // The caller learns only that the commit failed; the previous manifest stays in force.
        throw HostManifestStorageException(QStringLiteral("commit"));
    }
}

void HostManifestStore::writeArtifacts(const std::vector<DeviceRuntimeDescriptor> &descriptors,
                                       const HostManifest &manifest) const
{
    // With 7 as the highest on disk, 7 is refused while 8 or 9 passes, so numbers may skip. The
    // test runs before the first descriptor is written, so a refusal here leaves no new files.
    if (HostGenerationFiles::highestManifestGeneration(m_files.listArtifacts()) >= manifest.generation())
        throw StateError(QStringLiteral("Host manifest generation must increase monotonically"));

    for (const auto &descriptor : descriptors) {
        const QString file = m_files.descriptorFile(descriptor.deviceId(), descriptor.generation());
        // A damaged file makes readEnvelope throw, which fails the commit and leaves that file as
        // it is.
        if (host::pathExists(file)) {
            // Left by an earlier attempt of this commit, or by an earlier generation's commit: it is
            // accepted only when it holds exactly this descriptor.
            if (m_files.readEnvelope(file).sha256 != descriptorDigest(descriptor))
                throw StateError(QStringLiteral("Existing Device descriptor generation is not byte-identical"));
            continue;
        }
        m_files.writeEnvelope(file, descriptor.toJson());
    }
    m_files.writeEnvelope(m_files.manifestFile(manifest.generation()), manifest.toJson());
}

} // namespace qavi
