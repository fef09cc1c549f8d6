#pragma once

#include "features/downloads/data/downloads_controller.h"
#include "features/downloads/domain/downloads_library.h"
#include "features/downloads/presentation/browse_kit.h"
#include "l10n/app_localizations.h"

#include <QFrame>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QStackedLayout;

namespace qavi {

class CoverImageLoader;

// Over optional records in the given order: the first failure reason that staff can act on (the
// storage limit, a full device); none otherwise.
std::optional<DownloadFailureReason> firstActionableFailure(const QList<std::optional<DownloadedTrack>> &records);

// The record of a track id in the list, if any.
std::optional<DownloadedTrack> downloadRecordOf(const DownloadsList &list, const QString &trackId);

// The record turned back into a track to download again.
PlayerTrack trackOfRecord(const DownloadedTrack &record);

// What the download control of one track shows, from the track's record (none: never downloaded):
// the downloaded badge, a ring of the progress (none: not known yet), a retry button with the
// failure's message, or the download button.
struct TrackDownloadLook {
    enum class Shown { downloaded, progress, retry, download };
    Shown shown = Shown::download;
    // Empty while in progress.
    QString toolTip;
    std::optional<double> progress;
    bool operator==(const TrackDownloadLook &) const = default;

    // Whether pressing it downloads the track.
    bool downloads() const { return shown == Shown::retry || shown == Shown::download; }
};
TrackDownloadLook trackDownloadLook(const std::optional<DownloadedTrack> &record, const AppLocalizations &l10n);

// One downloaded track: cover, title, a status line, the status indicator and a delete button.
// Tapping plays it, only once it is done.
class DownloadTile : public BrowseRow {
    Q_OBJECT
public:
    DownloadTile(const DownloadedTrack &record, const AppLocalizations &l10n, CoverImageLoader *covers,
                 QWidget *parent = nullptr);

    // Shows another state of the same track.
    void setRecord(const DownloadedTrack &record);
    const DownloadedTrack &record() const { return m_record; }

    QToolButton *deleteButton() const { return m_delete; }
    // The retry button while failed, else null.
    QToolButton *retryButton() const;
    // The ring while queued or downloading, else null.
    ProgressRing *ring() const;

Q_SIGNALS:
    void playRequested();
    void retryRequested();
    void deleteRequested();

private:
    void showRecord();

    DownloadedTrack m_record;
    AppLocalizations m_l10n;
    QWidget *m_indicator;
    QStackedLayout *m_indicators;
    DownloadedBadge *m_badge;
    QToolButton *m_retry;
    ProgressRing *m_ring;
    QToolButton *m_delete;
};

// One group of downloads: cover, label, "<n> tracks" and a chevron.
class DownloadGroupTile : public BrowseRow {
    Q_OBJECT
public:
    DownloadGroupTile(const DownloadGroup &group, const AppLocalizations &l10n, CoverImageLoader *covers,
                      QWidget *parent = nullptr);
};

// A hub row: icon, label, the count (when given) as plain digits, and a chevron.
class DownloadsCategoryRow : public QFrame {
    Q_OBJECT
public:
    DownloadsCategoryRow(BrowseGlyph icon, const QString &label, std::optional<int> count, QWidget *parent = nullptr);

    void setCount(std::optional<int> count);
    std::optional<int> count() const { return m_count; }
    QString label() const;

Q_SIGNALS:
    void tapped();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QLabel *m_label;
    QLabel *m_countLabel;
    std::optional<int> m_count;
};

// The download control of a playlist: a badge when every track is done, a ring of the done share
// while any is in progress, else a button that downloads what is missing or failed.
class PlaylistDownloadButton : public QWidget {
    Q_OBJECT
public:
    enum class Shown { downloaded, progress, button };

    PlaylistDownloadButton(QList<PlayerTrack> tracks, DownloadsController &controller, const AppLocalizations &l10n,
                           QWidget *parent = nullptr);

    Shown shown() const { return m_shown; }
    QToolButton *button() const { return m_button; }
    ProgressRing *ring() const { return m_ring; }
    // The tooltip of what is shown.
    QString currentToolTip() const;

private:
    void refresh();

    QList<PlayerTrack> m_tracks;
    DownloadsController &m_controller;
    AppLocalizations m_l10n;
    QStackedLayout *m_stack;
    DownloadedBadge *m_badge;
    ProgressRing *m_ring;
    QToolButton *m_button;
    Shown m_shown = Shown::button;
    bool m_warning = false;
};

// The download control of one track row.
class TrackDownloadButton : public QWidget {
    Q_OBJECT
public:
    using Shown = TrackDownloadLook::Shown;

    TrackDownloadButton(PlayerTrack track, DownloadsController &controller, const AppLocalizations &l10n,
                        QWidget *parent = nullptr);

    Shown shown() const { return m_look->shown; }
    QToolButton *button() const { return m_button; }
    ProgressRing *ring() const { return m_ring; }
    QString currentToolTip() const { return m_look->toolTip; }

private:
    void refresh();

    PlayerTrack m_track;
    DownloadsController &m_controller;
    AppLocalizations m_l10n;
    QStackedLayout *m_stack;
    DownloadedBadge *m_badge;
    ProgressRing *m_ring;
    QToolButton *m_button;
    std::optional<TrackDownloadLook> m_look;
};

// The download controls of a long list of track rows that are painted rather than built from
// widgets: the look of any track in constant time, from a table of the downloads list that is
// rebuilt once per change of the list. Borrows the controller, which outlives it.
class TrackDownloadStates : public QObject {
    Q_OBJECT
public:
    TrackDownloadStates(DownloadsController &controller, const AppLocalizations &l10n, QObject *parent = nullptr);

    TrackDownloadLook lookOf(const QString &trackId) const;
    // Downloads the track (again); its own failure shows in its record.
    void download(const PlayerTrack &track);

Q_SIGNALS:
    // The downloads list changed: looks may differ.
    void changed();

private:
    void rebuild();

    DownloadsController &m_controller;
    AppLocalizations m_l10n;
    QHash<QString, DownloadedTrack> m_records;
};

} // namespace qavi
