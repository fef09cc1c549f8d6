/*
 * Shows playlists as cards with a save toggle and arranges the cards into shelves with loading,
 * error and empty forms. A PlaylistShelf follows one shared query result and rebuilds its content
 * on each change signal, or when a resize crosses the expanded breakpoint. Its PlaylistShelfRow
 * creates the cards, and a card positions its children by hand in place(). Saving runs as a loop:
 * a click goes out through toggleSaved, and overridesChanged makes the toggle read its state
 * again. Toggles, cards and shelves hold ExploreServices by reference, so that object must outlive
 * them.
 */
#include "features/explore/presentation/playlist_card.h"

#include "core/theme/app_theme.h"
#include "core/theme/breakpoints.h"
#include "core/widgets/cover_art.h"
#include "features/channels/data/browse_state.h"
#include "features/explore/domain/explore_labels.h"
#include "features/explore/presentation/explore_actions.h"
#include "features/explore/presentation/explore_style.h"
#include "features/player/presentation/elided_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Shared by the toggle's sizeHint() and by PlaylistCard::place(), so the painted circle and the
// space kept for it agree.
constexpr int kSaveButtonSide = 32;
constexpr int kCardTextGap = 8;

// The tooltip carries the full text, so a name that is cut short on a narrow card can still be
// read.
QLabel *elided(const QString &role, const QString &text, QWidget *parent)
{
    auto *label = new ElidedLabel(parent);
    label->setProperty("role", role);
    label->setFullText(text);
    label->setToolTip(plainTooltip(text));
    return label;
}

} // namespace

PlaylistSaveToggle::PlaylistSaveToggle(const ExploreServices &services, Playlist playlist,
                                       PlaylistSaveToggleStyle style, QWidget *parent)
    : QAbstractButton(parent), m_services(services), m_playlist(std::move(playlist)), m_style(style)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Without a saving port there is no signal to follow, and the toggle keeps the state that
    // refresh() reads at the end of this constructor.
    if (services.saving)
        connect(services.saving, &PlaylistSavingPort::overridesChanged, this, [this] { refresh(); });
    // The click does not flip m_saved itself. It passes on the state now shown, and the icon
    // changes only when refresh() runs again.
    connect(this, &QAbstractButton::clicked, this,
            [this] { toggleSaved(m_services, this, m_playlist.id, m_saved); });
    refresh();
}

// Reads the effective state anew instead of toggling a flag, so several calls in a row do no harm.
// The label names the action a click would take, which is the opposite of the current state.
void PlaylistSaveToggle::refresh()
{
    m_saved = effectiveSaved(m_services, m_playlist);
    const QString label = m_saved ? m_services.l10n.pick(u"Unsave", u"Bỏ lưu") : m_services.l10n.pick(u"Save", u"Lưu");
    setToolTip(label);
    setAccessibleName(label);
    update();
}

QSize PlaylistSaveToggle::sizeHint() const
{
    return m_style == PlaylistSaveToggleStyle::artworkOverlay ? QSize(kSaveButtonSide, kSaveButtonSide) : QSize(46, 46);
}

