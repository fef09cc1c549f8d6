/*
 * Supplies the shared look of the onboarding screens and the widgets they are built from.
 * OnboardingFrame stacks a wordmark, title, optional lead, card and link in a scrolling column; a
 * screen puts its content into the card with setBody(), for instance a PageSwitcher that shows one
 * page at a time. Colours arrive by several routes: the frame's style sheet, matched by object
 * name and properties such as role, label palettes, and direct painting for link buttons, choice
 * buttons and the busy ring. Wrapped text reports its height for the real width, so the column
 * grows and scrolls instead of cutting lines.
 */
#include "features/pairing/presentation/onboarding_frame.h"

#include "core/theme/app_theme.h"
#include "core/widgets/content_bounds.h"
#include "core/widgets/qavi_wordmark.h"

#include <QFrame>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace qavi {

namespace {

// The look of everything inside the frame; colours come from the theme by role.
QString frameStyleSheet()
{
    // A focused primary button trades padding for its 2 px border (10 + 2 = 12 and 16 + 2 = 18),
    // so it keeps its size when the focus moves.
    QString sheet = QStringLiteral(R"(
QFrame#OnboardingCard { background: rgba(37, 41, 51, 235); border: 1px solid @border; border-radius: 18px; }
QLineEdit { background: @surface; border: 1px solid @border; border-radius: 10px; padding: 11px 12px; color: @text;
            font-size: 15px; selection-background-color: @primary; selection-color: @ink; }
QLineEdit:focus { border: 1px solid @primary; }
QLabel[fieldLabel="true"] { color: @light; font-size: 13px; font-weight: 600; }
QPushButton[role="primary"] { background: @primary; color: @ink; border: none; border-radius: 10px; padding: 12px 18px;
                              font-size: 15px; font-weight: 700; }
QPushButton[role="primary"]:hover { background: @hover; }
QPushButton[role="primary"]:focus { border: 2px solid @text; padding: 10px 16px; }
QPushButton[role="primary"]:disabled { background: @border; color: @muted; }
QPushButton[role="choice"] { background: @surface; color: @text; border: 1px solid @border; border-radius: 10px;
                             padding: 13px 16px; text-align: left; font-size: 15px; font-weight: 600; }
QPushButton[role="choice"]:hover, QPushButton[role="choice"]:focus { border: 1px solid @primary; background: @raised; }
QPushButton[role="text"] { background: transparent; color: @primary; border: none; padding: 8px 6px; font-weight: 600; }
QPushButton[role="text"]:hover, QPushButton[role="text"]:focus { color: @hover; text-decoration: underline; }
QPushButton[role="link"] { background: transparent; color: @secondary; border: none; padding: 8px 6px; font-weight: 600; }
QPushButton[role="link"]:hover, QPushButton[role="link"]:focus { text-decoration: underline; }
QScrollArea { background: transparent; border: none; }
)");
    const std::pair<const char *, QColor> colours[] = {
        {"@primary", AppTheme::kPrimary},         {"@secondary", AppTheme::kSecondary},
        {"@border", AppTheme::kBorderDim},        {"@surface", AppTheme::kSurface},
        {"@raised", AppTheme::kSurfaceRaised},    {"@text", AppTheme::kText},
        {"@ink", AppTheme::kBackgroundBottom},    {"@light", AppTheme::kTextLight},
        {"@hover", AppTheme::kPrimary.lighter(112)}, {"@muted", AppTheme::kTextMuted},
    };
    // Plain text replacement, so no token may begin with another: a new "@textSoft" would have its
    // "@text" part replaced first. HexRgb drops any alpha.
    for (const auto &[token, colour] : colours)
        sheet.replace(QLatin1String(token), colour.name(QColor::HexRgb));
    return sheet;
}

} // namespace

// Replaces QLabel's height guess by the height the wrapped text takes at the label's current
// width. Before the first layout, with a width of 1 or less, the hinted width is used.
QSize WrappingLabel::sizeHint() const
{
    QSize size = QLabel::sizeHint();
    if (wordWrap()) {
        const int width = this->width() > 1 ? this->width() : size.width();
        size.setHeight(heightForWidth(width));
    }
    return size;
}

