/*
 * Holds the list of downloads that screens observe and passes their requests to the repository. A
 * reload replaces the list as a whole, while download updates, deletes and learned durations edit
 * the current one. Coroutines that touch the state after waiting share a flag that the destructor
 * clears, so they stop once the controller is gone. The library model derives its grouping from
 * each state change, and the launcher turns a group of tracks into a play request.
 */
#include "features/downloads/data/downloads_controller.h"

#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "features/downloads/data/download_repository.h"

#include <algorithm>

namespace qavi {

DownloadsController::DownloadsController(RepositorySource repository) : m_repository(std::move(repository)) {}

DownloadsController::~DownloadsController()
{
    *m_alive = false;
}

// Gives an empty list when the state holds no data, so edits can start from it without a special
// case.
DownloadsList DownloadsController::currentList() const
{
    const auto &state = m_state.value();
    if (state.hasData())
        return *state.valueOrPrevious();
    return {};
}

Task<std::shared_ptr<DownloadRepository>> DownloadsController::repository()
{
    auto repository = co_await m_repository();
    if (!repository)
        throw StateError(QStringLiteral("download repository is not available"));
    co_return repository;
}

Task<> DownloadsController::reload()
{
    // The copied flag can still be read after the controller is destroyed, unlike its members.
    const auto alive = m_alive;
    // With two overlapping reloads numbered 1 and 2, the first finds 2 on its return and drops its
    // result, even if it finishes last.
    const quint64 generation = ++m_loadGeneration;
    // The last known list goes along with the loading and error states, so it is not lost while a
    // reload runs or when it fails.
    const auto previous = m_state.value().valueOrPrevious() ? std::optional(*m_state.value().valueOrPrevious())
                                                            : std::nullopt;
    m_state.set(AsyncValue<DownloadsList>::loading(previous));
    std::optional<DownloadsList> list;
    QString failure;
    try {
        auto repo = co_await repository();
        list = co_await repo->list();
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    // The flag must be tested first: m_loadGeneration belongs to the controller and may not be
    // read once that is gone.
    if (!*alive || generation != m_loadGeneration)
        co_return;
    if (list)
        m_state.set(AsyncValue<DownloadsList>::data(std::move(*list)));
    else
        m_state.set(AsyncValue<DownloadsList>::error(failure, previous));
}

// A known id is replaced in place, an unknown one goes to the front, which keeps the list newest
// first. With [b, a], an update of a leaves the order alone, and one of c gives [c, b, a].
void DownloadsController::applyUpdate(const DownloadedTrack &record)
{
    DownloadsList list = currentList();
    bool replaced = false;
    for (DownloadedTrack &existing : list) {
        if (existing.id == record.id) {
            existing = record;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        list.prepend(record);
    m_state.set(AsyncValue<DownloadsList>::data(std::move(list)));
}

std::function<void(const DownloadedTrack &)> DownloadsController::updater()
{
    // Updates of a download that outlives the controller go nowhere.
    return [this, alive = std::weak_ptr<bool>(m_alive)](const DownloadedTrack &record) {
        // Both tests matter: a running coroutine may hold its own copy of the flag, so lock() can
        // succeed after the destructor has run, and the value then tells that the controller is
        // gone.
        if (const auto living = alive.lock(); living && *living)
            applyUpdate(record);
    };
}

Task<> DownloadsController::download(PlayerTrack track)
{
    // Outside the try block, so an unavailable repository reaches the caller, while a failed
    // download does not.
    auto repo = co_await repository();
    try {
        co_await repo->download(std::move(track), updater());
    } catch (...) {
        // The failed record (if any) was published with its reason.
    }
}

Task<> DownloadsController::downloadAll(QList<PlayerTrack> tracks)
{
    auto repo = co_await repository();
    const auto alive = m_alive;
    // Tracks are downloaded one after another; the flag is checked before each because updater()
    // uses the controller.
    for (const PlayerTrack &track : std::as_const(tracks)) {
        if (!*alive)
            co_return;
        try {
            co_await repo->download(track, updater());
        } catch (...) {
            // One failed track does not stop the playlist.
        }
    }
}

Task<> DownloadsController::deleteDownload(QString trackId)
{
    const auto alive = m_alive;
    auto repo = co_await repository();
    // An error here leaves the list untouched, so the track stays visible when its deletion
    // failed.
    co_await repo->deleteDownload(trackId);
    if (!*alive)
        co_return;
    DownloadsList list = currentList();
    list.removeIf([&](const DownloadedTrack &record) { return record.id == trackId; });
    m_state.set(AsyncValue<DownloadsList>::data(std::move(list)));
}

Task<> DownloadsController::recordDecodedDuration(QString trackId, Duration duration)
{
    const auto alive = m_alive;
    auto repo = co_await repository();
    const auto updated = co_await repo->recordDecodedDuration(trackId, duration);
    if (!*alive || !updated)
        co_return;
    const DownloadsList list = currentList();
    // applyUpdate() would prepend an unlisted record, so a track that left the list during the
    // wait would reappear without this check.
    const bool listed =
        std::any_of(list.begin(), list.end(), [&](const DownloadedTrack &record) { return record.id == updated->id; });
    if (listed)
        applyUpdate(*updated);
}

qint64 DownloadsController::storageUsedBytes() const
{
    qint64 total = 0;
    for (const DownloadedTrack &record : currentList()) {
        // A running download's bytes hold the expected total, not what is stored, so only done
        // records count: a done 5 MB and a downloading 8 MB give 5 MB.
        if (record.status == DownloadStatus::done)
            total += record.bytes;
    }
    return total;
}

// ---- library ----------------------------------------------------------------------------------

DownloadsLibraryModel::DownloadsLibraryModel(const DownloadsController &controller, QString singlesLabel,
                                             QString unknownArtistLabel)
    : m_controller(controller), m_singlesLabel(std::move(singlesLabel)),
      m_unknownArtistLabel(std::move(unknownArtistLabel))
{
    QObject::connect(&m_controller.state(), &ValueNotifierBase::changed, &m_receiver, [this] { recompute(); });
    // The signal reports later changes only, so the first library is built here.
    recompute();
}

void DownloadsLibraryModel::recompute()
{
    m_library.set(buildDownloadsLibrary(m_controller.currentList(), m_singlesLabel, m_unknownArtistLabel));
}

std::shared_ptr<DownloadsLibraryModel> DownloadsLibraries::library(const QString &singlesLabel,
                                                                  const QString &unknownArtistLabel)
{
    const auto key = std::make_pair(singlesLabel, unknownArtistLabel);
    // The map holds weak pointers, so screens own the models. Looking up a new key inserts an
    // empty entry, which the sweep below removes along with the expired ones before the new model
    // is stored.
    if (auto living = m_libraries[key].lock())
        return living;
    // Forget the libraries that no screen holds any more.
    std::erase_if(m_libraries, [](const auto &entry) { return entry.second.expired(); });
    auto created = std::make_shared<DownloadsLibraryModel>(m_controller, singlesLabel, unknownArtistLabel);
    m_libraries[key] = created;
    return created;
}

// ---- playback ---------------------------------------------------------------------------------

Task<> DownloadsPlaybackLauncher::play(QList<DownloadedTrack> tracks, QString label, QString startTrackId)
{
    const auto queue = DownloadsPlaybackQueue::fromGroup(tracks, label, startTrackId);
    if (!queue)
        co_return;
    // Copied into locals so that the closure does not refer to the launcher, which may be gone
    // when the action runs.
    const PlayContext playContext = m_playContext;
    const DownloadsPlaybackQueue chosen = *queue;
    // Not a coroutine: the play request copies what it needs before the closure can go.
    std::function<Task<>()> action = [playContext, chosen] { return playContext(chosen.context, chosen.startIndex); };
    co_await m_runLocalAction(std::move(action));
}

} // namespace qavi
