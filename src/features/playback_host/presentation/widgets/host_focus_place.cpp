#include "features/playback_host/presentation/widgets/host_focus_place.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QVariant>

namespace qavi {

namespace {

// What tells a control apart beyond its kind and object name: nothing when it has an object name
// (a control named so keeps its name whatever its label says, "Play" or "Pause"), else its
// accessible name or its text.
QString nameOf(const QWidget *control)
{
    if (!control->objectName().isEmpty())
        return QString();
    QString name = control->accessibleName();
    if (name.isEmpty()) {
        if (const auto *button = qobject_cast<const QAbstractButton *>(control))
            name = button->text();
    }
    return name;
}

// The page's shown controls of the kind and names, in the page's order (the order Tab follows for
// controls built in order). A part being rebuilt is hidden by then, so only the rebuilt one counts.
QList<QWidget *> shownAlike(QWidget *scope, const QByteArray &type, const QString &objectName, const QString &name)
{
    QList<QWidget *> alike;
    for (QWidget *candidate : scope->findChildren<QWidget *>()) {
        if (candidate->metaObject()->className() == type && candidate->objectName() == objectName &&
            candidate->isVisibleTo(scope) && nameOf(candidate) == name)
            alike << candidate;
    }
    return alike;
}

// The innermost part of `page` around `control` that names its owner.
QWidget *ownerAround(const QWidget *page, QWidget *control)
{
    for (QWidget *part = control->parentWidget(); part && part != page; part = part->parentWidget()) {
        if (part->property(kHostFocusOwner).isValid())
            return part;
    }
    return nullptr;
}

} // namespace

HostFocusPlace::HostFocusPlace(QWidget *page) : m_page(page)
{
    QWidget *focus = page ? page->window()->focusWidget() : nullptr;
    if (!focus || !page->isAncestorOf(focus))
        return;
    m_control = focus;
    m_type = focus->metaObject()->className();
    m_objectName = focus->objectName();
    m_name = nameOf(focus);
    QWidget *owner = ownerAround(page, focus);
    if (owner)
        m_owner = owner->property(kHostFocusOwner).toString();
    m_position = int(shownAlike(owner ? owner : page, m_type, m_objectName, m_name).indexOf(focus));
    if (const auto *edit = qobject_cast<const QLineEdit *>(focus)) {
        m_typed = TypedText{edit->text(), edit->cursorPosition(), edit->selectionStart(),
                            int(edit->selectionLength())};
    }
}

void HostFocusPlace::release(const QWidget *part) const
{
    if (m_control && part && (part == m_control || part->isAncestorOf(m_control)))
        m_control->clearFocus();
}

QWidget *HostFocusPlace::standIn() const
{
    if (!m_page || !m_control)
        return nullptr;
    // A control that was kept (moved into the rebuilt page) is its own stand-in.
    if (m_page->isAncestorOf(m_control) && m_control->isVisibleTo(m_page))
        return m_control;
    if (m_position < 0)
        return nullptr;
    // Inside an owner's part, only that owner's rebuilt part can stand for it: the part now in its
    // place belongs to another (a row above went, or came).
    QWidget *scope = m_owner ? ownerPart() : m_page.data();
    if (!scope)
        return nullptr;
    const QList<QWidget *> alike = shownAlike(scope, m_type, m_objectName, m_name);
    return m_position < alike.size() ? alike[m_position] : nullptr;
}

QWidget *HostFocusPlace::ownerPart() const
{
    for (QWidget *part : m_page->findChildren<QWidget *>()) {
        const QVariant owner = part->property(kHostFocusOwner);
        if (owner.isValid() && owner.toString() == *m_owner && part->isVisibleTo(m_page))
            return part;
    }
    return nullptr;
}

bool HostFocusPlace::restore() const
{
    QWidget *control = standIn();
    if (!control || !control->isEnabled() || !(control->focusPolicy() & Qt::TabFocus))
        return false;
    control->setFocus(Qt::OtherFocusReason);
    auto *edit = qobject_cast<QLineEdit *>(control);
    if (!edit || !m_typed)
        return true;
    // A rebuilt field takes what was typed into the one it replaces; a kept one still has it, unless
    // the page gave it a text of its own.
    if (control != m_control && !edit->isReadOnly())
        edit->setText(m_typed->text);
    if (edit->text() != m_typed->text)
        return true;
    if (m_typed->selectionLength > 0) {
        // The cursor stays at the end the selection was made towards.
        const int start = m_typed->selectionStart;
        const int length = m_typed->selectionLength;
        if (m_typed->cursor == start)
            edit->setSelection(start + length, -length);
        else
            edit->setSelection(start, length);
    } else {
        edit->setCursorPosition(m_typed->cursor);
    }
    return true;
}

} // namespace qavi
