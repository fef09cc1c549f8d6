#pragma once

#include "core/async/value_notifier.h"
#include "features/player/domain/player_track.h"

#include <QFrame>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qavi {

class AppLocalizations;
class CoverImageLoader;
class Equalizer;
class ModalOverlay;
class PlayerUiModel;

// One track of the queue, 58 px high: the 1-based position (an equaliser for the current
// track), the cover, title and artist; the current track is tinted.
class QueueTile : public QFrame {
    Q_OBJECT
public:
    QueueTile(int index, const PlayerTrack &track, bool current, bool audible, CoverImageLoader *covers,
              QWidget *parent = nullptr);

    const QString &trackId() const { return m_trackId; }
    bool isCurrent() const { return m_current; }
    // The position number shown, or empty for the current track.
    QString leadingText() const;

Q_SIGNALS:
    void tapped(const QString &trackId);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString m_trackId;
    bool m_current;
    QLabel *m_number = nullptr;
};

// The queue's tiles in play order, 6 px apart, rebuilt when the queue or audibility changes.
class QueueList : public QWidget {
    Q_OBJECT
public:
    QueueList(PlayerUiModel &model, CoverImageLoader *covers, QWidget *parent = nullptr);
    QList<QueueTile *> tiles() const;
    int contentHeight() const;

Q_SIGNALS:
    void trackTapped(const QString &trackId);

private:
    void rebuild();

    PlayerUiModel &m_model;
    CoverImageLoader *m_covers;
    QVBoxLayout *m_layout;
    QString m_shownKey;
};

// The queue as a dialog (window at least 600 px wide) or a bottom sheet: a grab handle, the
// title and the list; a tap jumps to the track and closes it at once.
class QueueSheet : public QWidget {
    Q_OBJECT
public:
    QueueSheet(PlayerUiModel &model, const AppLocalizations &l10n, CoverImageLoader *covers, QWidget *parent = nullptr);
    QueueList *list() const { return m_list; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void done();

private:
    QueueList *m_list;
};

// Opens the queue over the window of `anchor`; returns the overlay (it deletes itself on close).
ModalOverlay *showNowPlayingQueue(QWidget *anchor, PlayerUiModel &model, const AppLocalizations &l10n,
                                  CoverImageLoader *covers);

// Whether the wide shell shows the queue side panel: false at first, flipped by the shell's toggle
// (the bar's "More" button); lasts as long as the app.
class QueueSidebarOpenState : public ValueNotifier<bool> {
public:
    explicit QueueSidebarOpenState(QObject *parent = nullptr) : ValueNotifier<bool>(false, parent) {}
    void toggle() { set(!value()); }
};

// The queue beside the wide shell's content: title, close button and the list filling the rest.
class QueueSidebarPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 340;

    QueueSidebarPanel(PlayerUiModel &model, const AppLocalizations &l10n, CoverImageLoader *covers,
                      std::function<void()> close, QWidget *parent = nullptr);
    QueueList *list() const { return m_list; }

private:
    QueueList *m_list;
};

} // namespace qavi
