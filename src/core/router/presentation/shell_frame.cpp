/*
 * Builds the window frame around one page stack per branch and paints its navigation by hand: a
 * rail for wide windows, a tab bar for narrow ones. A click on a destination leaves as a signal,
 * and the branch changes only when setCurrentBranch() is called. Breakpoint changes, branch
 * changes and the player and queue setters end in syncSlots(), which works out visibility and
 * checked buttons from the stored breakpoint, the current stack and the filled slots. The mini
 * player floats outside the layouts, so its position is calculated separately. Widgets given to a
 * slot belong to the frame until they are replaced.
 */
#include "core/router/presentation/shell_frame.h"

#include "core/theme/app_theme.h"

#include <QEnterEvent>
#include <QFocusEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace qavi {

namespace {

// The dark fill that cuts details out of a filled icon.
const QColor kCutOut{0x14, 0x16, 0x1C};

// A 1 px line between the rail, the content and the queue panel.
class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent) { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), AppTheme::kBorderDim);
    }
};

// The rail: a slightly raised surface.
class RailSurface : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QColor fill = AppTheme::kSurface;
        fill.setAlphaF(0.72);
        painter.fillRect(rect(), fill);
    }
};

// The bar under the branches of a narrow window.
class TabSurface : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QColor fill = AppTheme::kSurface;
        fill.setAlphaF(0.92);
        painter.fillRect(rect(), fill);
        painter.setPen(AppTheme::kBorderDim);
        painter.drawLine(rect().topLeft(), rect().topRight());
    }
};

// The brand at the head of the rail: "QAVI" over "BGM" when the rail shows icons only, on one
// line when it is extended.
class RailWordmark : public QWidget {
public:
    explicit RailWordmark(QWidget *parent) : QWidget(parent)
    {
        // The words are only painted, so assistive technology can read them from nowhere but this
        // name.
        setAccessibleName(QStringLiteral("Qavi BGM"));
        setExtended(true);
    }

    void setExtended(bool extended)
    {
        m_extended = extended;
        // The fixed height makes the rail layout move the buttons below; update() is still needed
        // because the other form is drawn differently.
        setFixedHeight(extended ? 120 : 56);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setRenderHint(QPainter::Antialiasing);
        const QString brand = QStringLiteral("QAVI");
        const QString product = QStringLiteral("BGM");
        if (m_extended) {
            QFont font = AppTheme::font(30, 800);
            // Set before the metrics are built from this font, so the advance measured for the
            // brand includes the wider spacing.
            font.setLetterSpacing(QFont::PercentageSpacing, 104);
            painter.setFont(font);
            const QFontMetricsF metrics(font);
            const qreal x = 24;
            // Half the capital height below the middle centres the capitals themselves, not the
            // font's full line box.
            const qreal baseline = height() / 2.0 + metrics.capHeight() / 2.0;
            painter.setPen(AppTheme::kPrimary);
            painter.drawText(QPointF(x, baseline), brand);
            painter.setPen(AppTheme::kText);
            painter.drawText(QPointF(x + metrics.horizontalAdvance(brand + u' '), baseline), product);
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppTheme::kPrimary);
            painter.drawRoundedRect(QRectF(x, baseline + 12, 28, 3), 1.5, 1.5);
        } else {
            QFont font = AppTheme::font(17, 800);
            painter.setFont(font);
            const QFontMetricsF metrics(font);
            // Despite its name this is the baseline of the first line. The block of two capital
            // heights and a 6 px gap is centred: with a capital height of 12 in 56 px, (56 - 24 -
            // 6) / 2 + 12 gives 25.
            const qreal top = (height() - 2 * metrics.capHeight() - 6) / 2.0 + metrics.capHeight();
            painter.setPen(AppTheme::kPrimary);
            painter.drawText(QPointF((width() - metrics.horizontalAdvance(brand)) / 2.0, top), brand);
            painter.setFont(AppTheme::font(12, 700));
            const QFontMetricsF small(painter.font());
            painter.setPen(AppTheme::kTextLight);
            painter.drawText(QPointF((width() - small.horizontalAdvance(product)) / 2.0,
                                     top + 6 + small.capHeight()),
                             product);
        }
    }

