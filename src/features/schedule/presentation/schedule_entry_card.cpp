/*
 * Shows one slot of the weekly schedule as a card and turns clicks, left swipes and menu choices
 * into signals, without changing any schedule data. The contents sit on an inner face; a swipe
 * moves only that face, so what the card itself paints shows in the gap. A press records where it
 * began, moves turn the distance into an offset, and the release puts the face back and decides
 * which signal goes out. The channel last given to setChannel() supplies the label and decides
 * whether the next menu offers playing.
 */
#include "features/schedule/presentation/schedule_entry_card.h"

#include "core/theme/app_theme.h"
#include "features/schedule/presentation/schedule_style.h"
#include "features/schedule/presentation/schedule_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace qavi {

// canPlay is read once, here. A menu that is already open keeps its state when the card's channel
// changes; the next openMenu() picks up the new one.
ScheduleCardMenu::ScheduleCardMenu(const AppLocalizations &l10n, bool canPlay, QWidget *parent)
    : QFrame(parent, Qt::Popup)
{
    setObjectName(QStringLiteral("ScheduleCardMenu"));
    setAttribute(Qt::WA_DeleteOnClose);
    // The selectors depend on the object names set on the frame and on the delete button, so
    // renaming either drops its rules. The MenuDelete rule names two ids and therefore keeps its
    // colour over the general button rule.
    setStyleSheet(QStringLiteral(
                      "QFrame#ScheduleCardMenu { background: %1; border: 1px solid %2; border-radius: 10px; }"
                      "QFrame#ScheduleCardMenu QPushButton { background: transparent; border: none; border-radius: 6px;"
                      " padding: 9px 14px; font-size: 14px; text-align: left; color: %3; }"
                      "QFrame#ScheduleCardMenu QPushButton:hover, QFrame#ScheduleCardMenu QPushButton:focus { background: %4; }"
                      "QFrame#ScheduleCardMenu QPushButton:disabled { color: %5; }"
                      "QFrame#ScheduleCardMenu QPushButton#MenuDelete { color: %6; }")
                      .arg(AppTheme::kSurfaceRaised.name(), AppTheme::kBorderDim.name(), AppTheme::kText.name(),
                           AppTheme::kSurface.name(), AppTheme::kTextMuted.name(), AppTheme::kError.name()));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(2);
    m_playNow = new QPushButton(l10n.pick(u"Play now", u"Phát ngay"), this);
    m_playNow->setIcon(scheduleGlyphIcon(ScheduleGlyph::equalizer, AppTheme::kPrimary, 16));
    m_playNow->setEnabled(canPlay);
    m_delete = new QPushButton(ScheduleTexts::deleteLabel(l10n), this);
    m_delete->setObjectName(QStringLiteral("MenuDelete"));
    m_delete->setIcon(scheduleGlyphIcon(ScheduleGlyph::trash, AppTheme::kError, 16));
    column->addWidget(m_playNow);
    column->addWidget(m_delete);
    // The popup goes away before anyone reacts to the choice. With WA_DeleteOnClose, close() only
    // schedules the deletion, so the menu still exists when the signal is emitted on the next
    // line.
    connect(m_playNow, &QPushButton::clicked, this, [this] {
        close();
        Q_EMIT playNow();
    });
    connect(m_delete, &QPushButton::clicked, this, [this] {
        close();
        Q_EMIT deleteRequested();
    });
}

