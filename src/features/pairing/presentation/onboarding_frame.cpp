#include "features/pairing/presentation/onboarding_frame.h"

#include "core/theme/app_theme.h"
#include "core/widgets/content_bounds.h"
#include "core/widgets/qavi_wordmark.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace qavi {

namespace {

// The look of everything inside the frame; colours come from the theme by role.
QString frameStyleSheet()
{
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
    for (const auto &[token, colour] : colours)
        sheet.replace(QLatin1String(token), colour.name(QColor::HexRgb));
    return sheet;
}

} // namespace

BusyIndicator::BusyIndicator(int diameter, QWidget *parent)
    : QWidget(parent), m_diameter(diameter), m_timer(new QTimer(this))
{
    setFixedSize(diameter, diameter);
    m_timer->setInterval(16);
    connect(m_timer, &QTimer::timeout, this, [this] {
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
    const qreal stroke = qMax(3.0, m_diameter / 10.0);
    const QRectF box = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    painter.setPen(QPen(AppTheme::kBorderDim, stroke));
    painter.drawEllipse(box);
    painter.setPen(QPen(AppTheme::kPrimary, stroke, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(box, -m_angle * 16, 100 * 16);
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer->start();
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

OnboardingFrame::OnboardingFrame(QWidget *parent)
    : QWidget(parent), m_title(new QLabel), m_lead(onboarding::label(onboarding::Tone::muted)), m_card(new QFrame),
      m_link(new QPushButton)
{
    setStyleSheet(frameStyleSheet());

    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 32, 24, 32);
    layout->setSpacing(0);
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
    m_lead->hide();
    layout->addWidget(m_lead);
    layout->addSpacing(24);

    m_card->setObjectName(QStringLiteral("OnboardingCard"));
    m_cardLayout = new QVBoxLayout(m_card);
    m_cardLayout->setContentsMargins(28, 28, 28, 28);
    layout->addWidget(m_card);
    layout->addSpacing(18);

    m_link->setProperty("role", QStringLiteral("link"));
    m_link->setCursor(Qt::PointingHandCursor);
    m_link->setObjectName(QStringLiteral("onboardingLink"));
    connect(m_link, &QPushButton::clicked, this, &OnboardingFrame::linkActivated);
    layout->addWidget(m_link, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    auto *content = new ContentBounds(column, kMaxContentWidth);
    content->setObjectName(QStringLiteral("OnboardingContent"));
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(content);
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
    m_link->setText(onboarding::literalButtonText(text));
}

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

QString literalButtonText(const QString &text)
{
    QString out = text;
    return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void showPage(QStackedWidget *pages, QWidget *page)
{
    for (int i = 0; i < pages->count(); ++i) {
        QWidget *each = pages->widget(i);
        const auto policy = each == page ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        each->setSizePolicy(policy, policy);
    }
    pages->setCurrentWidget(page);
    pages->updateGeometry();
}

QPushButton *primaryButton(QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setProperty("role", QStringLiteral("primary"));
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(46);
    return button;
}

QPushButton *textButton(QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setProperty("role", QStringLiteral("text"));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QPushButton *choiceButton(const QString &name, QWidget *parent)
{
    auto *button = new QPushButton(literalButtonText(name), parent);
    button->setProperty("role", QStringLiteral("choice"));
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(name);
    return button;
}

QLabel *label(Tone tone, QWidget *parent)
{
    auto *label = new QLabel(parent);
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
