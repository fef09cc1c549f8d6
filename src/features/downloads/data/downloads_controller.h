#pragma once

#include "core/async/async_value.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/downloads/domain/downloads_library.h"

#include <QList>
#include <QObject>

#include <functional>
#include <map>
#include <memory>

namespace qavi {

class DownloadRepository;

using DownloadsList = QList<DownloadedTrack>;

// The one live list of the device's downloads that the downloads screens watch, newest first: a
// new record comes first, and a record that changes (progress, done, failed) keeps its place.
// Loading until the repository's first listing arrives; failed when that listing failed, until
// reload().
class DownloadsController {
public:
    // How the repository is obtained; its failure reaches the callers that need it.
    using RepositorySource = std::function<Task<std::shared_ptr<DownloadRepository>>()>;

    explicit DownloadsController(RepositorySource repository);
    DownloadsController(const DownloadsController &) = delete;
    DownloadsController &operator=(const DownloadsController &) = delete;
    ~DownloadsController();

    const ValueNotifier<AsyncValue<DownloadsList>> &state() const { return m_state; }
    // The present list; empty while it is not loaded.
    DownloadsList currentList() const;

    // Lists the repository again (a new repository, or after a failure).
    Task<> reload();

    // A download's own failure never reaches the caller (its failed record carries the reason);
    // only a failure to obtain the repository does.
    Task<> download(PlayerTrack track);
    // One after another, in list order; a failed track does not stop the others.
    Task<> downloadAll(QList<PlayerTrack> tracks);
    // Its failure reaches the caller and the record stays listed.
    Task<> deleteDownload(QString trackId);
    // A length learned while decoding; any failure goes back to the caller.
    Task<> recordDecodedDuration(QString trackId, Duration duration);

    // The bytes of the finished downloads (0 while the list is not loaded).
    qint64 storageUsedBytes() const;

private:
    void applyUpdate(const DownloadedTrack &record);
    std::function<void(const DownloadedTrack &)> updater();
    Task<std::shared_ptr<DownloadRepository>> repository();

    RepositorySource m_repository;
    ValueNotifier<AsyncValue<DownloadsList>> m_state{AsyncValue<DownloadsList>::loading()};
    quint64 m_loadGeneration = 0;
    // Lets work that outlives the controller see that it is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The library the downloads screens browse (by playlist, by artist, everything), recomputed on
// every new list of the controller. Borrows the controller, which outlives it.
class DownloadsLibraryModel {
public:
    DownloadsLibraryModel(const DownloadsController &controller, QString singlesLabel, QString unknownArtistLabel);

    const ValueNotifier<DownloadsLibrary> &library() const { return m_library; }

private:
    void recompute();

    const DownloadsController &m_controller;
    const QString m_singlesLabel;
    const QString m_unknownArtistLabel;
    ValueNotifier<DownloadsLibrary> m_library;
    QObject m_receiver;
};

// The libraries of the screens, one per pair of label texts: screens that ask with equal texts share
// one library, which lives while some screen holds it.
class DownloadsLibraries {
public:
    // Borrows the controller, which outlives every library handed out.
    explicit DownloadsLibraries(const DownloadsController &controller) : m_controller(controller) {}

    std::shared_ptr<DownloadsLibraryModel> library(const QString &singlesLabel, const QString &unknownArtistLabel);

private:
    const DownloadsController &m_controller;
    std::map<std::pair<QString, QString>, std::weak_ptr<DownloadsLibraryModel>> m_libraries;
};

// Plays a tapped downloaded track with its group as an ad-hoc queue, through the support gate,
// which first hands playback back from a running support session.
class DownloadsPlaybackLauncher {
public:
    using LocalActionRunner = std::function<Task<>(std::function<Task<>()>)>;
    using PlayContext = std::function<Task<>(PlaybackContext context, int startIndex)>;

    DownloadsPlaybackLauncher(LocalActionRunner runLocalAction, PlayContext playContext)
        : m_runLocalAction(std::move(runLocalAction)), m_playContext(std::move(playContext))
    {
    }

    // Nothing happens when the start track is not a finished download.
    Task<> play(QList<DownloadedTrack> tracks, QString label, QString startTrackId);

private:
    LocalActionRunner m_runLocalAction;
    PlayContext m_playContext;
};

} // namespace qavi