// Raises the minimum height to the whole wrapped text, so a tight layout cannot squeeze lines
// away.
QSize WrappingLabel::minimumSizeHint() const
{
    QSize size = QLabel::minimumSizeHint();
    if (wordWrap() && width() > 1)
        size.setHeight(heightForWidth(width()));
    return size;
}

void WrappingLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // A new width can change the number of lines, so the layout must ask for the hints again.
    // Height-only changes are ignored, as they would only cause needless further layout passes.
    if (wordWrap() && event->size().width() != event->oldSize().width())
        updateGeometry();
}

namespace {

// Used by both the size hints and paintEvent(); if the two disagreed, text would wrap or be cut at
// a width the layout had not planned for.
constexpr int kLinkPadding = 8;
constexpr int kChoicePadding = 16;
constexpr int kChevronWidth = 14;

} // namespace

OnboardingButton::OnboardingButton(Kind kind, QWidget *parent) : QPushButton(parent), m_kind(kind)
{
    // Indexed by the numeric value of Kind, so the order must follow that enum. The strings are
    // matched by the role selectors of the frame's style sheet.
    static const char *roles[] = {"primary", "text", "link", "choice"};
    setProperty("role", QString::fromLatin1(roles[int(kind)]));
    setCursor(Qt::PointingHandCursor);
    if (kind == Kind::primary)
        setMinimumHeight(46);
    // Without this flag in the size policy, layouts would not ask heightForWidth(), and a wrapped
    // link would get the height of its hint.
    if (kind == Kind::link) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
}

void OnboardingButton::setLabel(const QString &label)
{
    // Kept apart from QPushButton's text(): link and choice buttons paint m_label, while primary
    // and text buttons show what setText() gave them. With text() empty, the accessible name has
    // to be set explicitly. Choices also get a tooltip because their name may be elided.
    m_label = label;
    setAccessibleName(label);
    if (m_kind == Kind::choice)
        setToolTip(label);
    updateGeometry();
    update();
}

QSize OnboardingButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    switch (m_kind) {
    case Kind::link: {
        // The 2 spare pixels keep the label from wrapping at its own hinted width: 150 px of text
        // gives 168, and heightForWidth(168) wraps at 152.
        const int width = metrics.horizontalAdvance(m_label) + 2 * kLinkPadding + 2;
        return QSize(width, heightForWidth(width));
    }
    case Kind::choice:
        // Adds 58 px to the text, while paintEvent() reserves 54: a 100 px name gives a hint of
        // 158 and a text box of 104, so it is not elided.
        return QSize(metrics.horizontalAdvance(m_label) + 2 * kChoicePadding + kChevronWidth + 12,
                     metrics.height() + 28);
    default:
        return QPushButton::sizeHint();
    }
}

QSize OnboardingButton::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    switch (m_kind) {
    case Kind::link:
        // A link may shrink to 120 px, or less if its text is shorter, because it can wrap.
        return QSize(qMin(sizeHint().width(), 120), metrics.height() + 2 * kLinkPadding);
    case Kind::choice:
        // Leaves room for at least the ellipsis, since a choice elides its name instead of
        // wrapping.
        return QSize(2 * kChoicePadding + kChevronWidth + metrics.horizontalAdvance(QStringLiteral("…")) + 12,
                     metrics.height() + 28);
    default:
        return QPushButton::minimumSizeHint();
    }
}

bool OnboardingButton::hasHeightForWidth() const
{
    return m_kind == Kind::link;
}

int OnboardingButton::heightForWidth(int width) const
{
    if (m_kind != Kind::link)
        return QPushButton::heightForWidth(width);
    const QFontMetrics metrics(font());
    // Measures with the same side padding and word wrap as paintEvent(). The height of 10000
    // leaves lines unlimited, and qMax keeps the box positive when the width is below the padding.
    // Two lines of 18 px give 36 + 16 = 52.
    const QRect box = metrics.boundingRect(QRect(0, 0, qMax(1, width - 2 * kLinkPadding), 10000),
                                           Qt::AlignHCenter | Qt::TextWordWrap, m_label);
    return box.height() + 2 * kLinkPadding;
}

