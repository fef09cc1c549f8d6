/*
 * Supplies the style sheet of the host's pages and the small widgets it applies to. Each maker
 * sets a "role" property, and a rule takes hold only where both the widget's class and its role
 * match a selector, so a new role needs a rule in the sheet as well. Glyph colours are the
 * exception: they are painted into the icon when it is made, and the sheet cannot change them
 * later. HostElidedLabel keeps its whole text apart from the shown one and cuts it anew whenever
 * the text or the size changes.
 */
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"

#include <QLabel>
#include <QResizeEvent>
#include <QPushButton>
#include <QToolButton>

namespace qavi {

// The locale controller is asked on each call, so nothing is cached here; without one the texts
// are English.
AppLocalizations HostScreenContext::l10n() const
{
    return locale ? locale->localizations() : AppLocalizations(AppLanguage::en);
}

QString hostPageStyleSheet()
{
    // The @names are no style sheet syntax and must all be replaced before Qt parses the text.
    // Some begin with another name: replacing @primary inside @primaryHover would leave a stray
    // "Hover" behind the colour. For the filled button, :disabled has to follow :hover, since the
    // later of two equally specific rules wins. The icon button is round because its 20 pixel icon
    // and 7 pixels of padding on either side make 34, twice the radius of 17. The scroll area
    // rules clear the viewport and its content, so the page's background shows through.
    const QString sheet = QStringLiteral(R"(
QLabel { background: transparent; }
QFrame[role="headerBar"] { background: @headerTint; border: none; border-bottom: 1px solid @border; }
QLabel[role="computerName"] { color: @light; font-size: 14px; font-weight: 600; }
QLabel[role="title"] { color: @text; font-size: 24px; font-weight: 700; }
QLabel[role="subtitle"] { color: @muted; font-size: 13px; }
QLabel[role="metricNumber"] { color: @text; font-size: 22px; font-weight: 700; }
QLabel[role="metricLabel"] { color: @muted; font-size: 12px; }
QLabel[role="headline"] { color: @text; font-size: 22px; font-weight: 700; }
QLabel[role="message"] { color: @light; font-size: 14px; }
QLabel[role="cellTitle"] { color: @text; font-size: 14px; font-weight: 600; }
QLabel[role="cellText"] { color: @light; font-size: 13px; }
QLabel[role="cellSub"] { color: @muted; font-size: 12px; }
QLabel[role="volume"] { color: @light; font-size: 13px; font-weight: 600; }
QLabel[role="columnHeader"] { color: @muted; font-size: 11px; font-weight: 700; letter-spacing: 1px; }
QLabel[role="empty"] { color: @muted; font-size: 14px; }
QLabel[role="footer"] { color: @muted; font-size: 12px; }
QLabel[role="noticeText"] { color: @text; font-size: 13px; }
QLabel[role="detailWarning"] { color: @error; font-size: 13px; font-weight: 600; }
QLabel[role="chipOk"] { color: @secondary; background: @okTint; border: 1px solid @okEdge; border-radius: 8px;
                        padding: 2px 10px; font-size: 12px; font-weight: 600; }
QLabel[role="chipWarn"] { color: @error; background: @errorTint; border: 1px solid @errorEdge; border-radius: 8px;
                          padding: 2px 10px; font-size: 12px; font-weight: 600; }
QFrame[role="notice"] { background: @errorTint; border: 1px solid @errorEdge; border-radius: 12px; }
QFrame[role="listCard"] { background: @raised; border: 1px solid @border; border-radius: 14px; }
QFrame[role="tableHead"] { background: transparent; border: none; border-bottom: 1px solid @border; }
QFrame[role="divider"] { background: @border; border: none; max-height: 1px; min-height: 1px; }
QWidget[role="row"] { background: transparent; }
QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QPushButton[role="filled"] { background: @primary; color: @ink; border: none; border-radius: 10px;
                             padding: 9px 16px; font-size: 13px; font-weight: 700; }
QPushButton[role="filled"]:hover, QPushButton[role="filled"]:focus { background: @primaryHover; }
QPushButton[role="filled"]:disabled { background: @border; color: @muted; }
QPushButton[role="outlined"] { background: transparent; color: @text; border: 1px solid @border; border-radius: 10px;
                               padding: 8px 14px; font-size: 13px; font-weight: 600; }
QPushButton[role="outlined"]:hover, QPushButton[role="outlined"]:focus { border-color: @primary; }
QPushButton[role="outlined"]:disabled { color: @muted; }
QPushButton[role="text"] { background: transparent; color: @primary; border: none; border-radius: 8px;
                           padding: 7px 10px; font-size: 13px; font-weight: 700; }
QPushButton[role="text"]:hover, QPushButton[role="text"]:focus { background: @primaryTint; }
QPushButton[role="text"]:disabled { color: @muted; }
QToolButton[role="icon"] { background: transparent; border: none; border-radius: 17px; padding: 7px; }
QToolButton[role="icon"]:hover, QToolButton[role="icon"]:focus { background: @hover; }
QToolButton[role="icon"]::menu-indicator { image: none; width: 0; }
QLineEdit[role="search"] { background: @surface; color: @text; border: 1px solid @border; border-radius: 10px;
                           padding: 8px 10px; font-size: 14px; selection-background-color: @primary; }
QLineEdit[role="search"]:focus { border-color: @primary; }
QMenu { background: @raised; color: @text; border: 1px solid @border; padding: 6px; }
QMenu::item { padding: 8px 18px; border-radius: 6px; }
QMenu::item:selected { background: @hover; }
QToolTip { background: @raised; color: @text; border: 1px solid @border; padding: 6px; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 4px 2px 4px 0; }
QScrollBar::handle:vertical { background: @border; border-radius: 4px; min-height: 40px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; background: none; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
)");
    // Takes the colour by value, so the shared constant keeps its own alpha. HexArgb puts the
    // alpha first, as Qt style sheets read it: kSuccess at 30 becomes "#1e97c6bf".
    const auto tint = [](QColor colour, int alpha) {
        colour.setAlpha(alpha);
        return colour.name(QColor::HexArgb);
    };
    // Lists just the colours derived for this sheet; plain tokens such as @text are left to
    // withColourTokens(). Alphas are out of 255, so the chip and notice fills at 28 and 30 stay
    // faint, about 11 percent, while their edges at 90 reach about 35.
    return AppTheme::withColourTokens(sheet, {
                                                 {"@headerTint", tint(AppTheme::kSurface, 200)},
                                                 {"@primaryHover", AppTheme::kPrimary.lighter(110).name()},
                                                 {"@primaryTint", tint(AppTheme::kPrimary, 36)},
                                                 {"@okTint", tint(HostColours::kSuccess, 30)},
                                                 {"@okEdge", tint(HostColours::kSuccess, 90)},
                                                 {"@errorTint", tint(HostColours::kWarning, 28)},
                                                 {"@errorEdge", tint(HostColours::kWarning, 90)},
                                                 {"@hover", tint(AppTheme::kText, 20)},
                                             });
}

QLabel *makeHostLabel(const QString &role, const QString &text, QWidget *parent, bool wrap)
{
    auto *label = new QLabel(parent);
    // By default a QLabel guesses whether its text is rich text. With plain text, a name that
    // holds "<b>" is shown as typed.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(wrap);
    // Set before the label is first shown, when the sheet is matched. Changing the role of a
    // visible widget later does not restyle it until its style is polished again.
    label->setProperty("role", role);
    return label;
}

QPushButton *makeHostButton(const QString &role, const QString &text, QWidget *parent, std::optional<HostGlyph> glyph,
                            const QColor &glyphColour)
{
    auto *button = new QPushButton(text, parent);
    button->setProperty("role", role);
    button->setCursor(Qt::PointingHandCursor);
    if (glyph) {
        QColor colour = glyphColour;
        // An invalid colour, the default argument, means "match the role": the dark background
        // colour on a filled button, the primary colour on a text button and the text colour on
        // the rest.
        if (!colour.isValid())
            colour = role == u"filled" ? AppTheme::kBackgroundBottom : role == u"text" ? AppTheme::kPrimary : AppTheme::kText;
        button->setIcon(hostGlyphIcon(*glyph, colour, 18));
        button->setIconSize(QSize(18, 18));
    }
    return button;
}

QToolButton *makeHostIconButton(HostGlyph glyph, const QString &tooltip, QWidget *parent, const QColor &colour)
{
    auto *button = new QToolButton(parent);
    button->setProperty("role", QStringLiteral("icon"));
    button->setIcon(hostGlyphIcon(glyph, colour, 20));
    button->setIconSize(QSize(20, 20));
    button->setToolTip(tooltip);
    // The button has no text of its own, so a screen reader needs the tooltip's words as its name.
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    return button;
}

QLabel *makeHostGlyphLabel(HostGlyph glyph, const QColor &colour, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // The picture is taken once, so another colour or size needs a new label. The fixed size keeps
    // a layout from stretching the square.
    label->setPixmap(hostGlyphIcon(glyph, colour, size).pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

HostElidedLabel::HostElidedLabel(const QString &role, const QString &text, QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setProperty("role", role);
    // Ignored makes the layout disregard the width of the text. Otherwise a long text would widen
    // its row, and a shortened one would ask for too little room to grow back.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Comes last because it already cuts the text, using the width and font of this moment;
    // resizeEvent() corrects the cut once a layout gives the label its real width.
    setFullText(text);
}

// Tooltip and accessible name get the whole text here, since the label's own text may end in an
// ellipsis.
void HostElidedLabel::setFullText(const QString &text)
{
    m_fullText = text;
    setToolTip(text);
    setAccessibleName(text);
    elide();
}

QSize HostElidedLabel::minimumSizeHint() const
{
    // An unwrapped QLabel reports the width of its current text as its minimum, which would stop
    // it from shrinking further. The height still comes from QLabel and so follows the font.
    return QSize(24, QLabel::minimumSizeHint().height());
}

void HostElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void HostElidedLabel::elide()
{
    // Cuts from m_fullText and not from text(), so letters lost on a narrow page return when it
    // widens. The lower bound of 0 covers a label narrower than its margins.
    const QString shown = fontMetrics().elidedText(m_fullText, Qt::ElideRight, std::max(0, contentsRect().width()));
    // Setting a text makes the label ask for a new layout, which can lead back here through
    // resizeEvent(); skipping an unchanged text ends that circle.
    if (shown != text())
        setText(shown);
}

} // namespace qavi