void PlaylistSaveToggle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset centres the 1 px outline on whole pixels and keeps it inside the
    // widget, where it would otherwise be clipped at the edges.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const ExploreGlyph glyph = m_saved ? ExploreGlyph::bookmarkFilled : ExploreGlyph::bookmark;
    if (m_style == PlaylistSaveToggleStyle::artworkOverlay) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, underMouse() ? 170 : 120));
        painter.drawEllipse(box);
        const QColor colour = m_saved ? AppTheme::kPrimary : QColor(Qt::white);
        const int side = 18;
        painter.drawPixmap(QRect((width() - side) / 2, (height() - side) / 2, side, side),
                           exploreIcon(glyph, colour, side).pixmap(side, side));
    } else {
        painter.setPen(QPen(underMouse() || hasFocus() ? AppTheme::kPrimary : AppTheme::kBorderDim, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(box);
        const int side = 20;
        painter.drawPixmap(QRect((width() - side) / 2, (height() - side) / 2, side, side),
                           exploreIcon(glyph, AppTheme::kPrimary, side).pixmap(side, side));
    }
}

PlaylistCard::PlaylistCard(const ExploreServices &services, Playlist playlist, bool showNew, QWidget *parent)
    : QWidget(parent), m_services(services), m_playlist(std::move(playlist))
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(m_playlist.name);
    m_cover = new CoverArt(services.covers, this);
    m_cover->setGradient(m_playlist.cover);
    m_cover->setRadius(18);
    m_cover->setCaption(m_playlist.name);
    m_cover->setImageUrl(m_playlist.artworkUrl);
    // The toggle is a child of the cover, not of the card, so it lies above the artwork and its
    // position is given in cover coordinates. Without a saving port m_toggle stays null, and
    // place() has to check for that.
    if (services.saving)
        m_toggle = new PlaylistSaveToggle(services, m_playlist, PlaylistSaveToggleStyle::artworkOverlay, m_cover);
    m_name = elided(QStringLiteral("cardTitle"), m_playlist.name, this);
    m_meta = elided(QStringLiteral("cardMeta"), explore::tagAndTrackCount(m_playlist, services.l10n), this);
    // The badge needs both the flag and a count above zero. Otherwise m_newTracks stays null, and
    // textHeight() and place() reserve no room for it.
    if (showNew && m_playlist.recentTrackCount > 0)
        m_newTracks = makeExploreLabel(QStringLiteral("accent"),
                                       explore::recentTracksBadge(m_playlist.recentTrackCount, services.l10n), this);
}

// Height of everything below the cover, including the gap above the name. The terms must match the
// steps in place(), or the last line would run past the card's bottom edge.
int PlaylistCard::textHeight() const
{
    int height = kCardTextGap + m_name->sizeHint().height() + 2 + m_meta->sizeHint().height();
    if (m_newTracks)
        height += 2 + m_newTracks->sizeHint().height();
    return height;
}

// A square cover as wide as the card plus the text. With 42 px of text, a width of 150 asks for
// 192.
int PlaylistCard::heightForWidth(int width) const
{
    return width + textHeight();
}

QSize PlaylistCard::sizeHint() const
{
    return {150, heightForWidth(150)};
}

// Calls place() directly because resize() to the current size sends no resize event, and a hidden
// widget gets its event only when it is shown.
void PlaylistCard::setCellSize(QSize size)
{
    resize(size);
    place();
}

void PlaylistCard::resizeEvent(QResizeEvent *)
{
    place();
}

void PlaylistCard::place()
{
    // The cover gives way when the cell is too short for a square plus the text. In a 150 by 170
    // cell with 42 px of text, side is min(150, 128) = 128, the cover starts at x = 11 and the
    // toggle sits at x = 88 within it. The lower bound of 0 covers cells shorter than the text.
    const int side = std::max(0, std::min(width(), height() - textHeight()));
    m_cover->setGeometry(0, 0, width(), side);
    m_cover->setSide(side);
    m_cover->setGeometry((width() - side) / 2, 0, side, side);
    if (m_toggle)
        m_toggle->setGeometry(side - kSaveButtonSide - 8, 8, kSaveButtonSide, kSaveButtonSide);
    int y = side + kCardTextGap;
    m_name->setGeometry(0, y, width(), m_name->sizeHint().height());
    y += m_name->sizeHint().height() + 2;
    m_meta->setGeometry(0, y, width(), m_meta->sizeHint().height());
    y += m_meta->sizeHint().height() + 2;
    if (m_newTracks)
        m_newTracks->setGeometry(0, y, width(), m_newTracks->sizeHint().height());
}

void PlaylistCard::mouseReleaseEvent(QMouseEvent *event)
{
    // Releasing outside the card cancels the tap. A left click on the toggle does not arrive here,
    // because the button handles it itself.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        // Listeners run before the navigation, and the members are read again on the next line, so
        // a directly connected slot must not delete the card.
        Q_EMIT activated(m_playlist.id);
        pushPlaylistDetail(m_services, m_playlist.id);
    }
}

QWidget *exploreSectionFrame(QWidget *content, QWidget *parent)
{
    auto *frame = new QWidget(parent);
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(20, 0, 20, 32);
    // Adding content to the layout makes it a child of the frame, whatever parent it had before,
    // so deleting the frame deletes it too.
    layout->addWidget(content);
    return frame;
}

