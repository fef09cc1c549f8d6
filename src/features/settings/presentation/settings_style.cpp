/*
 * Gives the settings widgets their look: one style sheet filled with theme colours, and helpers
 * whose widgets it finds by dynamic property. makeSettingsCard sets `card` and makeSettingsLabel
 * sets `role` for its selectors to match, while setSettingsRole swaps a role later and forces a
 * new style lookup. SettingsSwitch stands apart and paints itself straight from the theme colours,
 * because the sheet has no rule for a track or knob.
 */
#include "features/settings/presentation/settings_style.h"

#include "core/theme/app_theme.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include <utility>

namespace qavi {

QString settingsStyleSheet()
{
    // Words starting with @ are placeholders, so this is not a valid style sheet until
    // withColourTokens has run. A role name such as "warning" can serve both labels and buttons
    // because the selectors also name the widget class. Two states together outrank one, so a chip
    // that is checked and disabled still looks chosen.
    QString sheet = QStringLiteral(R"(
QLabel[role="screenTitle"] { color: @text; font-size: 26px; font-weight: 700; }
QLabel[role="caption"] { color: @muted; font-size: 12px; font-weight: 700; letter-spacing: 1px; }
QFrame[card="true"] { background: @raised; border: 1px solid @border; border-radius: 14px; }
QFrame[card="true"] QLabel, QFrame[card="true"] QCheckBox, QFrame[card="true"] QRadioButton { background: transparent; border: none; }
QLabel[role="cardTitle"] { color: @text; font-size: 15px; font-weight: 600; }
QLabel[role="note"] { color: @light; font-size: 13px; }
QLabel[role="muted"] { color: @muted; font-size: 13px; }
QLabel[role="warning"] { color: @error; font-size: 13px; font-weight: 600; }
QLabel[role="rowLabel"] { color: @muted; font-size: 13px; }
QLabel[role="rowValue"] { color: @text; font-size: 14px; }
QLabel[role="rowValueStrong"] { color: @text; font-size: 14px; font-weight: 700; }
QLabel[role="usage"] { color: @text; font-size: 15px; font-weight: 600; }
QLabel[role="footer"] { color: @muted; font-size: 12px; }
QFrame[role="rule"] { background: @border; border: none; max-height: 1px; min-height: 1px; }
QProgressBar { background: @surface; border: none; border-radius: 4px; min-height: 8px; max-height: 8px; }
QProgressBar::chunk { background: @primary; border-radius: 4px; }
QRadioButton { color: @text; font-size: 14px; padding: 10px 12px; border-radius: 10px; }
QRadioButton:checked { color: @primary; font-weight: 600; background: @surface; }
QRadioButton:hover { background: @surface; }
QRadioButton::indicator { width: 14px; height: 14px; border-radius: 9px; border: 2px solid @muted; background: transparent; }
QRadioButton::indicator:checked { border: 2px solid @primary; background: @primary; }
QPushButton[role="chip"] { background: @surface; color: @light; border: 1px solid @border; border-radius: 15px;
                           padding: 6px 14px; font-size: 13px; font-weight: 600; }
QPushButton[role="chip"]:hover { border-color: @primary; }
QPushButton[role="chip"]:checked { background: @primary; color: @ink; border-color: @primary; }
QPushButton[role="chip"]:disabled { color: @muted; border-color: @border; }
QPushButton[role="chip"]:checked:disabled { background: @border; color: @light; }
QPushButton[role="secondary"] { background: @surface; color: @text; border: 1px solid @border; border-radius: 10px;
                                padding: 10px 14px; font-size: 13px; font-weight: 600; }
QPushButton[role="secondary"]:hover, QPushButton[role="secondary"]:focus { border-color: @primary; }
QPushButton[role="secondary"]:disabled { color: @muted; background: transparent; }
QPushButton[role="warning"] { background: transparent; color: @error; border: 1px solid @error; border-radius: 10px;
                              padding: 10px 14px; font-size: 13px; font-weight: 600; }
QPushButton[role="warning"]:hover, QPushButton[role="warning"]:focus { background: @errorTint; }
QPushButton[role="warning"]:disabled { color: @muted; border-color: @border; }
QPushButton[role="signOut"] { background: @errorTint; color: @error; border: 1px solid @error; border-radius: 12px;
                              padding: 13px 16px; font-size: 15px; font-weight: 700; }
QPushButton[role="signOut"]:hover, QPushButton[role="signOut"]:focus { background: @errorHover; }
QPushButton[role="languageOption"] { background: @surface; color: @light; border: 1px solid @border; border-radius: 10px;
                                     padding: 11px 14px; font-size: 14px; font-weight: 600; }
QPushButton[role="languageOption"]:checked { background: @primaryTint; color: @primary; border-color: @primary; }
QPushButton[role="text"] { background: transparent; color: @primary; border: none; padding: 6px 4px; font-weight: 600; }
QPushButton[role="text"]:hover, QPushButton[role="text"]:focus { text-decoration: underline; }
QScrollArea, QScrollArea > QWidget > QWidget#SettingsContent { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 4px 2px 4px 0; }
QScrollBar::handle:vertical { background: @border; border-radius: 4px; min-height: 40px; }
QScrollBar::handle:vertical:hover { background: @muted; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; background: none; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
)");
    QColor errorTint = AppTheme::kError;
    errorTint.setAlpha(28);
    QColor errorHover = AppTheme::kError;
    errorHover.setAlpha(52);
    QColor primaryTint = AppTheme::kPrimary;
    primaryTint.setAlpha(36);
    // HexArgb writes the alpha first, as Qt style sheets expect: alpha 28 becomes #1c followed by
    // the six colour digits. A plain name() would drop the alpha and make the tints solid.
    // @primary and @error are prefixes of these tokens, so filling in the short names first by
    // plain replacement would break the long ones.
    return AppTheme::withColourTokens(sheet, {
                                                 {"@primaryTint", primaryTint.name(QColor::HexArgb)},
                                                 {"@errorTint", errorTint.name(QColor::HexArgb)},
                                                 {"@errorHover", errorHover.name(QColor::HexArgb)},
                                             });
}

QFrame *makeSettingsCard(const QString &objectName, QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(objectName);
    // Set before the card is first polished, so the sheet's card selectors match without the
    // restyling that setSettingsRole needs.
    card->setProperty("card", true);
    return card;
}

QLabel *makeSettingsLabel(const QString &role, const QString &text, QWidget *parent, bool wrap)
{
    auto *label = new QLabel(parent);
    // The default format guesses from the content, so a text that contains tags would be drawn as
    // markup instead of literally.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(wrap);
    label->setProperty("role", role);
    return label;
}

void setSettingsRole(QWidget *widget, const QString &role)
{
    if (widget->property("role").toString() == role)
        return;
    // Qt does not re-evaluate property selectors when a dynamic property changes. Unpolish drops
    // the old look and polish applies the rules of the new role.
    widget->setProperty("role", role);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

SettingsSwitch::SettingsSwitch(QWidget *parent) : QCheckBox(parent)
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SettingsSwitch::sizeHint() const
{
    return QSize(44, 26);
}

bool SettingsSwitch::hitButton(const QPoint &pos) const
{
    // The whole widget reacts to a click. The base class asks the style where its own indicator
    // and label lie, which is not what paintEvent draws.
    return rect().contains(pos);
}

// Draws without the base class, so neither the style's indicator nor a text would appear. At 44 by
// 26 the track is 42 by 24 with radius 12, and the knob is 24 - 6 = 18 across with a gap of 3
// around it. Its left edge is at 4 when off and at 43 - 3 - 18 = 22 when on.
void SettingsSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on the outline, so one pixel of inset keeps the 2 px focus ring inside
    // the widget instead of clipping it.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    const bool on = isChecked();
    QColor fill = on ? AppTheme::kPrimary : AppTheme::kSurface;
    QColor knob = on ? AppTheme::kBackgroundBottom : AppTheme::kTextLight;
    QColor edge = on ? AppTheme::kPrimary : AppTheme::kBorderDim;
    // Replaces the colours chosen above; on and off still differ by the track fill and the side
    // the knob is on.
    if (!isEnabled()) {
        fill = on ? AppTheme::kBorderDim : AppTheme::kSurface;
        knob = AppTheme::kTextMuted;
        edge = AppTheme::kBorderDim;
    }
    painter.setPen(QPen(hasFocus() ? AppTheme::kText : edge, hasFocus() ? 2 : 1.2));
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const qreal diameter = track.height() - 6;
    const qreal x = on ? track.right() - 3 - diameter : track.left() + 3;
    painter.setPen(Qt::NoPen);
    painter.setBrush(knob);
    painter.drawEllipse(QRectF(x, track.top() + 3, diameter, diameter));
}

} // namespace qavi