// Makes plain Return press the button, which QPushButton leaves to dialogs; Space and other keys
// go to the base class. animateClick() shows the press and emits clicked a moment later, not
// within this call.
void OnboardingButton::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        animateClick();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

// Leaves primary and text buttons to the style sheet and draws links and choices by hand, which
// allows a wrapped link and an elided name beside a chevron.
void OnboardingButton::paintEvent(QPaintEvent *event)
{
    if (m_kind == Kind::primary || m_kind == Kind::text) {
        QPushButton::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool lit = hasFocus() || underMouse();
    if (m_kind == Kind::link) {
        QFont font = this->font();
        font.setUnderline(lit);
        painter.setFont(font);
        painter.setPen(lit ? AppTheme::kSecondary.lighter(115) : AppTheme::kSecondary);
        painter.drawText(rect().adjusted(kLinkPadding, kLinkPadding, -kLinkPadding, -kLinkPadding),
                         Qt::AlignCenter | Qt::TextWordWrap, m_label);
        return;
    }
    // A choice: a raised row with the name and a chevron.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 10, 10);
    painter.fillPath(path, lit || isDown() ? AppTheme::kSurfaceRaised : AppTheme::kSurface);
    // The box is inset by half a pixel so that the 1 px outline falls on whole pixels and stays
    // inside the widget.
    painter.setPen(QPen(lit ? AppTheme::kPrimary : AppTheme::kBorderDim, 1));
    painter.drawPath(path);
    const QRect textBox = rect().adjusted(kChoicePadding, 0, -(kChoicePadding + kChevronWidth + 8), 0);
    painter.setFont(font());
    painter.setPen(AppTheme::kText);
    const QString shown = fontMetrics().elidedText(m_label, Qt::ElideRight, textBox.width());
    painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
    // The chevron.
    const qreal cx = width() - kChoicePadding - kChevronWidth / 2.0;
    // In a row 300 px wide the chevron is centred at 277 and spans 274 to 280, while the text box
    // ends at 262.
    const qreal cy = height() / 2.0;
    painter.setPen(QPen(lit ? AppTheme::kPrimary : AppTheme::kTextMuted, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(cx - 3, cy - 6), QPointF(cx + 3, cy), QPointF(cx - 3, cy + 6)}));
}

PageSwitcher::PageSwitcher(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

// Pages start hidden, so nothing shows until setCurrentWidget() picks one. Hidden pages take no
// space in the layout, and the switcher is therefore as tall as the current page, not the tallest.
void PageSwitcher::addWidget(QWidget *page)
{
    page->hide();
    layout()->addWidget(page);
}

void PageSwitcher::setCurrentWidget(QWidget *page)
{
    if (page == m_current)
        return;
    // Show the new page first, so focus never falls out of the screen.
    page->show();
    if (m_current)
        m_current->hide();
    m_current = page;
}

BusyIndicator::BusyIndicator(int diameter, QWidget *parent)
    : QWidget(parent), m_diameter(diameter), m_timer(new QTimer(this))
{
    setFixedSize(diameter, diameter);
    m_timer->setInterval(16);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // 6 degrees every 16 ms makes a full turn in 60 ticks, about 0.96 s.
        m_angle = (m_angle + 6) % 360;
        update();
    });
    setAccessibleName(QStringLiteral("busy"));
}