QWidget *exploreSectionError(const AppLocalizations &l10n, std::function<void()> retry, QWidget *parent)
{
    auto *error = new ExploreInlineError(l10n.pick(u"Couldn't load this section", u"Không tải được mục này"),
                                         l10n.pick(u"Retry", u"Thử lại"), std::move(retry));
    error->setObjectName(QStringLiteral("ExploreSectionError"));
    return exploreSectionFrame(error, parent);
}

QWidget *playlistShelfHeader(const AppLocalizations &l10n, const std::optional<QString> &title,
                             const std::optional<QString> &subtitle, std::function<void()> seeAll, QWidget *parent)
{
    auto *header = new QWidget(parent);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 14);
    row->setSpacing(12);
    // Only a missing title gives the skeleton bar. An empty string still counts as a title and
    // produces an empty label, as with PlaylistShelf, whose title is a plain QString.
    if (title) {
        auto *label = makeExploreLabel(QStringLiteral("sectionTitle"), *title, header);
        label->setObjectName(QStringLiteral("ShelfTitle"));
        row->addWidget(label, 0, Qt::AlignBaseline);
    } else {
        row->addWidget(new ExploreSkeletonBox(140, 18, 4, header), 0, Qt::AlignVCenter);
    }
    if (subtitle) {
        auto *label = makeExploreLabel(QStringLiteral("sectionSubtitle"), *subtitle, header);
        label->setObjectName(QStringLiteral("ShelfSubtitle"));
        row->addWidget(label, 0, Qt::AlignBaseline);
    }
    row->addStretch(1);
    if (seeAll) {
        auto *link = makeExploreButton(QStringLiteral("text"), l10n.pick(u"See all →", u"Xem tất cả →"), header);
        link->setObjectName(QStringLiteral("SeeAll"));
        // The header is the connection's context, so the callback, which the lambda owns, is
        // released together with the header.
        QObject::connect(link, &QPushButton::clicked, header, [seeAll = std::move(seeAll)] { seeAll(); });
        row->addWidget(link, 0, Qt::AlignBaseline);
    }
    return header;
}

namespace {

// Six equal columns 16 apart; each card as tall as its width asks.
class SixColumnRow : public QWidget {
public:
    explicit SixColumnRow(QWidget *parent) : QWidget(parent) {}
    QList<PlaylistCard *> cards;

    bool hasHeightForWidth() const override { return true; }
    // Cards may differ in height, since only some carry the badge line, so the row takes the
    // tallest. Without cards it is 0.
    int heightForWidth(int width) const override
    {
        int tallest = 0;
        for (PlaylistCard *card : cards)
            tallest = std::max(tallest, card->heightForWidth(columnWidth(width)));
        return tallest;
    }
    QSize sizeHint() const override { return {900, heightForWidth(900)}; }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        // Cards share a top edge and keep their own heights. At a width of 900 a column is (900 -
        // 80) / 6 = 136 wide, so the third card starts at 2 * 152 = 304. With fewer than six cards
        // the remaining columns stay blank, and the cards do not widen.
        const int column = columnWidth(width());
        for (int i = 0; i < cards.size(); ++i)
            cards[i]->setGeometry(i * (column + 16), 0, column, card(i)->heightForWidth(column));
    }

private:
    // Takes off the five gaps first. Integer division can leave up to 5 px unused at the right,
    // and a row narrower than its gaps gives 0, not a negative width.
    static int columnWidth(int width) { return std::max(0, (width - 5 * 16) / 6); }
    PlaylistCard *card(int i) const { return cards[i]; }
};

} // namespace

