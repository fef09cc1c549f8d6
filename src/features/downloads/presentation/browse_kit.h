#pragma once

#include "core/theme/cover_gradient.h"

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QString>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QPainter;

namespace qavi {

class CoverArt;
class CoverImageLoader;

// The look shared by the browsing lists (library, downloads, search, album and artist pages);
// colours come from the theme by role. Widgets pick their part through the "role" property.
QString browseStyleSheet();

// The icons of the browsing lists, drawn as vector shapes on a 24-unit box.
enum class BrowseGlyph { back, chevron, playlist, album, person, note, downloaded, download, retry, trash, play,
                         shuffle, search, refresh, remove };
QIcon browseIcon(BrowseGlyph glyph, const QColor &color, int size = 24);

// A plain-text label with a role of the style sheet ("screenTitle", "sectionTitle", "rowTitle",
// "rowSubtitle", "rowWarning", "muted", "count", "heroTitle", "heroSubtitle", "index", "duration").
QLabel *makeBrowseLabel(const QString &role, const QString &text, QWidget *parent);

// A flat round icon button with a tooltip.
QToolButton *makeIconButton(BrowseGlyph glyph, const QColor &color, const QString &tooltip, QWidget *parent,
                            int size = 36);

// The drawings of ProgressRing and DownloadedBadge, for views that paint rows instead of holding a
// widget per row. `angle` is where a ring of unknown progress has turned to (degrees).
void paintProgressRing(QPainter &painter, const QRectF &bounds, std::optional<double> progress, int angle);
void paintDownloadedBadge(QPainter &painter, const QRectF &bounds);

// A circle that shows progress: an arc of `progress` (0..1), or, without one, a turning arc while
// the amount is not known. It turns only while shown.
class ProgressRing : public QWidget {
    Q_OBJECT
public:
    explicit ProgressRing(int side, QWidget *parent = nullptr);

    void setProgress(std::optional<double> progress);
    std::optional<double> progress() const { return m_progress; }
    bool isIndeterminate() const { return !m_progress; }

    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateTimer();

    int m_side;
    std::optional<double> m_progress;
    QTimer m_turn;
    int m_angle = 0;
};

// A filled circle with a check mark two thirds of its size: the mark of a finished download.
class DownloadedBadge : public QWidget {
    Q_OBJECT
public:
    explicit DownloadedBadge(int side, QWidget *parent = nullptr);
    int side() const { return m_side; }
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_side;
};

// A centred busy ring for a list or page that is loading.
QWidget *makeLoadingPanel(QWidget *parent);

// One row of a browsing list: a leading widget (cover art, a position), a title and an optional
// subtitle, each on one line, and trailing widgets. Clicking it (or Enter while it has focus)
// emits activated() when it is tappable.
class BrowseRow : public QFrame {
    Q_OBJECT
public:
    explicit BrowseRow(QWidget *parent = nullptr);

    void setLeading(QWidget *leading);
    void setTitle(const QString &title);
    void setSubtitle(const QString &subtitle, bool warning = false);
    void addTrailing(QWidget *widget);
    void setTappable(bool tappable);

    bool isTappable() const { return m_tappable; }
    QString title() const;
    QString subtitle() const;
    bool subtitleIsWarning() const { return m_warning; }

Q_SIGNALS:
    void activated();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    QHBoxLayout *m_layout;
    QWidget *m_leadingSlot;
    QLabel *m_title;
    QLabel *m_subtitle;
    QString m_fullTitle;
    QString m_fullSubtitle;
    bool m_warning = false;
    bool m_tappable = true;
    int m_trailingAt;
};

// Cover art of a fixed side and corner radius (a circle when `circle`) over `gradient`.
CoverArt *makeCover(CoverImageLoader *covers, int side, qreal radius, CoverGradient gradient,
                    const std::optional<QString> &imageUrl, QWidget *parent);

// A header row: a back button with its tooltip and a title. The title is plain text.
class SectionHeader : public QWidget {
    Q_OBJECT
public:
    SectionHeader(const QString &title, const QString &backTooltip, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const;
    QToolButton *backButton() const { return m_back; }
    // Adds a widget at the end of the row (a refresh button).
    void addTrailing(QWidget *widget);

Q_SIGNALS:
    void back();

private:
    QToolButton *m_back;
    QLabel *m_title;
    QHBoxLayout *m_layout;
};

// Watches the desktop's back gestures (the mouse's back button, Alt+Left, the Back key) inside
// `scope` and gives them to `handler` first: when it returns true the gesture is used up there and
// goes no further. Installed on the application; gone with `scope`.
void interceptSystemBack(QWidget *scope, std::function<bool()> handler);

} // namespace qavi
