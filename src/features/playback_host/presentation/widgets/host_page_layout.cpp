// The frame of a host page: its header with the way back, a scrolling column of bounded width,
// the first control to focus, and the waiting ring.

#include "features/playback_host/presentation/widgets/host_setup_panels.h"

#include "core/theme/app_theme.h"
#include "core/widgets/content_bounds.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>

namespace qavi {

QWidget *makeHostPageHeader(const AppLocalizations &l10n, const QString &title, std::function<void()> onBack,
                            QWidget *parent)
{
    auto *header = new QWidget(parent);
    header->setObjectName(QStringLiteral("HostPageHeader"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto *back = makeHostIconButton(HostGlyph::back, l10n.pick(u"Back", u"Quay lại"), header);
    back->setObjectName(QStringLiteral("HostPageBack"));
    QObject::connect(back, &QToolButton::clicked, header, std::move(onBack));
    row->addWidget(back, 0, Qt::AlignVCenter);
    auto *heading = makeHostLabel(QStringLiteral("title"), title, header, true);
    heading->setObjectName(QStringLiteral("HostPageTitle"));
    heading->setAccessibleDescription(QStringLiteral("heading"));
    row->addWidget(heading, 1, Qt::AlignVCenter);
    return header;
}

QWidget *makeHostScrollingColumn(QBoxLayout *&column, QWidget *parent, int maxWidth)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("HostPageColumn"));
    column = new QVBoxLayout(content);
    column->setContentsMargins(8, 24, 8, 28);
    column->setSpacing(16);
    scroll->setWidget(new ContentBounds(content, maxWidth));
    return scroll;
}

void focusFirstHostControl(QWidget *area)
{
    if (!area)
        return;
    for (QWidget *candidate : area->findChildren<QWidget *>()) {
        if (candidate->isVisibleTo(area) && candidate->isEnabled() && (candidate->focusPolicy() & Qt::TabFocus) &&
            !qobject_cast<QLabel *>(candidate) && !qobject_cast<QToolButton *>(candidate) &&
            !qobject_cast<QScrollArea *>(candidate)) {
            candidate->setFocus();
            return;
        }
    }
}

QWidget *makeHostWaiting(QWidget *parent)
{
    auto *holder = new QWidget(parent);
    holder->setObjectName(QStringLiteral("HostWaiting"));
    auto *centre = new QVBoxLayout(holder);
    centre->addWidget(makeHostGlyphLabel(HostGlyph::busy, AppTheme::kPrimary, 30, holder), 0, Qt::AlignCenter);
    return holder;
}

} // namespace qavi