PlaylistShelfRow::PlaylistShelfRow(const ExploreServices &services, std::vector<Playlist> items, bool showNew,
                                   bool expanded, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("PlaylistShelfRow"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (expanded) {
        auto *grid = new SixColumnRow(this);
        // Cards beyond the sixth are not created here; the header's link, when there is one, leads
        // to the rest.
        for (std::size_t i = 0; i < items.size() && i < 6; ++i)
            grid->cards << new PlaylistCard(services, items[i], showNew, grid);
        grid->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        layout->addWidget(grid);
        return;
    }
    auto *scroll = new QScrollArea(this);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *strip = new QWidget(scroll);
    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    int height = 0;
    for (const Playlist &item : items) {
        auto *card = new PlaylistCard(services, item, showNew, strip);
        // setFixedSize() resizes the card at once, so height() on the next line is already the
        // final value.
        card->setFixedSize(150, card->heightForWidth(150));
        height = std::max(height, card->height());
        row->addWidget(card, 0, Qt::AlignTop);
    }
    row->addStretch(1);
    scroll->setWidget(strip);
    // The strip grows to fill the viewport but never shrinks below the fixed cards, and that is
    // what makes the row scroll.
    scroll->setWidgetResizable(true);
    // Leaves room for the horizontal scroll bar under the tallest card; without it the bar would
    // take its height from the cards, and vertical scrolling is switched off.
    scroll->setFixedHeight(height + scroll->horizontalScrollBar()->sizeHint().height() + 4);
    layout->addWidget(scroll);
}

// Searches all descendants, so it works for both layouts, although the cards sit under the grid in
// one and under the scroll area's strip in the other.
QList<PlaylistCard *> PlaylistShelfRow::cards() const
{
    return findChildren<PlaylistCard *>();
}

QWidget *playlistShelfSkeleton(const AppLocalizations &l10n, const std::optional<QString> &title, QWidget *parent)
{
    auto *content = new QWidget(parent);
    content->setObjectName(QStringLiteral("PlaylistShelfSkeleton"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(playlistShelfHeader(l10n, title, std::nullopt, {}, content));
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    for (int i = 0; i < 3; ++i) {
        auto *card = new QVBoxLayout;
        card->setSpacing(8);
        // Same 150 px side, 18 px radius and 12 px spacing as the real scrolling cards, so little
        // moves when the data arrives.
        card->addWidget(new ExploreSkeletonBox(150, 150, 18, content));
        card->addWidget(new ExploreSkeletonBox(100, 12, 4, content));
        card->addWidget(new ExploreSkeletonBox(64, 10, 4, content));
        row->addLayout(card);
    }
    row->addStretch(1);
    column->addLayout(row);
    return exploreSectionFrame(content, parent);
}

PlaylistShelf::PlaylistShelf(const ExploreServices &services, Options options, QWidget *parent)
    : QWidget(parent), m_services(services), m_options(std::move(options))
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_page = services.browse.channelShelf(m_options.query);
    connect(m_page.get(), &ValueNotifierBase::changed, this, [this] { rebuild(); });
    rebuild();
}

void PlaylistShelf::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // m_expanded has a value only while a row is shown. The other forms do not depend on the
    // breakpoint and need no rebuild on resize.
    if (m_expanded && *m_expanded != isExpanded(breakpointOf(this)))
        rebuild();
}

void PlaylistShelf::rebuild()
{
    if (m_content) {
        // The rebuild may have been started by the Retry button inside this very widget, so
        // deletion waits for the event loop. Hiding it takes it out of the layout's space at once.
        m_content->hide();
        m_content->deleteLater();
        m_content = nullptr;
    }
    m_row = nullptr;
    m_expanded.reset();
    const AsyncValue<PlaylistPage> &state = m_page->value();
    const PlaylistPage *page = state.valueOrPrevious();
    // Tested before the page, so a failed fetch shows the error even if an earlier page is still
    // at hand. The retry holds its own shared pointer to the query result.
    if (state.hasError()) {
        m_content = exploreSectionError(m_services.l10n, [page = m_page] { page->invalidate(); }, this);
    } else if (!page) {
        m_content = playlistShelfSkeleton(m_services.l10n, m_options.title, this);
    } else if (page->items.empty()) {
        // An empty page hides the whole shelf, margins included. The subscription stays, and a
        // later rebuild with another outcome makes it visible again below.
        setVisible(false);
        return;
    } else {
        auto *content = new QWidget(this);
        auto *column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // showTotal wins over a given subtitle and counts the whole result, not just the items on
        // this page.
        const std::optional<QString> subtitle = m_options.showTotal
            ? std::optional(explore::curatedCount(page->totalSize, m_services.l10n))
            : m_options.subtitle;
        column->addWidget(playlistShelfHeader(m_services.l10n, m_options.title, subtitle, m_options.seeAll, content));
        const bool expanded = isExpanded(breakpointOf(this));
        m_expanded = expanded;
        m_row = new PlaylistShelfRow(m_services, page->items, m_options.showNew, expanded, content);
        column->addWidget(m_row);
        m_content = exploreSectionFrame(content, this);
    }
    setVisible(true);
    m_layout->addWidget(m_content);
}

} // namespace qavi