// Builds all parts once from the entry. No method replaces the entry afterwards, so a changed slot
// needs a new card; only the channel display can be updated.
ScheduleEntryCard::ScheduleEntryCard(ScheduleEntry entry, const AppLocalizations &l10n, QWidget *parent)
    : QFrame(parent), m_entry(std::move(entry)), m_l10n(l10n)
{
    setObjectName(QStringLiteral("ScheduleEntryCard"));
    setCursor(Qt::PointingHandCursor);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_face = new QFrame(this);
    m_face->setProperty("card", true);
    m_face->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    outer->addWidget(m_face);

    auto *column = new QVBoxLayout(m_face);
    column->setContentsMargins(18, 14, 8, 16);
    column->setSpacing(8);

    auto *top = new QHBoxLayout;
    top->setSpacing(8);
    m_times = makeScheduleLabel(QStringLiteral("slotTimes"), ScheduleTexts::slotTimes(m_entry), m_face, false);
    top->addWidget(m_times);
    const bool overnight = ScheduleTexts::isOvernight(m_entry.startMinute, m_entry.endMinute);
    m_moon = new ScheduleGlyphView(ScheduleGlyph::moon, AppTheme::kSecondary, 18, m_face);
    m_moon->setVisible(overnight);
    top->addWidget(m_moon);
    top->addStretch(1);
    m_menuButton = new QToolButton(m_face);
    m_menuButton->setProperty("role", QStringLiteral("icon"));
    m_menuButton->setIcon(scheduleGlyphIcon(ScheduleGlyph::more, AppTheme::kTextLight, 20));
    m_menuButton->setIconSize(QSize(20, 20));
    m_menuButton->setCursor(Qt::PointingHandCursor);
    m_menuButton->setAccessibleName(m_l10n.pick(u"Slot actions", u"Thao tác khung giờ"));
    connect(m_menuButton, &QToolButton::clicked, this, [this] { openMenu(); });
    top->addWidget(m_menuButton, 0, Qt::AlignTop);
    column->addLayout(top);

    m_overnight = makeScheduleLabel(QStringLiteral("overnight"), ScheduleTexts::overnightLine(m_l10n), m_face, false);
    m_overnight->setVisible(overnight);
    column->addWidget(m_overnight);

    auto *chips = new QHBoxLayout;
    chips->setSpacing(6);
    // Bit n of dowMask stands for day n. A mask of 5 (binary 101) gives chips for days 0 and 2,
    // and a mask of 0 gives none.
    for (int day = 0; day < 7; ++day) {
        if (!((m_entry.dowMask >> day) & 1))
            continue;
        auto *chip = makeScheduleLabel(QStringLiteral("dayChip"), ScheduleTexts::weekdayAbbreviation(m_l10n, day),
                                       m_face, false);
        chips->addWidget(chip);
        m_chips << chip;
    }
    chips->addStretch(1);
    column->addLayout(chips);

    m_source = new ScheduleElidedLabel(QStringLiteral("source"), m_face);
    m_source->setFullText(m_entry.sourceScheduleName);
    m_source->setVisible(!m_entry.sourceScheduleName.isEmpty());
    column->addWidget(m_source);

    auto *channel = new QHBoxLayout;
    channel->setSpacing(8);
    channel->addWidget(new ScheduleGlyphView(ScheduleGlyph::queue, AppTheme::kPrimary, 16, m_face));
    m_channelText = new ScheduleElidedLabel(QStringLiteral("channel"), m_face);
    channel->addWidget(m_channelText, 1);
    column->addLayout(channel);

    // The entry knows only the channel's id, so the id serves as the name, not marked missing,
    // until a caller supplies the real display.
    setChannel(ScheduleChannelDisplay{m_entry.channelId, false});
}

void ScheduleEntryCard::setChannel(const ScheduleChannelDisplay &channel)
{
    // Must be compared before m_channel is overwritten. Style rules that depend on a property are
    // not looked up again when it changes, hence the unpolish and polish, which are skipped when
    // only the name differs.
    const bool roleChanged = channel.missing != m_channel.missing;
    m_channel = channel;
    if (roleChanged) {
        m_channelText->setProperty("role", channel.missing ? QStringLiteral("channelMissing") : QStringLiteral("channel"));
        m_channelText->style()->unpolish(m_channelText);
        m_channelText->style()->polish(m_channelText);
    }
    elideTexts();
}