private:
    bool m_extended = true;
};

// Walks once around the centre with four points per tooth, switching between two radii, which
// gives teeth with sloped sides. For 8 teeth that is 32 points, 11.25 degrees apart. The walk
// starts straight up, because -M_PI / 2 is the top when y grows downwards.
QPainterPath gearPath(const QPointF &c, qreal outer, qreal inner, int teeth)
{
    QPainterPath path;
    const int points = teeth * 4;
    for (int i = 0; i < points; ++i) {
        const qreal angle = (i / qreal(points)) * 2 * M_PI - M_PI / 2;
        // Points 1 and 2 of each group of four form the tooth's tip, points 0 and 3 lie in the
        // gaps; the first point is therefore in a gap, at (12, 4.4) for the settings icon.
        const bool high = (i % 4) == 1 || (i % 4) == 2;
        const qreal r = high ? outer : inner;
        const QPointF p(c.x() + r * std::cos(angle), c.y() + r * std::sin(angle));
        if (i == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

} // namespace

void paintDestinationIcon(QPainter &painter, const QRectF &box, ShellDestination destination, bool filled,
                          const QColor &color)
{
    // The transform, pen, brush and hints set below must not leak into the caller, which goes on
    // to draw labels with the same painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    // All shapes below use a 24 by 24 grid. Pen widths scale along with them: in the 22 px box of
    // a tab, a stroke of 1.9 becomes about 1.74 px.
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    QPen pen(color, 1.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    const QPointF c(12, 12);
    switch (destination) {
    case ShellDestination::explore: {
        // A compass: a circle with its needle.
        QPolygonF needle;
        needle << QPointF(15.8, 8.2) << QPointF(13.4, 13.4) << QPointF(8.2, 15.8) << QPointF(10.6, 10.6);
        if (filled) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(c, 10, 10);
            painter.setBrush(kCutOut);
            painter.drawPolygon(needle);
            painter.setBrush(color);
            painter.drawEllipse(c, 1.2, 1.2);
        } else {
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            // Radius 9 plus half of the 1.9 stroke reaches 9.95, so the outlined disc looks as
            // large as the filled one of radius 10.
            painter.drawEllipse(c, 9, 9);
            painter.setBrush(color);
            painter.setPen(Qt::NoPen);
            painter.drawPolygon(needle);
            painter.setBrush(kCutOut);
            painter.drawEllipse(c, 1.1, 1.1);
        }
        break;
    }
    case ShellDestination::schedule: {
        // A clock at ten past.
        if (filled) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(c, 10, 10);
            // On the filled disc the hands must contrast with it; in the outlined case the pen
            // keeps the icon's colour.
            pen.setColor(kCutOut);
        } else {
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(c, 9, 9);
        }
        pen.setWidthF(2);
        painter.setPen(pen);
        painter.drawLine(c, QPointF(12, 6.5));
        painter.drawLine(c, QPointF(15.8, 14.2));
        break;
    }
    case ShellDestination::library: {
        // Stacked records with a note.
        const QRectF front(7, 3, 14, 14);
        if (filled) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawRoundedRect(front, 2.2, 2.2);
        } else {
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(front, 2.2, 2.2);
        }
        // The record behind is visible only as this stroked corner at the left and bottom, in both
        // variants, so it keeps the icon's colour even when the front one is filled.
        QPen back(color, 1.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(back);
        painter.setBrush(Qt::NoBrush);
        QPainterPath corner;
        corner.moveTo(3, 7);
        corner.lineTo(3, 19);
        corner.quadTo(3, 21, 5, 21);
        corner.lineTo(17, 21);
        painter.drawPath(corner);
        // The note lies on the front record: cut out of it when filled, drawn in the icon's colour
        // when only the outline is there.
        const QColor noteColor = filled ? kCutOut : color;
        painter.setPen(QPen(noteColor, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawLine(QPointF(15.5, 6.5), QPointF(15.5, 12.6));
        painter.drawLine(QPointF(15.5, 6.5), QPointF(18, 7.5));
        painter.setPen(Qt::NoPen);
        painter.setBrush(noteColor);
        painter.drawEllipse(QPointF(13.9, 12.8), 1.9, 1.6);
        break;
    }
    case ShellDestination::settings: {
        // A gear.
        const QPainterPath gear = gearPath(c, 10.2, 7.6, 8);
        if (filled) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawPath(gear);
            painter.setBrush(kCutOut);
            painter.drawEllipse(c, 3, 3);
        } else {
            pen.setWidthF(1.7);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(gear);
            painter.drawEllipse(c, 3, 3);
        }
        break;
    }
    }
    painter.restore();
}

ShellDestinationButton::ShellDestinationButton(ShellDestination destination, Style style, QWidget *parent)
    : QAbstractButton(parent), m_destination(destination), m_style(style)
{
    setCheckable(true);
    // Siblings do not uncheck each other; ShellFrame::syncSlots() sets the checked state of every
    // button from the current branch.
    setAutoExclusive(false);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setStyle(style);
}

// Hides QWidget::setStyle(), just as style() hides its namesake, so on this type both deal with
// the button's shape and not with a QStyle. Calling it again with the same value is useful: it
// refreshes the tooltip after the text has changed.
void ShellDestinationButton::setStyle(Style style)
{
    m_style = style;
    if (style == Style::tab)
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    else
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without a label on screen the label is the tooltip.
    setToolTip(style == Style::rail ? text() : QString());
    // The size hints depend on the style, so the surrounding layout has to ask for them again.
    updateGeometry();
    update();
}

QSize ShellDestinationButton::sizeHint() const
{
    switch (m_style) {
    case Style::rail:
        return {72, 56};
    case Style::railExtended:
        return {200, 52};
    case Style::tab:
        return {72, 50};
    }
    return {72, 56};
}

QSize ShellDestinationButton::minimumSizeHint() const
{
    // Tabs may shrink below their preferred 72 px so that a narrow window still holds them all;
    // the rail styles have no smaller size than their hint.
    return m_style == Style::tab ? QSize(48, 50) : sizeHint();
}

void ShellDestinationButton::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ShellDestinationButton::focusInEvent(QFocusEvent *event)
{
    // The ring shows only for focus that the keyboard moved here.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                      event->reason() == Qt::ShortcutFocusReason;
    // The flag is set before this call because the base handler requests the repaint that shows
    // the ring.
    QAbstractButton::focusInEvent(event);
}

void ShellDestinationButton::focusOutEvent(QFocusEvent *event)
{
    m_keyboardFocus = false;
    QAbstractButton::focusOutEvent(event);
}

void ShellDestinationButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ShellDestinationButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const bool selected = isChecked();
    const QColor ink = selected ? AppTheme::kPrimary : (m_hovered ? AppTheme::kTextLight : AppTheme::kTextMuted);
    QColor pill = AppTheme::kPrimary;
    // Selection wins over hovering. At rest the pill is still drawn, but with an alpha of 0 it
    // cannot be seen.
    pill.setAlphaF(selected ? 0.16 : (m_hovered ? 0.06 : 0.0));
    if (hasFocus() && m_keyboardFocus) {
        QColor ring = AppTheme::kPrimary;
        ring.setAlphaF(0.55);
        painter.setPen(QPen(ring, 1.5));
        painter.setBrush(Qt::NoBrush);
        // The inset of 2 px keeps the whole 1.5 px stroke inside the widget, where it would
        // otherwise be clipped at the edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 10, 10);
    }
    switch (m_style) {
    case Style::rail: {
        // Icons only: the label is the tooltip and the accessible name.
        const QRectF indicator((width() - 56) / 2.0, (height() - 32) / 2.0, 56, 32);
        painter.setPen(Qt::NoPen);
        painter.setBrush(pill);
        painter.drawRoundedRect(indicator, 16, 16);
        paintDestinationIcon(painter, QRectF(indicator.center() - QPointF(12, 12), QSizeF(24, 24)), m_destination,
                             selected, ink);
        break;
    }
    case Style::railExtended: {
        // At the extended rail width of 232 and a height of 52 the pill is 208 by 44. The icon
        // then spans x 30 to 54, and the label starts at 68 with 144 px before it is elided.
        const QRectF indicator(12, 4, width() - 24, height() - 8);
        painter.setPen(Qt::NoPen);
        painter.setBrush(pill);
        painter.drawRoundedRect(indicator, indicator.height() / 2, indicator.height() / 2);
        paintDestinationIcon(painter, QRectF(indicator.left() + 18, indicator.center().y() - 12, 24, 24),
                             m_destination, selected, ink);
        painter.setFont(AppTheme::font(14, selected ? 700 : 500));
        painter.setPen(selected ? AppTheme::kText : ink);
        const QRectF label(indicator.left() + 56, indicator.top(), indicator.width() - 64, indicator.height());
        painter.drawText(label, Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(painter.font()).elidedText(text(), Qt::ElideRight, int(label.width())));
        break;
    }
    case Style::tab: {
        // The tab icon is outlined even when selected; colour and the heavier label mark the
        // selection here. In the 50 px height the icon takes y 4 to 26 and the label 30 to 46.
        paintDestinationIcon(painter, QRectF((width() - 22) / 2.0, 4, 22, 22), m_destination, false, ink);
        painter.setFont(AppTheme::font(10, selected ? 700 : 500));
        painter.setPen(ink);
        painter.drawText(QRectF(0, 30, width(), 16), Qt::AlignHCenter | Qt::AlignTop,
                         QFontMetrics(painter.font()).elidedText(text(), Qt::ElideRight, width() - 4));
        break;
    }
    }
}

// The nesting is: m_outer holds m_layoutWidget, whose column stacks the banner slot, a row and the
// tab bar. The row holds the rail, the main column and the queue panel, with dividers between.
// m_layoutWidget is separate from the frame so that wrapLayout() can move everything at once.
ShellFrame::ShellFrame(QWidget *parent)
    : QWidget(parent), m_outer(new QVBoxLayout(this)), m_layoutWidget(new QWidget(this)),
      m_branches(new QStackedWidget)
{
    setObjectName(QStringLiteral("AppShell"));
    m_outer->setContentsMargins(0, 0, 0, 0);
    m_outer->setSpacing(0);
    m_outer->addWidget(m_layoutWidget);
    m_layoutWidget->setObjectName(QStringLiteral("ShellLayout"));

    auto *column = new QVBoxLayout(m_layoutWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_bannerSlot = new QVBoxLayout;
    m_bannerSlot->setContentsMargins(0, 0, 0, 0);
    m_bannerSlot->setSpacing(0);
    column->addLayout(m_bannerSlot);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Only the row stretches, so the banner and the tab bar keep their own heights and the content
    // gets the rest.
    column->addLayout(row, 1);

    m_rail = new RailSurface(m_layoutWidget);
    m_rail->setObjectName(QStringLiteral("NavigationRail"));
    m_railLayout = new QVBoxLayout(m_rail);
    m_railLayout->setContentsMargins(0, 8, 0, 16);
    m_railLayout->setSpacing(4);
    auto *wordmark = new RailWordmark(m_rail);
    m_wordmark = wordmark;
    m_railLayout->addWidget(m_wordmark);
    m_railLayout->addSpacing(8);
    row->addWidget(m_rail);
    m_railDivider = new Divider(m_layoutWidget);
    row->addWidget(m_railDivider);

    auto *main = new QWidget(m_layoutWidget);
    // A page's or the bar's own minimum never makes the window wider than the user made it.
    main->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_mainColumn = new QVBoxLayout(main);
    m_mainColumn->setContentsMargins(0, 0, 0, 0);
    m_mainColumn->setSpacing(0);
    m_content = new QWidget(main);
    m_content->setObjectName(QStringLiteral("ShellContent"));
    m_contentLayout = new QVBoxLayout(m_content);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    m_contentLayout->addWidget(m_branches);
    // No layout manages the mini player's host, so the frame has to watch the content's size to
    // reposition it.
    m_content->installEventFilter(this);
    // A child of the content that is deliberately not added to m_contentLayout: this lets it
    // overlap the branch stacks.
    m_miniHost = new QWidget(m_content);
    m_miniHost->setObjectName(QStringLiteral("MiniPlayerSlot"));
    auto *miniLayout = new QVBoxLayout(m_miniHost);
    miniLayout->setContentsMargins(0, 0, 0, 0);
    miniLayout->addStretch(1);
    m_miniHost->hide();
    m_mainColumn->addWidget(m_content, 1);
    row->addWidget(main, 1);

    m_queueDivider = new Divider(m_layoutWidget);
    row->addWidget(m_queueDivider);
    m_queueHost = new QWidget(m_layoutWidget);
    m_queueHost->setObjectName(QStringLiteral("QueuePanelSlot"));
    m_queueHost->setFixedWidth(kQueuePanelWidth);
    auto *queueLayout = new QVBoxLayout(m_queueHost);
    queueLayout->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_queueHost);

    m_tabBar = new TabSurface(m_layoutWidget);
    m_tabBar->setObjectName(QStringLiteral("MobileTabBar"));
    auto *tabs = new QHBoxLayout(m_tabBar);
    tabs->setContentsMargins(0, 8, 0, 8);
    tabs->setSpacing(0);
    column->addWidget(m_tabBar);

    // The index i is at once the position in m_branches, the value of ShellDestination and the
    // index into the button and label arrays. Changing the order in one place means changing it in
    // all of them.
    for (int i = 0; i < kShellBranchCount; ++i) {
        auto *stack = new QStackedWidget(m_branches);
        stack->setObjectName(branchRootLocation(i));
        m_branchStacks[std::size_t(i)] = stack;
        m_branches->addWidget(stack);

        const auto destination = ShellDestination(i);
        auto *railButton = new ShellDestinationButton(destination, ShellDestinationButton::Style::railExtended, m_rail);
        auto *tabButton = new ShellDestinationButton(destination, ShellDestinationButton::Style::tab, m_tabBar);
        for (auto *button : {railButton, tabButton}) {
            // A checkable button toggles itself before clicked is emitted. With branch 0 current,
            // a click on 2 would leave both checked, and a click on 0 would uncheck it;
            // syncSlots() undoes that first. If the selection is accepted, setCurrentBranch() then
            // checks the right one.
            connect(button, &QAbstractButton::clicked, this, [this, i] {
                // The router decides which destination is current.
                syncSlots();
                Q_EMIT destinationSelected(i);
            });
        }
        m_railButtons[std::size_t(i)] = railButton;
        m_tabButtons[std::size_t(i)] = tabButton;
        m_railLayout->addWidget(railButton);
        tabs->addWidget(tabButton);
    }
    m_railLayout->addStretch(1);

    // Must come after the loop, since syncSlots() dereferences every rail and tab button.
    setCurrentBranch(0);
    setLocalizations(AppLocalizations(AppLanguage::vi));
    applyBreakpoint(true);
}

ShellFrame::~ShellFrame() = default;

int ShellFrame::currentBranch() const
{
    return m_branches->currentIndex();
}

// Qt ignores an index outside the stack, and syncSlots() reads the index back from the stack, so
// the buttons match the page shown even then.
void ShellFrame::setCurrentBranch(int branch)
{
    m_branches->setCurrentIndex(branch);
    syncSlots();
}

// The index is not checked: `branch` must be at least 0 and below kShellBranchCount, as for the
// other accessors that take a branch.
QString ShellFrame::destinationLabel(int branch) const
{
    return m_labels[std::size_t(branch)];
}

ShellDestinationButton *ShellFrame::destinationButton(int branch) const
{
    return isWide() ? railButton(branch) : tabButton(branch);
}

void ShellFrame::setLocalizations(const AppLocalizations &l10n)
{
    m_labels = {l10n.pick(u"Explore", u"Khám phá"), l10n.pick(u"Schedule", u"Lịch"),
                l10n.pick(u"Library", u"Thư viện"), l10n.pick(u"Settings", u"Cài đặt")};
    for (int i = 0; i < kShellBranchCount; ++i) {
        for (auto *button : {m_railButtons[std::size_t(i)], m_tabButtons[std::size_t(i)]}) {
            button->setText(m_labels[std::size_t(i)]);
            button->setAccessibleName(m_labels[std::size_t(i)]);
            // Looks like a no-op, but setStyle() copies the new text into the tooltip of buttons
            // that show icons only.
            button->setStyle(button->style());
        }
    }
}

// A hidden widget takes no space in a layout, so its successor gets the place at once, while the
// deletion itself waits for the event loop. Null is accepted, which lets the setters call this for
// an empty slot.
void ShellFrame::retire(QWidget *widget)
{
    if (!widget)
        return;
    // The old widget may be the one whose button led here.
    widget->hide();
    widget->deleteLater();
}

// Takes over ownership; the parent set here deletes the banner if it is never replaced. The banner
// does not depend on the window's width, so syncSlots() is not needed.
void ShellFrame::setBanner(std::unique_ptr<QWidget> banner)
{
    retire(m_banner);
    m_banner = banner.release();
    if (m_banner) {
        m_banner->setParent(m_layoutWidget);
        m_bannerSlot->addWidget(m_banner);
        m_banner->show();
    }
}

void ShellFrame::setPlayerBar(QWidget *bar)
{
    // Without this check, passing the current bar again would hide it and schedule the deletion of
    // the very widget that stays in the slot. The other slot setters that take a plain pointer do
    // the same.
    if (bar == m_playerBar)
        return;
    retire(m_playerBar);
    m_playerBar = bar;
    if (bar) {
        // The parent is the main column's widget, so the bar lands below the content and spans
        // only the space between the rail and the queue panel.
        bar->setParent(m_content->parentWidget());
        m_mainColumn->addWidget(bar);
    }
    syncSlots();
}

void ShellFrame::setMiniPlayer(QWidget *mini)
{
    if (mini == m_miniPlayer)
        return;
    // Must precede retire(): its hide() sends HideToParent, and the filter would run syncSlots()
    // while m_miniPlayer still points to the widget being removed.
    if (m_miniPlayer)
        m_miniPlayer->removeEventFilter(this);
    retire(m_miniPlayer);
    m_miniPlayer = mini;
    if (mini) {
        m_miniHost->layout()->addWidget(mini);
        // It shows and hides itself by what plays; the space under the content follows it.
        mini->installEventFilter(this);
    }
    syncSlots();
}

void ShellFrame::setQueuePanel(QWidget *panel)
{
    if (panel == m_queuePanel)
        return;
    retire(m_queuePanel);
    m_queuePanel = panel;
    if (panel) {
        panel->setParent(m_queueHost);
        m_queueHost->layout()->addWidget(panel);
    }
    syncSlots();
}

// The wish is kept apart from what is shown. If it is set on a narrow window, nothing appears, but
// the panel comes up as soon as the window is wide and a panel is in the slot.
void ShellFrame::setQueuePanelWanted(bool wanted)
{
    m_queueWanted = wanted;
    syncSlots();
}

bool ShellFrame::isQueuePanelShown() const
{
    return isWide() && m_queuePanel && m_queueWanted;
}

// Wraps whatever is outermost now. After wrapping with A and then B, m_wrappers is [A, B] and
// m_outer holds B, which contains A, which contains the layout. `wrap` must return a widget, not
// null, and must have placed the one it was given inside it.
void ShellFrame::wrapLayout(const std::function<QWidget *(QWidget *layout)> &wrap)
{
    QWidget *inner = m_wrappers.isEmpty() ? m_layoutWidget : m_wrappers.last().data();
    m_outer->removeWidget(inner);
    QWidget *wrapper = wrap(inner);
    wrapper->setParent(this);
    m_outer->addWidget(wrapper);
    wrapper->show();
    // Qt hides a widget when its parent changes, so both the wrapper and what it now contains have
    // to be shown again.
    inner->show();
    m_wrappers.append(wrapper);
}

void ShellFrame::unwrapLayout()
{
    if (m_wrappers.isEmpty())
        return;
    for (const auto &wrapper : std::as_const(m_wrappers)) {
        if (wrapper)
            m_outer->removeWidget(wrapper);
    }
    // The layout must leave the innermost wrapper before the wrappers are deleted; as their child
    // it would be destroyed with them.
    m_layoutWidget->setParent(this);
    m_outer->addWidget(m_layoutWidget);
    m_layoutWidget->show();
    // Outermost first; each wrapper has let go of what it wrapped.
    for (auto it = m_wrappers.crbegin(); it != m_wrappers.crend(); ++it) {
        // A wrapper that was already destroyed elsewhere reads as null here and is skipped.
        if (QWidget *wrapper = it->data()) {
            wrapper->hide();
            wrapper->setParent(nullptr);
            wrapper->deleteLater();
        }
    }
    m_wrappers.clear();
}

void ShellFrame::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyBreakpoint();
}

