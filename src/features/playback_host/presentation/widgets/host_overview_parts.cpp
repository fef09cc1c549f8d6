/*
 * Builds three widgets for the host's overview from the label, button and glyph makers of the page
 * kit, whose "role" properties let the shared style sheet give them their look. The call to action
 * and the notice get their content in the constructor, and a click on their button runs the
 * callback they were given. The header starts with an empty customer line and zeros, so it needs
 * setSnapshot() before it says anything true. Its arrays run in parallel: one index stands for the
 * same count in the widgets, numbers and labels.
 */
#include "features/playback_host/presentation/widgets/host_overview_parts.h"

#include "core/theme/app_theme.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>

namespace qavi {

HostCenteredAction::HostCenteredAction(HostGlyph glyph, const QString &title, const QString &message,
                                       const QString &buttonLabel, std::function<void()> action, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("HostCenteredAction"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    // This stretch and the equal one after the column share the spare height, which keeps the
    // column in the vertical middle.
    outer->addStretch(1);
    auto *column = new QWidget(this);
    // The cap makes a long headline or message wrap at 480 pixels instead of running across a wide
    // page.
    column->setMaximumWidth(480);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(makeHostGlyphLabel(glyph, HostColours::kAccent, 56, column), 0, Qt::AlignHCenter);
    layout->addSpacing(4);
    m_title = makeHostLabel(QStringLiteral("headline"), title, column, true);
    m_title->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_title);
    m_message = makeHostLabel(QStringLiteral("message"), message, column, true);
    m_message->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_message);
    layout->addSpacing(8);
    m_button = makeHostButton(QStringLiteral("filled"), buttonLabel, column);
    m_button->setObjectName(QStringLiteral("HostCenteredActionButton"));
    // The callback is moved into the connection, which lives as long as the button and this
    // widget. Calling an empty std::function would throw, so a missing action just makes the click
    // do nothing.
    connect(m_button, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action)
            action();
    });
    layout->addWidget(m_button, 0, Qt::AlignHCenter);
    outer->addWidget(column, 0, Qt::AlignHCenter);
    outer->addStretch(1);
}

HostNotice::HostNotice(const QString &objectName, const QString &text, const QString &buttonLabel,
                       std::function<void()> action, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(objectName);
    // Matches the QFrame[role="notice"] rule, which works because this class derives from QFrame.
    setProperty("role", QStringLiteral("notice"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 12, 12);
    layout->setSpacing(12);
    layout->addWidget(makeHostGlyphLabel(HostGlyph::warning, HostColours::kWarning, 22, this), 0, Qt::AlignVCenter);
    m_text = makeHostLabel(QStringLiteral("noticeText"), text, this, true);
    // Only the text has a stretch factor, so it takes the spare width and wraps there while the
    // icon and button keep their size.
    layout->addWidget(m_text, 1, Qt::AlignVCenter);
    m_button = makeHostButton(QStringLiteral("text"), buttonLabel, this);
    connect(m_button, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action)
            action();
    });
    layout->addWidget(m_button, 0, Qt::AlignVCenter);
}

HostOverviewHeader::HostOverviewHeader(const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent), m_l10n(l10n), m_layout(new QBoxLayout(QBoxLayout::LeftToRight, this))
{
    setObjectName(QStringLiteral("HostOverviewHeader"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(16);
    auto *titles = new QWidget(this);
    auto *titleLayout = new QVBoxLayout(titles);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(2);
    auto *title = makeHostLabel(QStringLiteral("title"), l10n.pick(u"Players on this computer", u"Bộ phát trên máy tính này"),
                                titles, true);
    title->setObjectName(QStringLiteral("HostOverviewTitle"));
    titleLayout->addWidget(title);
    m_customer = makeHostLabel(QStringLiteral("subtitle"), QString(), titles, true);
    m_customer->setObjectName(QStringLiteral("HostCustomerName"));
    titleLayout->addWidget(m_customer);
    // With the stretch here, the titles take the spare width and push the counts to the right edge
    // while the two stand side by side.
    m_layout->addWidget(titles, 1);

    auto *metrics = new QWidget(this);
    auto *metricsLayout = new QHBoxLayout(metrics);
    metricsLayout->setContentsMargins(0, 0, 0, 0);
    metricsLayout->setSpacing(28);
    // Kept as members because setSnapshot() needs them again for the accessible names.
    m_metricLabels[0] = l10n.pick(u"configured", u"đã cấu hình");
    m_metricLabels[1] = l10n.pick(u"playing", u"đang phát");
    m_metricLabels[2] = l10n.pick(u"problems", u"cần xử lý");
    const char *names[] = {"HostMetricConfigured", "HostMetricPlaying", "HostMetricProblems"};
    for (int i = 0; i < 3; ++i) {
        m_metrics[i] = new QWidget(metrics);
        m_metrics[i]->setObjectName(QString::fromLatin1(names[i]));
        auto *metric = new QVBoxLayout(m_metrics[i]);
        metric->setContentsMargins(0, 0, 0, 0);
        metric->setSpacing(0);
        m_numbers[i] = makeHostLabel(QStringLiteral("metricNumber"), QStringLiteral("0"), m_metrics[i]);
        metric->addWidget(m_numbers[i]);
        metric->addWidget(makeHostLabel(QStringLiteral("metricLabel"), m_metricLabels[i], m_metrics[i]));
        metricsLayout->addWidget(m_metrics[i]);
    }
    // Bottom alignment sets the counts level with the foot of the titles in a row; left alignment
    // puts them under the title's start once stacked.
    m_layout->addWidget(metrics, 0, Qt::AlignLeft | Qt::AlignBottom);
}

// Changes texts and colour on the existing widgets, so it can be called again for each new
// snapshot without rebuilding the header.
void HostOverviewHeader::setSnapshot(const HostPresentationSnapshot &snapshot)
{
    m_customer->setText(snapshot.customerName() ? *snapshot.customerName()
                                                : m_l10n.pick(u"Customer not verified", u"Chưa xác thực khách hàng"));
    // Always the whole computer, whatever the search shows.
    const int counts[] = {int(snapshot.devices().size()), snapshot.playingCount(), snapshot.problemCount()};
    for (int i = 0; i < 3; ++i) {
        m_numbers[i]->setText(QString::number(counts[i]));
        m_metrics[i]->setAccessibleName(m_metricLabels[i] + u": " + QString::number(counts[i]));
    }
    const bool problems = counts[2] > 0;
    // A widget's own sheet outranks the page's, so only the colour changes and the metricNumber
    // font stays. One problem gives "color: #ea8375;", and an empty sheet at zero brings the
    // page's colour back.
    m_numbers[2]->setStyleSheet(problems ? QString(u"color: " + HostColours::kWarning.name() + u';') : QString());
}

void HostOverviewHeader::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The header's own width decides, not the window's: 600 still gives one row, 599 stacks the
    // counts under the titles.
    const auto direction = width() >= kWrapWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (m_layout->direction() != direction)
        m_layout->setDirection(direction);
}

} // namespace qavi
