/*
 * Supplies the look and the small building blocks of the explore pages: one style sheet, factories
 * for labels, buttons and icons, and a handful of self-painting or self-sizing widgets. The
 * factories tag a widget with a "role" property and the style sheet selects on that property, so a
 * role string has to match in both places. Icons are painted on a 24-unit grid, once for normal
 * and once for double pixel density. The placeholder, badge and spinner widgets draw themselves
 * with a painter instead. The last two widgets react to width: one centres a child within a
 * maximum width, the other rebuilds its content when the breakpoint changes.
 */
#include "features/explore/presentation/explore_style.h"

#include "core/theme/app_theme.h"
#include "core/widgets/painted_icon.h"
#include "features/player/presentation/player_glyphs.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTimerEvent>

#include <utility>

namespace qavi {

// Builds the sheet from a template whose words starting with @ are colour tokens, filled in by the
// call at the end. Rounded shapes depend on the box sizes: a primary button is 18 high plus 2 x 10
// padding, so 38, and its radius of 19 is exactly half. The outlined one reaches the same 38 with
// 2 x 9 padding and two 1px borders. Change height, padding and radius together, or the ends stop
// being half circles.
QString exploreStyleSheet()
{
    QString sheet = QStringLiteral(R"(
QLabel { background: transparent; }
QLabel[role="screenTitle"] { color: @text; font-size: 28px; font-weight: 700; }
QLabel[role="compactTitle"] { color: @text; font-size: 22px; font-weight: 700; }
QLabel[role="greeting"] { color: @text; font-size: 22px; font-weight: 700; }
QLabel[role="subtitle"] { color: @light; font-size: 14px; }
QLabel[role="sectionTitle"] { color: @text; font-size: 18px; font-weight: 700; }
QLabel[role="sectionSubtitle"] { color: @muted; font-size: 13px; }
QLabel[role="eyebrow"] { color: @primary; font-size: 11px; font-weight: 700; letter-spacing: 1px; }
QLabel[role="caps"] { color: @muted; font-size: 11px; font-weight: 700; letter-spacing: 1px; }
QLabel[role="heroTitle"] { color: @text; font-size: 26px; font-weight: 700; }
QLabel[role="heroTitleCompact"] { color: @text; font-size: 18px; font-weight: 700; }
QLabel[role="body"] { color: @light; font-size: 13px; }
QLabel[role="muted"] { color: @muted; font-size: 13px; }
QLabel[role="cardTitle"] { color: @text; font-size: 14px; font-weight: 600; }
QLabel[role="cardMeta"] { color: @muted; font-size: 12px; }
QLabel[role="accent"] { color: @primary; font-size: 12px; font-weight: 600; }
QLabel[role="accentLine"] { color: @primary; font-size: 13px; font-weight: 600; }
QLabel[role="link"] { color: @primary; font-size: 13px; font-weight: 600; }
QLabel[role="crumb"] { color: @muted; font-size: 13px; }
QLabel[role="crumbLink"] { color: @light; font-size: 13px; text-decoration: underline; }
QLabel[role="tileLabel"] { color: @text; font-size: 14px; font-weight: 600; }
QLabel[role="tileBadge"] { color: @ink; font-size: 11px; font-weight: 700; }
QLabel[role="empty"] { color: @light; font-size: 15px; font-weight: 600; }
QPushButton[role="primary"] { background: @primary; color: @ink; border: none; border-radius: 19px;
                              min-height: 18px; padding: 10px 22px; font-size: 14px; font-weight: 700; }
QPushButton[role="primary"]:hover, QPushButton[role="primary"]:focus { background: @primaryHover; }
QPushButton[role="outlined"] { background: transparent; color: @text; border: 1px solid @border; border-radius: 19px;
                               min-height: 18px; padding: 9px 20px; font-size: 14px; font-weight: 600; }
QPushButton[role="outlined"]:hover, QPushButton[role="outlined"]:focus { border-color: @primary; }
QPushButton[role="ghost"] { background: transparent; border: 1px solid @border; border-radius: 19px;
                            min-width: 38px; max-width: 38px; min-height: 38px; max-height: 38px; padding: 0px; }
QPushButton[role="ghost"]:hover, QPushButton[role="ghost"]:focus { border-color: @primary; }
QPushButton[role="text"] { background: transparent; color: @primary; border: none; padding: 6px 4px; font-size: 13px; font-weight: 600; }
QPushButton[role="text"]:hover, QPushButton[role="text"]:focus { text-decoration: underline; }
QPushButton[role="search"] { background: @surface; color: @muted; border: 1px solid @border; border-radius: 21px;
                             min-height: 20px; padding: 11px 18px; font-size: 14px; text-align: left; }
QPushButton[role="search"]:hover, QPushButton[role="search"]:focus { border-color: @primary; }
QPushButton[role="tab"] { background: transparent; color: @muted; border: none; border-bottom: 2px solid transparent;
                          padding: 8px 4px; font-size: 14px; font-weight: 600; }
QPushButton[role="tab"]:checked { color: @text; border-bottom: 2px solid @primary; }
QPushButton[role="segment"] { background: transparent; color: @light; border: none; border-radius: 16px;
                              min-height: 18px; padding: 8px 18px; font-size: 13px; font-weight: 600; }
QPushButton[role="segment"]:checked { background: @primary; color: @ink; }
QFrame[role="segmentTrack"] { background: @surface; border: 1px solid @border; border-radius: 20px; }
QFrame[role="panel"] { background: @raised; border: 1px solid @border; border-radius: 18px; }
QFrame[role="cta"] { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #2E2A24, stop:1 @raised);
                     border: 1px solid @border; border-radius: 18px; }
QFrame[role="rule"] { background: @border; border: none; max-height: 1px; min-height: 1px; }
QFrame[role="vrule"] { background: @border; border: none; max-width: 1px; min-width: 1px; }
QScrollArea { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 0px; }
QScrollBar::handle:vertical { background: @border; border-radius: 3px; min-height: 40px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 8px; margin: 0px; }
QScrollBar::handle:horizontal { background: @border; border-radius: 3px; min-width: 40px; margin: 1px; }
QScrollBar::handle:hover { background: @muted; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QScrollArea > QWidget > QWidget { background: transparent; }
QToolTip { color: @text; background: @raised; border: 1px solid @border; }
QMenu { background: @raised; color: @text; border: 1px solid @border; padding: 4px; }
QMenu::item { padding: 8px 18px; border-radius: 6px; }
QMenu::item:selected { background: @surface; }
)");
    // The hover colour is derived from the primary one, with its brightness raised by 12 percent,
    // so it is handed over as an extra token.
    QColor primaryHover = AppTheme::kPrimary.lighter(112);
    return AppTheme::withColourTokens(sheet, {
                                                 {"@primaryHover", primaryHover.name()},
                                             });
}

// The role is set before the label is first shown, so the sheet's attribute selectors match when
// the style is applied. Changing the property later does not restyle the widget by itself; it has
// to be polished again.
QLabel *makeExploreLabel(const QString &role, const QString &text, QWidget *parent, bool wrap)
{
    auto *label = new QLabel(parent);
    // Plain text keeps Qt from detecting markup in a title or message and rendering it as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(wrap);
    label->setProperty("role", role);
    return label;
}

// Tooltips have no text format setting and Qt guesses whether they hold markup. Escaping the text
// and wrapping it in a span makes it rich text that shows the original characters, while pre-wrap
// keeps line breaks and still lets long lines wrap.
QString plainTooltip(const QString &text)
{
    // An empty string must stay empty, since Qt shows no tooltip for it, whereas the wrapped form
    // would count as text.
    if (text.isEmpty())
        return text;
    return u"<span style=\"white-space: pre-wrap\">" + text.toHtmlEscaped() + u"</span>";
}

QPushButton *makeExploreButton(const QString &role, const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setProperty("role", role);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

namespace {

// Coordinates are given on a 24 x 24 grid and mapped into the box by pt. The scale comes from the
// width alone, so the box should be square: at 48 wide the scale is 2, and grid point (12, 16.2)
// lands 24 right and 32.4 down from the box's corner. The painter's pen and brush are left changed
// on return.
void paintExploreGlyph(QPainter &p, const QRectF &box, ExploreGlyph glyph, const QColor &color)
{
    const qreal s = box.width() / 24.0;
    auto pt = [&](qreal x, qreal y) { return QPointF(box.left() + x * s, box.top() + y * s); };
    QPen pen(color, 1.8 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (glyph) {
    case ExploreGlyph::bookmark:
    // Both bookmarks share one closed outline, whose notch rises from 20.5 to 16.2 in the middle;
    // only the brush differs.
    case ExploreGlyph::bookmarkFilled: {
        QPainterPath path;
        path.moveTo(pt(6, 3.5));
        path.lineTo(pt(18, 3.5));
        path.lineTo(pt(18, 20.5));
        path.lineTo(pt(12, 16.2));
        path.lineTo(pt(6, 20.5));
        path.closeSubpath();
        p.setPen(pen);
        p.setBrush(glyph == ExploreGlyph::bookmarkFilled ? QBrush(color) : QBrush(Qt::NoBrush));
        p.drawPath(path);
        break;
    }
    case ExploreGlyph::calendar: {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(pt(3.5, 5), pt(20.5, 20.5)), 2 * s, 2 * s);
        p.drawLine(pt(3.5, 9.5), pt(20.5, 9.5));
        p.drawLine(pt(8, 3), pt(8, 6.5));
        p.drawLine(pt(16, 3), pt(16, 6.5));
        // The marked day is filled without an outline, so the pen is dropped after the frame and
        // lines are drawn.
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(pt(13, 13), pt(17, 17)), 0.8 * s, 0.8 * s);
        break;
    }
    case ExploreGlyph::search:
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(pt(4, 4), pt(16, 16)));
        // The lens has its centre at (10, 10) and radius 6. The handle starts about 6.5 from that
        // centre, within the ring's 1.8 wide stroke, so the two join without a gap.
        p.drawLine(pt(14.6, 14.6), pt(20, 20));
        break;
    case ExploreGlyph::moreVertical:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (qreal y : {5.5, 12.0, 18.5})
            p.drawEllipse(pt(12, y), 1.9 * s, 1.9 * s);
        break;
    case ExploreGlyph::play:
        paintGlyph(p, box, PlayerGlyph::play, color);
        break;
    case ExploreGlyph::shuffle:
        paintGlyph(p, box, PlayerGlyph::shuffle, color);
        break;
    case ExploreGlyph::arrowBack: {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawLine(pt(20, 12), pt(5, 12));
        p.drawLine(pt(11, 6), pt(5, 12));
        p.drawLine(pt(11, 18), pt(5, 12));
        break;
    }
    }
}

// Returns one icon holding two pixmaps, from which Qt picks the one suited to the screen. For size
// 20 they are 20 and 40 pixels wide, and both measure 20 in logical units.
QIcon paintIcon(ExploreGlyph glyph, const QColor &color, int size)
{
    QIcon icon;
    for (int scale : {1, 2}) {
        QPixmap pixmap(size * scale, size * scale);
        pixmap.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the pixmap is altered and copied into the
            // icon.
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            paintExploreGlyph(painter, QRectF(0, 0, size * scale, size * scale), glyph, color);
        }
        // The ratio is set only after painting. Set earlier, the painter would work in logical
        // units and the box of size * scale would be twice too large for the second pixmap.
        pixmap.setDevicePixelRatio(scale);
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

// The callback captures the parameters by reference, so it may run only during this call. Its
// result depends on nothing but the glyph, colour and size that are also passed as values.
QIcon exploreIcon(ExploreGlyph glyph, const QColor &color, int size)
{
    return paintedIcon(PaintedIconFamily::explore, static_cast<int>(glyph), color, size,
                       [&] { return paintIcon(glyph, color, size); });
}

// Without a width the box takes whatever its layout offers; the height is fixed in both cases.
ExploreSkeletonBox::ExploreSkeletonBox(std::optional<int> width, int height, int radius, QWidget *parent)
    : QWidget(parent), m_radius(radius)
{
    setFixedHeight(height);
    if (width)
        setFixedWidth(*width);
    else
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ExploreSkeletonBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill(Qt::white);
    fill.setAlphaF(0.06);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(rect(), m_radius, m_radius);
}

ExploreInlineError::ExploreInlineError(const QString &message, const QString &retryLabel, std::function<void()> retry,
                                       QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);
    row->addWidget(makeExploreLabel(QStringLiteral("muted"), message, this));
    m_retry = makeExploreButton(QStringLiteral("text"), retryLabel, this);
    // The callback is owned by the connection, which ends with this widget. An empty callback is
    // allowed and makes the click do nothing.
    connect(m_retry, &QPushButton::clicked, this, [retry = std::move(retry)] {
        if (retry)
            retry();
    });
    row->addWidget(m_retry);
    row->addStretch(1);
}

BadgePill::BadgePill(const QString &text, QWidget *parent) : QWidget(parent), m_text(text)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Measures with the same font that paintEvent uses; change both together or the text gets cut off.
// The 12 leaves 6 on each side, so a text 30 wide gives a pill of 42 x 18.
QSize BadgePill::sizeHint() const
{
    const QFontMetrics metrics(AppTheme::font(10, 700));
    return {metrics.horizontalAdvance(m_text) + 12, 18};
}

void BadgePill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = AppTheme::kPrimary;
    fill.setAlphaF(0.2);
    painter.setPen(QPen(AppTheme::kPrimary, 1));
    painter.setBrush(fill);
    // Insetting by half the 1px pen keeps the outline inside the widget and on whole pixels. At
    // height 18 the box is 17 high, giving a corner radius of 8.5.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setFont(AppTheme::font(10, 700));
    painter.setPen(AppTheme::kPrimary);
    painter.drawText(rect(), Qt::AlignCenter, m_text);
}

ExploreSpinner::ExploreSpinner(int diameter, QWidget *parent) : QWidget(parent), m_diameter(diameter)
{
    setFixedSize(diameter, diameter);
}

void ExploreSpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 3 wide pen reaches 1.5 beyond the box's edge, so the inset of 3 keeps the ring from
    // being clipped.
    const QRectF box = QRectF(rect()).adjusted(3, 3, -3, -3);
    painter.setPen(QPen(AppTheme::kBorderDim, 3));
    painter.drawEllipse(box);
    painter.setPen(QPen(AppTheme::kPrimary, 3, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the negated angle
    // turns the 100 degree arc clockwise.
    painter.drawArc(box, -m_angle * 16, 100 * 16);
}

void ExploreSpinner::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer)
        return;
    // Each tick adds 12 degrees, so a full turn takes 30 ticks of 40 ms, or 1.2 seconds.
    m_angle = (m_angle + 12) % 360;
    update();
}

