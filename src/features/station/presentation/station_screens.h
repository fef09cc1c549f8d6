#pragma once

#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "core/logging/app_logger.h"
#include "features/station/domain/station_playback_state.h"
#include "features/station/domain/station_repository.h"
#include "l10n/app_localizations.h"

#include <QFrame>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QPushButton;
class QScrollArea;

namespace qavi {

class CoverArt;
class CoverImageLoader;
class LocaleController;
class StationsList;
class SupportLocalActionRunner;

// What the station screens use of the device, all borrowed: each outlives the screens.
struct StationScreenServices {
    LocaleController *locale = nullptr;
    StationsList *stations = nullptr;
    // The station controller's published state.
    const ValueNotifier<StationPlaybackState> *playback = nullptr;
    // The gate every local playback action passes.
    SupportLocalActionRunner *gate = nullptr;
    // Starts or restarts a station (the station controller's play); called inside the gate.
    std::function<Task<>(QString stationId)> play;
    CoverImageLoader *covers = nullptr;
    std::optional<ScopedAppLogger> logger;
    // The text scale of the interface (1.0: the designed sizes).
    double textScale = 1.0;
};

// Whether `stationId` is the one the station state holds, and not stopped.
bool isCurrentStation(const StationPlaybackState &state, const QString &stationId);

// The gold "Now playing" pill on a current station's artwork.
class StationNowPlayingBadge : public QLabel {
    Q_OBJECT
public:
    StationNowPlayingBadge(const AppLocalizations &l10n, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A station's square artwork: the cover image over the station's own gradient, a radio icon when
// there is no image address, a soft shadow, and the badge while the station is current.
class StationCardArtwork : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 168;

    StationCardArtwork(const StationSummary &station, CoverImageLoader *covers, const AppLocalizations &l10n,
                       QWidget *parent = nullptr);
    void setCurrent(bool current);
    bool showsRadioIcon() const { return m_radioIcon; }
    StationNowPlayingBadge *badge() const { return m_badge; }
    CoverArt *cover() const { return m_cover; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    CoverArt *m_cover;
    bool m_radioIcon;
    StationNowPlayingBadge *m_badge;
};

// One station of the shelf, 168 wide: artwork, name (two lines at most, gold while current) and
// description (one line). A tap starts the station through the local action gate; when the start
// fails and the card is still shown, the unavailable notice appears.
class StationCard : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double pressScale READ pressScale WRITE setPressScale)
public:
    static constexpr int kWidth = 168;
    static constexpr double kPressedScale = 0.96;
    static constexpr int kPressMs = 120;

    // The card's height for a text scale: two lines of name and one of description always fit.
    static int heightFor(double textScale);

    StationCard(StationSummary station, const StationScreenServices &services, const AppLocalizations &l10n,
                QWidget *parent = nullptr);

    const StationSummary &station() const { return m_station; }
    bool isCurrent() const { return m_current; }
    // The name and the description as drawn (elided).
    QString shownName() const;
    QString shownDescription() const;
    StationCardArtwork *artwork() const { return m_artwork; }
    double pressScale() const { return m_scale; }
    void setPressScale(double scale);

    // Starts the station as a tap does; completes when the attempt has ended.
    Task<> play();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void syncCurrent();
    void animatePress(bool pressed);
    void placeArtwork();
    QFont nameFont() const;
    QFont descriptionFont() const;

    StationSummary m_station;
    const StationScreenServices &m_services;
    AppLocalizations m_l10n;
    StationCardArtwork *m_artwork;
    bool m_current = false;
    bool m_pressed = false;
    double m_scale = 1.0;
    QVariantAnimation m_press;
};

// The loading placeholder of a card: a rounded block and two faint bars.
class StationSkeletonCard : public QWidget {
    Q_OBJECT
public:
    explicit StationSkeletonCard(double textScale, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The "Radio" shelf of the Explore screen, by the state of the station list: three placeholders
// while it loads, a card per station once loaded, nothing when empty or failed (a failure is
// logged once).
class StationRadioSection : public QWidget {
    Q_OBJECT
public:
    enum class Shown { loading, hidden, stations };

    explicit StationRadioSection(StationScreenServices services, QWidget *parent = nullptr);

    Shown shown() const { return m_shown; }
    QList<StationCard *> cards() const { return m_cards; }
    int skeletonCount() const;
    QScrollArea *row() const { return m_scroll; }
    QLabel *titleLabel() const { return m_title; }

private:
    void sync();

    StationScreenServices m_services;
    AppLocalizations m_l10n{AppLanguage::en};
    Shown m_shown = Shown::loading;
    bool m_failureLogged = false;
    QLabel *m_title;
    QScrollArea *m_scroll;
    QWidget *m_strip = nullptr;
    QList<StationCard *> m_cards;
};

// The strip the app shell shows while the station state has a stop reason.
class StationStoppedBanner : public QFrame {
    Q_OBJECT
public:
    StationStoppedBanner(const AppLocalizations &l10n, std::function<void()> onClose, QWidget *parent = nullptr);
    QPushButton *closeButton() const { return m_close; }
    QString text() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_text;
    QPushButton *m_close;
};

// "This station is not available right now" at the bottom of the window of `anchor`; nothing
// when there is no anchor.
void showStationUnavailableSnackBar(QWidget *anchor, const AppLocalizations &l10n);

} // namespace qavi
