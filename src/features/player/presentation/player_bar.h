#pragma once

#include "features/player/presentation/player_screen.h"

#include <QFrame>
#include <QWidget>

#include <functional>

class QLabel;
class QSlider;

namespace qavi {

class CoverArt;
class Equalizer;
class GlyphButton;
class PlaybackIntentButton;
class SeekBar;

// The mute button and, where there is room, a volume slider. Each movement of the slider sets
// the level without storing it; letting go stores it.
class VolumeControl : public QWidget {
    Q_OBJECT
public:
    VolumeControl(PlayerUiModel &model, const AppLocalizations &l10n, QWidget *parent = nullptr);

    void setLocalizations(const AppLocalizations &l10n);
    GlyphButton *muteButton() const { return m_mute; }
    QSlider *slider() const { return m_slider; }

    QSize sizeHint() const override { return {36 + 6 + 96, 36}; }
    QSize minimumSizeHint() const override { return {0, 36}; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void sync();
    void place();

    PlayerUiModel &m_model;
    AppLocalizations m_l10n;
    GlyphButton *m_mute;
    QSlider *m_slider;
    bool m_dragging = false;
};

// The band along the bottom of the wide layout: what plays (tap opens the player), the compact
// transport with times, and volume, queue and open-player buttons. Before anything is settled it
// is the idle bar, with a retry after a failed first load.
class PlayerBar : public QFrame {
    Q_OBJECT
public:
    PlayerBar(PlayerScreenServices services, std::function<void()> openPlayer, std::function<void()> toggleQueue,
              QWidget *parent = nullptr);

    bool isIdle() const { return m_idle; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *subtitleLabel() const { return m_subtitle; }
    PlaybackIntentButton *playButton() const { return m_play; }
    GlyphButton *previousButton() const { return m_previous; }
    GlyphButton *nextButton() const { return m_next; }
    GlyphButton *queueButton() const { return m_queue; }
    GlyphButton *retryButton() const { return m_retry; }
    GlyphButton *openButton() const { return m_open; }
    SeekBar *seekBar() const { return m_seek; }
    QWidget *timeRow() const { return m_timeRow; }
    VolumeControl *volumeControl() const { return m_volume; }

    QSize sizeHint() const override { return {900, 84}; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void sync();
    void syncTexts();

    PlayerScreenServices m_services;
    std::function<void()> m_openPlayer;
    std::function<void()> m_toggleQueue;
    AppLocalizations m_l10n;
    bool m_idle = true;
    QWidget *m_label;
    CoverArt *m_cover;
    QLabel *m_title;
    QLabel *m_subtitle;
    GlyphButton *m_previous;
    PlaybackIntentButton *m_play;
    GlyphButton *m_next;
    QWidget *m_timeRow;
    QLabel *m_position;
    SeekBar *m_seek;
    QLabel *m_duration;
    QWidget *m_right;
    VolumeControl *m_volume;
    GlyphButton *m_retry;
    GlyphButton *m_queue;
    GlyphButton *m_open;
};

// The floating card of the narrow layout: cover, title over playlist, equaliser and play/pause;
// a tap elsewhere opens the player. Takes no space while nothing is settled.
class MiniPlayer : public QFrame {
    Q_OBJECT
public:
    MiniPlayer(PlayerScreenServices services, std::function<void()> open, QWidget *parent = nullptr);

    PlaybackIntentButton *playButton() const { return m_play; }
    QLabel *titleLabel() const { return m_title; }
    Equalizer *equalizer() const { return m_equalizer; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void sync();

    PlayerScreenServices m_services;
    std::function<void()> m_open;
    AppLocalizations m_l10n;
    CoverArt *m_cover;
    QLabel *m_title;
    QLabel *m_subtitle;
    Equalizer *m_equalizer;
    PlaybackIntentButton *m_play;
};

} // namespace qavi
