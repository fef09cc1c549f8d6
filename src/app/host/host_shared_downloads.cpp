/*
 * Tells whether another player's download list names a track, by reading the lists in the folders
 * beside the player's own. The returned function opens the files anew at each call, so it sees
 * downloads added or removed since it was made.
 */
#include "app/host/host_shared_downloads.h"

#include "core/storage/file_error.h"
#include "features/downloads/data/download_registry.h"
#include "features/playback_host/runtime/device_runtime_scope.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace qavi {

std::function<bool(const QString &trackId)> hostTrackNamedByAnotherPlayer(QString appSupport, QString deviceId)
{
    const QString ownFolder = deviceRuntimeStorageFolder(appSupport, deviceId);
    // For an own folder "devices/a", this keeps "devices" to search and "a" to skip.
    return [devices = QFileInfo(ownFolder).path(), own = QFileInfo(ownFolder).fileName()](const QString &trackId) {
        const QStringList folders = QDir(devices).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &folder : folders) {
            if (folder == own)
                continue;
            const QString path =
                devices + u'/' + folder + u'/' + DownloadRegistry::kFolderName + u'/' + DownloadRegistry::kFileName;
            QFile file(path);
            if (!file.exists())
                continue;
            // The throw ends the search at this folder, but a match in an earlier folder has
            // already returned true.
            if (!file.open(QIODevice::ReadOnly))
                throw FileErrorException(FileError{EACCES, QStringLiteral("open"), path});
            const std::optional<QList<DownloadedTrack>> records = decodeDownloadsDocument(file.readAll());
            if (!records)
                continue;
            for (const DownloadedTrack &record : *records)
                if (record.id == trackId)
                    return true;
        }
        return false;
    };
}

} // namespace qavi
