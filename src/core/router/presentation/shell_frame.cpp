#include "core/router/presentation/shell_frame.h"

#include "core/theme/app_theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace qavi {

namespace {

// The bar under the branches: a slightly raised surface.
class TabBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QColor fill = AppTheme::kSurface;
        fill.setAlphaF(0.85);
        painter.fillRect(rect(), fill);
        painter.setPen(AppTheme::kBorderDim);
        painter.drawLine(rect().topLeft(), rect().topRight());
    }
};

} // namespace

ShellFrame::ShellFrame(QWidget *parent)
    : QWidget(parent), m_layout(new QVBoxLayout(this)), m_branches(new QStackedWidget(this))
{
    setObjectName(QStringLiteral("AppShell"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    for (int i = 0; i < kShellBranchCount; ++i) {
        auto *stack = new QStackedWidget(m_branches);
        stack->setObjectName(branchRootLocation(i));
        m_branchStacks[std::size_t(i)] = stack;
        m_branches->addWidget(stack);
    }
    m_layout->addWidget(m_branches, 1);

    auto *bar = new TabBar(this);
    auto *tabs = new QHBoxLayout(bar);
    tabs->setContentsMargins(0, 8, 0, 8);
    tabs->setSpacing(0);
    for (int i = 0; i < kShellBranchCount; ++i) {
        auto *tab = new QToolButton(bar);
        tab->setCheckable(true);
        tab->setAutoRaise(true);
        tab->setCursor(Qt::PointingHandCursor);
        tab->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        tab->setFont(AppTheme::font(12, 600));
        tab->setStyleSheet(QStringLiteral("QToolButton { color: %1; padding: 6px; border: none; }"
                                          "QToolButton:checked { color: %2; }")
                               .arg(AppTheme::kTextMuted.name(), AppTheme::kPrimary.name()));
        connect(tab, &QToolButton::clicked, this, [this, i] {
            // The router decides which tab is current.
            m_tabs[std::size_t(i)]->setChecked(currentBranch() == i);
            Q_EMIT destinationSelected(i);
        });
        m_tabs[std::size_t(i)] = tab;
        tabs->addWidget(tab);
    }
    m_layout->addWidget(bar);
    setCurrentBranch(0);
    setLocalizations(AppLocalizations(AppLanguage::vi));
}

int ShellFrame::currentBranch() const
{
    return m_branches->currentIndex();
}

void ShellFrame::setCurrentBranch(int branch)
{
    m_branches->setCurrentIndex(branch);
    for (int i = 0; i < kShellBranchCount; ++i)
        m_tabs[std::size_t(i)]->setChecked(i == branch);
}

QString ShellFrame::destinationLabel(int branch) const
{
    return m_tabs[std::size_t(branch)]->text();
}

void ShellFrame::setLocalizations(const AppLocalizations &l10n)
{
    const QString labels[kShellBranchCount] = {l10n.pick(u"Explore", u"Khám phá"), l10n.pick(u"Schedule", u"Lịch"),
                                               l10n.pick(u"Library", u"Thư viện"), l10n.pick(u"Settings", u"Cài đặt")};
    for (int i = 0; i < kShellBranchCount; ++i) {
        m_tabs[std::size_t(i)]->setText(labels[i]);
        m_tabs[std::size_t(i)]->setAccessibleName(labels[i]);
    }
}

void ShellFrame::setBanner(std::unique_ptr<QWidget> banner)
{
    if (m_banner) {
        // The old banner may be the one whose button led here.
        m_banner->hide();
        m_banner->deleteLater();
    }
    m_banner = banner.release();
    if (m_banner)
        m_layout->insertWidget(0, m_banner);
}

} // namespace qavi
