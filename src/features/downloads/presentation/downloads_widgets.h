#pragma once

#include "features/downloads/data/downloads_controller.h"
#include "features/downloads/domain/downloads_library.h"
#include "features/downloads/presentation/browse_kit.h"
#include "l10n/app_localizations.h"

#include <QFrame>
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
    enum class Shown { downloaded, progress, retry, download };

    TrackDownloadButton(PlayerTrack track, DownloadsController &controller, const AppLocalizations &l10n,
                        QWidget *parent = nullptr);

    Shown shown() const { return m_shown; }
    QToolButton *button() const { return m_button; }
    ProgressRing *ring() const { return m_ring; }
    QString currentToolTip() const;

private:
    void refresh();

    PlayerTrack m_track;
    DownloadsController &m_controller;
    AppLocalizations m_l10n;
    QStackedLayout *m_stack;
    DownloadedBadge *m_badge;
    ProgressRing *m_ring;
    QToolButton *m_button;
    Shown m_shown = Shown::download;
};

} // namespace qavi