QSize BusyIndicator::sizeHint() const
{
    return QSize(m_diameter, m_diameter);
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A tenth of the diameter but at least 3 px: 40 gives 4, 20 gives 3. Insetting by half the
    // stroke keeps the ring inside the widget.
    const qreal stroke = qMax(3.0, m_diameter / 10.0);
    const QRectF box = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    painter.setPen(QPen(AppTheme::kBorderDim, stroke));
    painter.drawEllipse(box);
    painter.setPen(QPen(AppTheme::kPrimary, stroke, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counter-clockwise, so the negated start angle
    // makes the 100 degree arc turn clockwise.
    painter.drawArc(box, -m_angle * 16, 100 * 16);
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The timer runs only between show and hide, so an indicator on a hidden page causes no
    // wake-ups.
    m_timer->start();
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

OnboardingFrame::OnboardingFrame(QWidget *parent)
    : QWidget(parent), m_title(new WrappingLabel), m_lead(onboarding::label(onboarding::Tone::muted)),
      m_card(new QFrame), m_link(new OnboardingButton(OnboardingButton::Kind::link))
{
    // Set on the frame, the sheet also reaches widgets added later through setBody().
    setStyleSheet(frameStyleSheet());

    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 32, 24, 32);
    layout->setSpacing(0);
    // This stretch and the one at the end centre the column when the window is taller than its
    // content.
    layout->addStretch(1);

    auto *wordmark = new QaviWordmark(56);
    layout->addWidget(wordmark, 0, Qt::AlignHCenter);
    layout->addSpacing(28);

    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(AppTheme::font(26, 700));
    m_title->setAlignment(Qt::AlignHCenter);
    m_title->setWordWrap(true);
    layout->addWidget(m_title);
    layout->addSpacing(10);

    m_lead->setAlignment(Qt::AlignHCenter);
    m_lead->setFont(AppTheme::font(15));
    // Hidden until setLead() gets a non-empty text. The spacings around it remain, so title and
    // card are then 10 + 24 = 34 px apart.
    m_lead->hide();
    layout->addWidget(m_lead);
    layout->addSpacing(24);

    m_card->setObjectName(QStringLiteral("OnboardingCard"));
    m_cardLayout = new QVBoxLayout(m_card);
    m_cardLayout->setContentsMargins(28, 28, 28, 28);
    layout->addWidget(m_card);
    layout->addSpacing(18);

    m_link->setObjectName(QStringLiteral("onboardingLink"));
    connect(m_link, &QPushButton::clicked, this, &OnboardingFrame::linkActivated);
    layout->addWidget(m_link);
    layout->addStretch(1);

    auto *content = new ContentBounds(column, kMaxContentWidth);
    content->setObjectName(QStringLiteral("OnboardingContent"));
    auto *scroll = new QScrollArea;
    // The content follows the viewport's width and grows at least to its height, which the
    // stretches rely on. With the horizontal bar off, text has to wrap or elide to fit.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(content);
    // Must come after setWidget(), which turns background filling on for the widget it takes.
    content->setAutoFillBackground(false);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

void OnboardingFrame::setTitle(const QString &title)
{
    m_title->setText(title);
}

void OnboardingFrame::setLead(const QString &lead)
{
    m_lead->setText(lead);
    m_lead->setVisible(!lead.isEmpty());
}

void OnboardingFrame::setLinkText(const QString &text)
{
    m_link->setLabel(text);
}

// Takes ownership of the body: the previous one is deleted, which also removes it from the card.
// Passing the same body again must return early, or it would be deleted and then added. Null
// leaves the card empty.
void OnboardingFrame::setBody(QWidget *body)
{
    if (m_body == body)
        return;
    delete m_body;
    m_body = body;
    if (body)
        m_cardLayout->addWidget(body);
}

namespace onboarding {

OnboardingButton *primaryButton(QWidget *parent)
{
    return new OnboardingButton(OnboardingButton::Kind::primary, parent);
}

OnboardingButton *textButton(QWidget *parent)
{
    return new OnboardingButton(OnboardingButton::Kind::text, parent);
}

OnboardingButton *choiceButton(const QString &name, QWidget *parent)
{
    auto *button = new OnboardingButton(OnboardingButton::Kind::choice, parent);
    button->setLabel(name);
    return button;
}

// Makes a wrapping label in one of the tones. Plain text keeps markup in a string from being
// interpreted. The colour sits in the palette, so a general QLabel colour rule in the frame's
// sheet would override it. Callers may replace the 15 px font afterwards, as the choice heading
// does.
WrappingLabel *label(Tone tone, QWidget *parent)
{
    auto *label = new WrappingLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    switch (tone) {
    case Tone::body:
        palette.setColor(QPalette::WindowText, AppTheme::kText);
        break;
    case Tone::muted:
        palette.setColor(QPalette::WindowText, AppTheme::kTextLight);
        break;
    case Tone::error:
        palette.setColor(QPalette::WindowText, AppTheme::kError);
        break;
    }
    label->setPalette(palette);
    label->setFont(AppTheme::font(15));
    return label;
}

} // namespace onboarding

} // namespace qavi