void ScheduleEntryCard::elideTexts()
{
    m_channelText->setFullText(m_channel.name);
}

// On a resize the layout places the face at the card's origin again, so a swipe in progress has to
// be reapplied or the face would jump back under the pointer.
void ScheduleEntryCard::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    elideTexts();
    if (m_swipe != 0)
        m_face->move(-m_swipe, 0);
}

// Replaces a menu that is still open, so the card shows one at a time. m_menu is a QPointer and
// turns null when a closed menu deletes itself, which makes the check at the start valid on later
// calls.
ScheduleCardMenu *ScheduleEntryCard::openMenu()
{
    if (m_menu)
        m_menu->close();
    auto *menu = new ScheduleCardMenu(m_l10n, !m_channel.missing, this);
    connect(menu, &ScheduleCardMenu::playNow, this, &ScheduleEntryCard::runNowRequested);
    connect(menu, &ScheduleCardMenu::deleteRequested, this, &ScheduleEntryCard::deleteRequested);
    // The size has to be settled before width() is used. The menu's right edge then lines up with
    // the button's: a 28 wide button and a 160 wide menu give an x offset of -132.
    menu->adjustSize();
    const QPoint below = m_menuButton->mapToGlobal(QPoint(m_menuButton->width() - menu->width(), m_menuButton->height()));
    menu->move(below);
    menu->show();
    m_menu = menu;
    return menu;
}

void ScheduleEntryCard::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressX = int(event->position().x());
        m_dragged = false;
    }
    QFrame::mousePressEvent(event);
}

// Positions are relative to the card, which stays still while the face moves, so the distance is
// not distorted by the swipe. Pressed at x 300, a move to 250 gives an offset of 50 and counts as
// a drag; a move to 294 gives 6 and still counts as a click. Once set, the drag flag stays until
// the next left press, even if the pointer returns.
void ScheduleEntryCard::mouseMoveEvent(QMouseEvent *event)
{
    if (m_pressX) {
        const int moved = *m_pressX - int(event->position().x());
        if (moved > 8)
            m_dragged = true;
        // Only towards the start edge.
        m_swipe = qBound(0, moved, width());
        m_face->move(-m_swipe, 0);
        update();
    }
    QFrame::mouseMoveEvent(event);
}

// The swipe state is copied and cleared before any signal, so the card is at rest again even if
// the deletion is declined. An offset of 96 or more asks to delete, a shorter drag does nothing,
// and a release without a drag edits only when it ends inside the card.
void ScheduleEntryCard::mouseReleaseEvent(QMouseEvent *event)
{
    const bool wasPressed = m_pressX.has_value();
    const int swiped = m_swipe;
    m_pressX.reset();
    m_swipe = 0;
    m_face->move(0, 0);
    update();
    if (!wasPressed || event->button() != Qt::LeftButton)
        return;
    if (m_dragged) {
        if (swiped >= kSwipeDeleteDistance)
            Q_EMIT deleteRequested();
        return;
    }
    if (rect().contains(event->position().toPoint()))
        Q_EMIT editRequested();
}

void ScheduleEntryCard::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    if (m_swipe <= 0)
        return;
    // The delete background revealed behind the face.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    QColor fill = AppTheme::kError;
    // The fill turns opaque at the same distance from which the release asks to delete, so the
    // user sees when letting go will count.
    fill.setAlpha(m_swipe >= kSwipeDeleteDistance ? 255 : 170);
    painter.fillPath(path, fill);
    // The icon keeps 20 pixels from the right edge: on a card 400 wide it spans x 356 to 380, and
    // the face has cleared it once the offset reaches 44.
    const QRectF icon(width() - 20 - 24, height() / 2.0 - 12, 24, 24);
    paintScheduleGlyph(painter, icon, ScheduleGlyph::trash, AppTheme::kBackgroundBottom);
}

} // namespace qavi
