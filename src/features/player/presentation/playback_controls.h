#pragma once

#include "features/player/domain/effective_queue_projection.h"
#include "features/player/domain/engine_records.h"
#include "features/player/presentation/player_glyphs.h"
#include "features/player/presentation/player_ui_rules.h"

#include <QAbstractButton>
#include <QToolButton>
#include <QVariantAnimation>

#include <functional>

namespace qavi {

class AppLocalizations;
class PlayerUiModel;

// The round play/pause control: an accent circle with the pause icon while playing, else the
// play icon, and a spinning ring over it while loading or buffering (it still takes taps).
class PlaybackIntentButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Texts {
        QString play, pause, loading, buffering;
    };
    static Texts textsFor(const AppLocalizations &l10n);

    PlaybackIntentButton(int diameter, int iconSize, bool emphasised, QWidget *parent = nullptr);

    void setState(PlaybackIntent intent, PlaybackProcessingState processing);
    void setTexts(Texts texts);
    void setDiameter(int diameter);

    PlaybackIntent intent() const { return m_intent; }
    bool showsRing() const;
    // The label that assistive technology reads: the pause label while playing, else play.
    QString label() const;
    // Loading or buffering label while either, else empty.
    QString stateValue() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    void syncSpinner();
    void syncAccessibility();

    int m_diameter;
    int m_iconSize;
    bool m_emphasised;
    PlaybackIntent m_intent = PlaybackIntent::paused;
    PlaybackProcessingState m_processing = PlaybackProcessingState::idle;
    Texts m_texts;
    bool m_keyboardFocus = false;
    QVariantAnimation m_spin;
};

// A flat round icon button of the player (transport, mode and header buttons).
class GlyphButton : public QToolButton {
    Q_OBJECT
public:
    GlyphButton(PlayerGlyph glyph, int extent, int iconSize, QWidget *parent = nullptr);
    void setGlyph(PlayerGlyph glyph, const QColor &color);
    // An active mode button: accent icon on a faint accent background.
    void setActive(bool active);
    void setRound(bool round, const QColor &background);
    void setExtent(int extent, int iconSize);
    PlayerGlyph glyph() const { return m_glyph; }
    bool isActive() const { return m_active; }

private:
    void restyle();

    PlayerGlyph m_glyph;
    QColor m_color;
    bool m_active = false;
    bool m_round = false;
    QColor m_background;
};

// Shuffle, previous, play/pause, next and loop, sized for the width they get.
class PlaybackControls : public QWidget {
    Q_OBJECT
public:
    PlaybackControls(PlayerUiModel &model, const AppLocalizations &l10n, QWidget *parent = nullptr);

    void setLive(bool live);
    void setLocalizations(const AppLocalizations &l10n);
    const PlaybackControlsMetrics &metrics() const { return m_metrics; }
    double scale() const { return m_scale; }

    GlyphButton *shuffleButton() const { return m_shuffle; }
    GlyphButton *loopButton() const { return m_loop; }
    GlyphButton *previousButton() const { return m_previous; }
    GlyphButton *nextButton() const { return m_next; }
    PlaybackIntentButton *playButton() const { return m_play; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 56}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void sync();
    void place();

    PlayerUiModel &m_model;
    bool m_live = false;
    QString m_loopAllText, m_loopOffText;
    PlaybackControlsMetrics m_metrics;
    double m_scale = 1;
    GlyphButton *m_shuffle;
    GlyphButton *m_previous;
    PlaybackIntentButton *m_play;
    GlyphButton *m_next;
    GlyphButton *m_loop;
};

} // namespace qavi
