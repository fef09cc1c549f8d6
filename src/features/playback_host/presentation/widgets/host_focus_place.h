#pragma once

// Where the keyboard focus is in a host page that a snapshot (or a step of its own) rebuilds, so
// that the rebuilt page gives it back to the control the user was on.

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

namespace qavi {

// A part of a page that stands for one thing among alike parts (a player's row of the player list)
// carries that thing's id in this property. Keys on a control inside such a part go back only to
// the rebuilt part with the same id, whichever place it now has among the others.
inline constexpr char kHostFocusOwner[] = "hostFocusOwner";

// Read it first, before anything of the old page is hidden, moved or reparented: Qt moves the
// focus on from each of those, and what it held is no longer known afterwards. It gives the focus
// back to the control it was on when that control stays (a kept form), else to the rebuilt one that
// stands for it: the same kind of control with the same object name (without one, the same
// accessible name or button text), counted the same number into the page, or into the part of the
// same owner (kHostFocusOwner) when it was inside one. A line edit gets back its text, cursor and
// selection.
class HostFocusPlace {
public:
    // The focus within `page` now; nothing when it is elsewhere.
    explicit HostFocusPlace(QWidget *page);

    // Whether the focus was in the page.
    bool inPage() const { return bool(m_control); }

    // Lets go of the focus when `part` holds it, so that hiding or moving `part` hands it to no other
    // control on the way (Qt's move would announce that control, and a scroll area would scroll to
    // it). Call right after reading, before `part` is touched.
    void release(const QWidget *part) const;
    // Releases `part` as above, then hides it and lets it go (deleted later); `part` is null after.
    template<typename Widget>
    void discard(QPointer<Widget> &part) const
    {
        if (!part)
            return;
        release(part);
        part->hide();
        part->deleteLater();
        part = nullptr;
    }

    // Puts the focus back on the control it was on or on the one standing for it; false when the
    // focus was not in the page or that control is gone (the caller then chooses where it goes).
    bool restore() const;

private:
    struct TypedText {
        QString text;
        int cursor = 0;
        int selectionStart = -1;
        int selectionLength = 0;
    };

    QWidget *standIn() const;
    QWidget *ownerPart() const;

    QPointer<QWidget> m_page;
    QPointer<QWidget> m_control;
    QByteArray m_type;
    QString m_objectName;
    QString m_name;
    // The id of the part (kHostFocusOwner) the control was in, if any.
    std::optional<QString> m_owner;
    // How many shown controls with the same kind and names come before it in the page, or in its
    // owner's part.
    int m_position = -1;
    std::optional<TypedText> m_typed;
};

} // namespace qavi
