#pragma once

#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "features/downloads/domain/downloaded_track.h"
#include "features/player/data/cache/ordered_map.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace qavi {

// The text of "downloads.json": {"downloads": [record, ...]} in the registry's order. The decoder
// answers none for a document that cannot be taken as a whole; numbers outside [0, 2^53] ("bytes",
// "durationMs") count as absent. Pure functions, so that the format can be fuzzed.
std::optional<QList<DownloadedTrack>> decodeDownloadsDocument(QByteArrayView text);
QByteArray encodeDownloadsDocument(const QList<DownloadedTrack> &records);

// What the clear-all-audio-data flow checks after clearing.
struct DownloadRegistrySnapshot {
    QList<DownloadedTrack> records;  // newest first
    bool fileExists = false;
    bool tmpFileExists = false;
    bool operator==(const DownloadRegistrySnapshot &) const = default;
};

// The device's list of downloads: "downloads.json" in the device's "downloads" folder, so that
// the downloads can be listed without the service and survive restarts. Records keep the order in
// which their ids were first added (a replaced record keeps its place); the list is shown newest
// first. Every change is written at once, flushed, through "downloads.json.tmp" renamed over the
// file. An unreadable file never stops the app: the registry starts empty and the next change
// replaces the file.
//
// Operations run one at a time in call order; a change completes once its own write has ended and
// fails when that write failed (the record stays changed in memory and later writes carry it).
// Made through create(): operations in flight keep the registry alive.
class DownloadRegistry : public std::enable_shared_from_this<DownloadRegistry> {
public:
    static inline const QString kFolderName = QStringLiteral("downloads");
    static inline const QString kFileName = QStringLiteral("downloads.json");

    static std::shared_ptr<DownloadRegistry> create(QString directory);

    const QString &directory() const { return m_directory; }
    QString filePath() const;
    QString tmpFilePath() const;

    // Reads the file once per registry; later calls do nothing.
    Task<> load();
    bool isLoaded() const { return m_loaded; }

    // ---- queries (between operations) ----
    // Newest first: the reverse of the order in which the ids were first added.
    QList<DownloadedTrack> all() const;
    std::optional<DownloadedTrack> get(const QString &trackId) const;
    qsizetype size() const { return m_records.size(); }

    // ---- serialised operations ----
    // Stores the record under its id (in place of an earlier one) and writes the file.
    Task<> upsert(DownloadedTrack record);
    // Removes the record; writes the file only when there was one.
    Task<> remove(QString trackId);
    // Empties the registry for good (the old file is not read again) and deletes the file and its
    // temporary twin; both deletions are tried, the first failure is raised at the end.
    Task<> clear();
    Task<DownloadRegistrySnapshot> snapshot();
    // Learns the duration of a done record that has none; the updated record, or none when
    // nothing changed.
    Task<std::optional<DownloadedTrack>> fillMissingDuration(QString trackId, Duration duration);

private:
    explicit DownloadRegistry(QString directory);

    void loadUnlocked();
    // Writes the whole registry; throws FileErrorException.
    void persist() const;

    const QString m_directory;
    OrderedMap<DownloadedTrack> m_records;
    bool m_loaded = false;
    SerialChain m_chain;
};

} // namespace qavi
