#pragma once

#include "core/theme/breakpoints.h"

#include <QColor>
#include <QIcon>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace qavi {

// The look of the browsing screens (explore, keyword pages, playlist detail); colours come from
// the theme by role. Widgets pick their part through the "role" property.
QString exploreStyleSheet();

// A plain-text label with a role of the style sheet ("screenTitle", "greeting", "subtitle",
// "sectionTitle", "sectionSubtitle", "eyebrow", "heroTitle", "body", "muted", "cardTitle",
// "cardMeta", "accent", "link", "tileLabel", "badge").
QLabel *makeExploreLabel(const QString &role, const QString &text, QWidget *parent, bool wrap = false);

// A tooltip that shows `text` as it is, even when it looks like markup (tooltips guess rich text).
QString plainTooltip(const QString &text);

// Icons the browsing screens draw themselves.
enum class ExploreGlyph { bookmark, bookmarkFilled, calendar, search, moreVertical, play, shuffle, arrowBack };
QIcon exploreIcon(ExploreGlyph glyph, const QColor &color, int size = 20);

// A button of the style sheet: "primary" (filled gold), "outlined", "ghost" (icon only), "text".
QPushButton *makeExploreButton(const QString &role, const QString &text, QWidget *parent);

// A placeholder box in a faint fill, `width` wide (full width when none).
class ExploreSkeletonBox : public QWidget {
    Q_OBJECT
public:
    ExploreSkeletonBox(std::optional<int> width, int height, int radius, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_radius;
};

// "Couldn't load this section" with a Retry button that runs `retry`.
class ExploreInlineError : public QWidget {
    Q_OBJECT
public:
    ExploreInlineError(const QString &message, const QString &retryLabel, std::function<void()> retry,
                       QWidget *parent = nullptr);
    QPushButton *retryButton() const { return m_retry; }

private:
    QPushButton *m_retry;
};

// A small pill with text in the accent colour ("NEW").
class BadgePill : public QWidget {
    Q_OBJECT
public:
    BadgePill(const QString &text, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
};

// A centred, indeterminate progress ring that only turns while shown.
class ExploreSpinner : public QWidget {
    Q_OBJECT
public:
    explicit ExploreSpinner(int diameter = 28, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_diameter, m_diameter}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_diameter;
    int m_angle = 0;
    int m_timer = 0;
};

// A scroll area's content kept within the content width of the window's breakpoint, centred; as
// tall as its child needs at that width.
class BoundedContent : public QWidget {
    Q_OBJECT
public:
    explicit BoundedContent(QWidget *child, QWidget *parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QRect childRect(int width) const;

    QWidget *m_child;
};

// Holds what `build` makes for the window's breakpoint, and builds it again when the breakpoint
// changes.
class BreakpointHost : public QWidget {
    Q_OBJECT
public:
    using Builder = std::function<QWidget *(QWidget *parent, Breakpoint breakpoint)>;
    BreakpointHost(Builder build, QWidget *parent = nullptr);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();

    Builder m_build;
    QWidget *m_content = nullptr;
    std::optional<Breakpoint> m_breakpoint;
};

} // namespace qavi