// The timer runs only while the widget is shown. An id of 0 means no timer, and the check keeps a
// second show event from starting another one whose id would replace the first.
void ExploreSpinner::showEvent(QShowEvent *)
{
    if (!m_timer)
        m_timer = startTimer(40);
}

void ExploreSpinner::hideEvent(QHideEvent *)
{
    if (m_timer) {
        killTimer(m_timer);
        // Clearing the id lets the next show event start a timer again; the angle is kept, so the
        // arc resumes where it stopped.
        m_timer = 0;
    }
}

// Takes over the child as its own and places it by hand, with no layout. It therefore has to pass
// on the child's size wishes itself: through the height-for-width policy, the size hints and the
// event filter.
BoundedContent::BoundedContent(QWidget *child, QWidget *parent) : QWidget(parent), m_child(child)
{
    m_child->setParent(this);
    m_child->installEventFilter(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Centres the child at the breakpoint's maximum width, or gives it the full width when there is no
// maximum. With a width of 1400 and a maximum of 1200, the child would start at 100 and be 1200
// wide.
QRect BoundedContent::childRect(int width) const
{
    const std::optional<int> max = contentMaxWidth(breakpointOf(this));
    const int inner = max ? std::min(width, *max) : width;
    return QRect((width - inner) / 2, 0, inner, height());
}

// Asks the child at the width it will really get, not at the outer width, since wrapped text needs
// more height when narrower. A child without height-for-width yields -1, so its minimum height
// decides.
int BoundedContent::heightForWidth(int width) const
{
    const int inner = childRect(width).width();
    const int needed = m_child->hasHeightForWidth() ? m_child->heightForWidth(inner) : -1;
    return std::max(needed, m_child->minimumSizeHint().height());
}

QSize BoundedContent::sizeHint() const
{
    return {m_child->sizeHint().width(), heightForWidth(width() > 0 ? width() : m_child->sizeHint().width())};
}

// A minimum width of 0 lets the page shrink below what the child would ask for; only the height is
// protected.
QSize BoundedContent::minimumSizeHint() const
{
    return {0, m_child->minimumSizeHint().height()};
}

void BoundedContent::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_child->setGeometry(childRect(width()));
}

bool BoundedContent::eventFilter(QObject *watched, QEvent *event)
{
    // With no layout here to notice it, a change inside the child has to be reported upwards, or
    // the surrounding layout would keep the old height. The event is only observed and still
    // reaches the child.
    if (watched == m_child && event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return QWidget::eventFilter(watched, event);
}

// Content exists as soon as the constructor returns. The breakpoint used then may not be the final
// one; the first resize corrects it. The builder is kept and called again for each rebuild, so
// whatever it captures must outlive this widget.
BreakpointHost::BreakpointHost(Builder build, QWidget *parent) : QWidget(parent), m_build(std::move(build))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

void BreakpointHost::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Resizing within one breakpoint keeps the content and its state; crossing into another
    // replaces it.
    if (m_breakpoint != breakpointOf(this))
        rebuild();
}

void BreakpointHost::rebuild()
{
    m_breakpoint = breakpointOf(this);
    QWidget *next = m_build(this, *m_breakpoint);
    if (m_content) {
        // The layout hands back the old layout item, which the caller must delete; this does not
        // delete the old widget itself.
        delete layout()->replaceWidget(m_content, next);
        // Deletion waits for the event loop, so the old content is hidden at once to keep it from
        // showing alongside the new one.
        m_content->hide();
        m_content->deleteLater();
    } else {
        layout()->addWidget(next);
    }
    m_content = next;
}

} // namespace qavi
