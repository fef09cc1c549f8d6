#pragma once

#include "l10n/app_localizations.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;
class QStackedWidget;

namespace qavi {

class AudioOutputPlatform;
class CoverArt;
class CoverImageLoader;
class Equalizer;
class GlyphButton;
class LocaleController;
class ModalOverlay;
class PlaybackControls;
class PlayerUiModel;
class SeekBar;

// What the player's screens use of the device, all borrowed: each outlives the screens.
struct PlayerScreenServices {
    PlayerUiModel &model;
    LocaleController &locale;
    CoverImageLoader *covers = nullptr;
    // The system's output picker; none: the picker is reported as not available.
    AudioOutputPlatform *output = nullptr;
};

// The large view of what is playing: cover, title and artist, seek bar with times, the transport
// controls, where the music plays from and on which device. Loading shows a spinner; a failed
// first load only a message (the player bar offers the retry).
class PlayerScreen : public QWidget {
    Q_OBJECT
public:
    // `collapse` closes the player; `openPlayingFrom` shows a channel in the branch beneath it.
    PlayerScreen(PlayerScreenServices services, std::function<void()> collapse,
                 std::function<void(const QString &channelId)> openPlayingFrom, QWidget *parent = nullptr);

    enum class Shown { loading, failed, body };
    Shown shown() const;

    // Parts, for tests and screenshots.
    SeekBar *seekBar() const { return m_seek; }
    PlaybackControls *controls() const { return m_controls; }
    QLabel *positionLabel() const { return m_position; }
    QLabel *durationLabel() const { return m_duration; }
    QWidget *playlistLink() const { return m_link; }
    QWidget *offlineBadge() const { return m_badge; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *deviceLabel() const { return m_device; }
    QLabel *failureLabel() const { return m_failure; }
    GlyphButton *queueButton() const { return m_queueButton; }
    GlyphButton *outputButton() const { return m_outputButton; }
    GlyphButton *collapseButton() const { return m_collapseButton; }
    bool linkNavigates() const;
    ModalOverlay *openQueue();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildBody();
    void sync();
    void syncTexts();
    void showOutputPicker();
    void fitArtwork();

    PlayerScreenServices m_services;
    std::function<void()> m_collapse;
    std::function<void(const QString &)> m_openPlayingFrom;
    AppLocalizations m_l10n;
    QStackedWidget *m_pages;
    QWidget *m_loading;
    QLabel *m_failure;
    QScrollArea *m_scroll;
    QWidget *m_body;
    GlyphButton *m_collapseButton;
    GlyphButton *m_outputButton;
    GlyphButton *m_queueButton;
    CoverArt *m_art;
    QWidget *m_badge;
    QLabel *m_title;
    QLabel *m_artist;
    Equalizer *m_equalizer;
    QWidget *m_seekBlock;
    SeekBar *m_seek;
    QLabel *m_position;
    QLabel *m_duration;
    PlaybackControls *m_controls;
    QWidget *m_link;
    QLabel *m_linkCaption;
    QLabel *m_linkName;
    QLabel *m_linkChevron;
    QLabel *m_device;
};

} // namespace qavi
