// The frame of a host page: its header with the way back, a scrolling column of bounded width
// rebuilt in place, the first control to focus, and the waiting ring.

#include "features/playback_host/presentation/widgets/host_setup_panels.h"

#include "core/theme/app_theme.h"
#include "core/widgets/content_bounds.h"
#include "features/playback_host/presentation/widgets/host_focus_place.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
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

HostPageColumn::HostPageColumn(int maxWidth, QWidget *parent) : QScrollArea(parent)
{
    setObjectName(QStringLiteral("HostPageScroll"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("HostPageColumn"));
    auto *outer = new QVBoxLayout(m_content);
    outer->setContentsMargins(8, 24, 8, 28);
    outer->setSpacing(0);
    setWidget(new ContentBounds(m_content, maxWidth));
    widget()->installEventFilter(this);
    QScrollBar *bar = verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (m_restoreTo < 0)
            return;
        bar->setValue(m_restoreTo);
        if (maximum >= m_restoreTo)
            m_restoreTo = -1;
    });
    // Once the user moves the view, that is where it stays.
    connect(bar, &QScrollBar::actionTriggered, this, [this] { m_restoreTo = -1; });
}

bool HostPageColumn::eventFilter(QObject *watched, QEvent *event)
{
    // The content grew or shrank (a list arrived, a notice showed): the scrolled range follows.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) {
        QEvent relayout(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(this, &relayout);
    }
    return QScrollArea::eventFilter(watched, event);
}

bool HostPageColumn::focusNextPrevChild(bool next)
{
    // A body that holds the keyboard focus is hidden for a rebuild (by its page, before renew()
    // reads the place to keep): Qt then moves the focus on from the hidden control, and
    // QScrollArea would scroll to that control, which is not where the user was. Only a move of
    // the user's (Tab, Shift+Tab, from a control that is shown) brings its control into view.
    const QWidget *focus = QApplication::focusWidget();
    if (focus && widget()->isAncestorOf(focus) && !focus->isVisible())
        return QWidget::focusNextPrevChild(next);
    return QScrollArea::focusNextPrevChild(next);
}

QBoxLayout *HostPageColumn::renew()
{
    m_scrolledTo = m_restoreTo >= 0 ? m_restoreTo : verticalScrollBar()->value();
    m_restoreTo = -1;
    if (m_body) {
        m_body->hide();
        m_body->deleteLater();
    }
    // Filled while hidden, so that its parts show together with it in settle().
    m_body = new QWidget(m_content);
    m_body->setObjectName(QStringLiteral("HostPageBody"));
    m_body->hide();
    auto *column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    static_cast<QBoxLayout *>(m_content->layout())->addWidget(m_body, 1);
    return column;
}

void HostPageColumn::settle()
{
    if (!m_body)
        return;
    m_body->show();
    // The new body's size counts at once, so that the view keeps its place rather than being
    // pulled to the top for a moment.
    m_content->layout()->activate();
    QEvent relayout(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(this, &relayout);
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(m_scrolledTo);
    // Should the body still grow, the view follows until it is back where it was.
    if (bar->value() != m_scrolledTo)
        m_restoreTo = m_scrolledTo;
}

namespace {

// Tells its column once the pop-up it watches has closed.
class PopupCloseWatch : public QObject {
public:
    PopupCloseWatch(QWidget *popup, std::function<void()> closed)
        : QObject(popup), m_closed(std::move(closed))
    {
        popup->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && m_closed) {
            watched->removeEventFilter(this);
            std::exchange(m_closed, nullptr)();
            deleteLater();
        }
        return QObject::eventFilter(watched, event);
    }

    ~PopupCloseWatch() override
    {
        if (m_closed)
            m_closed();
    }

private:
    std::function<void()> m_closed;
};

} // namespace

bool HostPageColumn::waitForPopup(std::function<void()> then)
{
    QWidget *popup = QApplication::activePopupWidget();
    if (!popup || !popup->isVisible())
        return false;
    QWidget *owner = popup->parentWidget();
    while (owner && owner != this)
        owner = owner->parentWidget();
    if (!owner)
        return false;
    m_afterPopup = std::move(then);
    if (!m_waiting) {
        m_waiting = true;
        const QPointer<HostPageColumn> self(this);
        new PopupCloseWatch(popup, [self] {
            // After the pop-up's own handling of the choice that closed it.
            QTimer::singleShot(0, self, [self] {
                if (!self)
                    return;
                self->m_waiting = false;
                if (auto then = std::exchange(self->m_afterPopup, nullptr))
                    then();
            });
        });
    }
    return true;
}

namespace {

// A control of `area` a user acts on: not a back button, a label or a scrolling frame.
bool isHostPageControl(const QWidget *candidate, const QWidget *area)
{
    return candidate->isVisibleTo(area) && candidate->isEnabled() && (candidate->focusPolicy() & Qt::TabFocus) &&
           !qobject_cast<const QLabel *>(candidate) && !qobject_cast<const QToolButton *>(candidate) &&
           !qobject_cast<const QScrollArea *>(candidate);
}

// Clears its flag at the user's first key or mouse press anywhere in the application, and goes.
class UserInputWatch : public QObject {
public:
    UserInputWatch(bool &flag, QObject *owner) : QObject(owner), m_flag(flag)
    {
        m_flag = true;
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonPress) {
            m_flag = false;
            qApp->removeEventFilter(this);
            deleteLater();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool &m_flag;
};

} // namespace

void HostPageColumn::giveFocusBack(const HostFocusPlace &focus)
{
    if (!focus.inPage())
        return;
    // Keys this column moved are not the user's choice until the user acts.
    if (!m_keysMoved && focus.restore())
        return;
    focusFirstHostControlInView(widget(), viewport());
    if (!m_keysMoved)
        new UserInputWatch(m_keysMoved, this);
}

void focusFirstHostControlInView(QWidget *area, QWidget *view)
{
    if (!area || !view)
        return;
    const QRect shown = view->rect();
    QWidget *first = nullptr;
    for (QWidget *candidate : area->findChildren<QWidget *>()) {
        if (!isHostPageControl(candidate, area))
            continue;
        if (shown.contains(QRect(candidate->mapTo(view, QPoint(0, 0)), candidate->size()))) {
            candidate->setFocus();
            return;
        }
        if (!first)
            first = candidate;
    }
    if (first)
        first->setFocus();
}

void focusFirstHostControl(QWidget *area)
{
    if (!area)
        return;
    for (QWidget *candidate : area->findChildren<QWidget *>()) {
        if (isHostPageControl(candidate, area)) {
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