void ShellFrame::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The width that counts is the window's, and the frame may have joined its window after the
    // last measurement.
    applyBreakpoint();
}

bool ShellFrame::eventFilter(QObject *watched, QEvent *event)
{
    // ShowToParent and HideToParent report only a change of the mini player's own state. Plain
    // Show and Hide would also arrive when syncSlots() toggles its host. The events are only
    // observed and go on to their receiver.
    if (watched == m_content && event->type() == QEvent::Resize)
        placeMiniPlayer();
    else if (watched == m_miniPlayer && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
        syncSlots();
    return QWidget::eventFilter(watched, event);
}

// Does nothing while the window stays within one breakpoint, so dragging an edge from 1100 to 1200
// px neither restyles the buttons nor emits the signal. Going down to 800 px narrows the rail from
// 232 to 88 px and drops the labels.
void ShellFrame::applyBreakpoint(bool force)
{
    const Breakpoint next = breakpointOf(this);
    if (!force && m_breakpointApplied && next == m_breakpoint)
        return;
    // Stored before syncSlots(), which reads it through isWide().
    m_breakpoint = next;
    m_breakpointApplied = true;
    const bool extended = isExpanded(next);
    // The cast holds because the constructor puts nothing but a RailWordmark here; the header
    // knows only QWidget, as the class is local to this source.
    static_cast<RailWordmark *>(m_wordmark)->setExtended(extended);
    m_rail->setFixedWidth(extended ? kExtendedRailWidth : kRailWidth);
    for (auto *button : m_railButtons)
        button->setStyle(extended ? ShellDestinationButton::Style::railExtended : ShellDestinationButton::Style::rail);
    syncSlots();
    // Emitted last, so listeners find the new layout already in place.
    Q_EMIT breakpointChanged();
}

// Recalculates everything from stored state and may be called at any time and repeatedly once the
// constructor has built the buttons.
void ShellFrame::syncSlots()
{
    const bool wide = isWide();
    const int current = currentBranch();
    for (int i = 0; i < kShellBranchCount; ++i) {
        // setChecked() does not emit clicked, so this cannot trigger destinationSelected again.
        m_railButtons[std::size_t(i)]->setChecked(i == current);
        m_tabButtons[std::size_t(i)]->setChecked(i == current);
    }
    m_rail->setVisible(wide);
    m_railDivider->setVisible(wide);
    m_tabBar->setVisible(!wide);
    if (m_playerBar)
        m_playerBar->setVisible(wide);
    const bool queueShown = isQueuePanelShown();
    m_queueHost->setVisible(queueShown);
    m_queueDivider->setVisible(queueShown);
    // The mini player shows or hides itself by what plays; its host only by the layout.
    m_miniHost->setVisible(!wide && m_miniPlayer);
    // isHidden() tells whether the mini player itself was hidden. isVisible() would also be false
    // while the window or the host is not on screen, and the space would then not be reserved.
    const bool miniShown = !wide && m_miniPlayer && !m_miniPlayer->isHidden();
    m_contentLayout->setContentsMargins(0, 0, 0, miniShown ? kMiniPlayerReserve : 0);
    placeMiniPlayer();
}

// Places the host along the bottom of the content with an equal inset on three sides. For a
// content of 400 by 700 it gets x 12, y 620, width 376 and height 68, so its top inset, its height
// and its bottom inset add up to the 92 px kept free.
void ShellFrame::placeMiniPlayer()
{
    if (!m_miniPlayer || isWide())
        return;
    // The lower bound matters when the content is narrower than the two insets, 24 px together.
    const int width = qMax(0, m_content->width() - 2 * kMiniPlayerInset);
    const int height = kMiniPlayerReserve - 2 * kMiniPlayerInset;
    m_miniHost->setGeometry(kMiniPlayerInset, m_content->height() - kMiniPlayerInset - height, width, height);
    // Keeps the host above the branch stacks, which are its siblings and cover the same area.
    m_miniHost->raise();
}

} // namespace qavi
