/*
 * Shows the playlists of one keyword as a scrolling column of header, filter chips and a grid that
 * grows page by page. The constructor turns the route's texts into m_args, takes the taxonomy,
 * selection and page objects from the browse service, and rebuilds the parts that depend on each
 * when it signals a change. A chip tap touches just the selection; the list on screen changes when
 * m_page signals. Each rebuild swaps in a fresh widget at the same place in the column, except
 * that the grid is carried over to keep its cards. New results, resizes and scrolling lead to
 * checkLoadMore, which asks for the next page.
 */
#include "features/explore/presentation/keyword_page.h"

#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/theme/breakpoints.h"
#include "core/widgets/content_bounds.h"
#include "core/widgets/taxonomy_chip.h"
#include "features/explore/domain/explore_labels.h"
#include "features/explore/presentation/explore_actions.h"
#include "features/explore/presentation/explore_style.h"
#include "features/explore/presentation/playlist_card.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Children placed left to right, wrapping onto lines `gap` apart.
class FlowBox : public QWidget {
public:
    FlowBox(int gap, QWidget *parent) : QWidget(parent), m_gap(gap) { setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred); }
    // Placed in list order, which is the reading order. They must be children of this box, since
    // arrange sets their geometry in its coordinates.
    QList<QWidget *> items;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(width, false); }
    // 600 is just a nominal width to pair with a height; at any other width the layout gets its
    // height from heightForWidth.
    QSize sizeHint() const override { return {600, heightForWidth(600)}; }

protected:
    void resizeEvent(QResizeEvent *) override { arrange(width(), true); }

private:
    // Measures and places with the same walk, so the height promised by heightForWidth matches
    // what resizeEvent lays out. Returns the total height and moves the items when `apply` is set.
    // With width 100, gap 8 and two items of 60x36 and 40x36, the second would end at 68 + 40 =
    // 108, so it wraps to y = 44 and the result is 80.
    int arrange(int width, bool apply) const
    {
        int x = 0;
        int y = 0;
        int line = 0;
        for (QWidget *item : items) {
            const QSize size = item->sizeHint();
            // The x > 0 test keeps an item wider than the whole box on the line it starts, instead
            // of leaving an empty line above it.
            if (x > 0 && x + size.width() > width) {
                x = 0;
                y += line + m_gap;
                line = 0;
            }
            if (apply)
                item->setGeometry(x, y, size.width(), size.height());
            x += size.width() + m_gap;
            line = std::max(line, size.height());
        }
        return y + line;
    }
    int m_gap;
};

// A link that underlines and points.
class LinkLabel : public QLabel {
public:
    LinkLabel(const QString &text, std::function<void()> tap, QWidget *parent) : QLabel(parent), m_tap(std::move(tap))
    {
        setTextFormat(Qt::PlainText);
        setText(text);
        setProperty("role", QStringLiteral("crumbLink"));
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && m_tap)
            m_tap();
    }

private:
    std::function<void()> m_tap;
};

// The row with the back button, hidden when there is no router to go back with. The click handler
// keeps a reference to `services`, so the caller must pass an object that outlives the bar; the
// screen passes its own m_services member.
QWidget *appBar(const ExploreServices &services, QWidget *parent)
{
    auto *bar = new QWidget(parent);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 10, 12, 0);
    auto *back = makeExploreButton(QStringLiteral("ghost"), QString(), bar);
    back->setObjectName(QStringLiteral("AppBarBack"));
    back->setIcon(exploreIcon(ExploreGlyph::arrowBack, AppTheme::kText, 18));
    back->setToolTip(services.l10n.pick(u"Back", u"Quay lại"));
    back->setAccessibleName(back->toolTip());
    back->setVisible(services.router != nullptr);
    QObject::connect(back, &QPushButton::clicked, bar, [&services] { backToExplore(services); });
    row->addWidget(back);
    row->addStretch(1);
    return bar;
}

} // namespace

// Keeps a reference to `services`, not a copy, and hands it to each card, so the owner must
// destroy the grid before the services.
KeywordPlaylistGrid::KeywordPlaylistGrid(const ExploreServices &services, QWidget *parent)
    : QWidget(parent), m_services(services)
{
    setObjectName(QStringLiteral("KeywordPlaylistGrid"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

int KeywordPlaylistGrid::columns() const
{
    return explore::keywordGridColumns(breakpointOf(this));
}

// Keeps the existing cards when they match the start of `items` and adds cards for the rest: with
// 24 cards and 48 items whose first 24 are equal, 24 cards are made. If one differs, or `items` is
// shorter than what is shown, all cards are deleted and built anew. An empty list leaves no cards.
void KeywordPlaylistGrid::setItems(const std::vector<Playlist> &items)
{
    bool prefix = std::size_t(m_cards.size()) <= items.size();
    for (int i = 0; prefix && i < m_cards.size(); ++i)
        prefix = m_cards[i]->playlist() == items[std::size_t(i)];
    if (!prefix) {
        qDeleteAll(m_cards);
        m_cards.clear();
    }
    for (std::size_t i = std::size_t(m_cards.size()); i < items.size(); ++i) {
        auto *card = new PlaylistCard(m_services, items[i], false, this);
        // A child added to a parent that is already visible stays hidden until it is shown.
        card->show();
        m_cards << card;
    }
    updateGeometry();
    // Placed here as well as in resizeEvent, because new cards need a position even if the grid's
    // own size does not change.
    place();
}

int KeywordPlaylistGrid::heightForWidth(int width) const
{
    // The column count comes from breakpointOf, not from `width`, so the height can change while
    // the width stays the same. That is why the screen calls updateGeometry on the grid when the
    // breakpoint changes.
    return explore::keywordGridHeight(int(m_cards.size()), columns(), width);
}

void KeywordPlaylistGrid::resizeEvent(QResizeEvent *)
{
    place();
}

void KeywordPlaylistGrid::place()
{
    const int count = columns();
    for (int i = 0; i < m_cards.size(); ++i) {
        const explore::GridCell cell = explore::keywordGridCell(i, count, width());
        m_cards[i]->setGeometry(cell.x, cell.y, cell.width, cell.height);
    }
}

KeywordPageScreen::KeywordPageScreen(ExploreServices services, const QString &dimensionText, const QString &key,
                                     QWidget *parent)
    : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("KeywordPageScreen"));
    setStyleSheet(exploreStyleSheet());
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(appBar(m_services, this));
    const std::optional<BrowseDimension> dimension = parseBrowseDimension(dimensionText);
    // On this path m_args, m_page, m_scroll and the other members stay null. The methods that can
    // still be called on such a page test for that, so keep those tests when changing them.
    if (!dimension || key.isEmpty()) {
        auto *missing = makeExploreLabel(QStringLiteral("empty"),
                                         m_services.l10n.pick(u"This page does not exist", u"Không tìm thấy trang này"), this);
        missing->setObjectName(QStringLiteral("KeywordPageMissing"));
        missing->setAlignment(Qt::AlignCenter);
        outer->addWidget(missing, 1);
        return;
    }
    // The same arguments object goes to the selection and to the page.
    m_args = std::make_shared<const KeywordArgs>(KeywordArgs{*dimension, key});
    m_taxonomy = m_services.browse.channelTaxonomy();
    m_selection = m_services.browse.keywordSelection(m_args);
    m_page = m_services.browse.keywordPage(m_args);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is always there keeps the viewport width steady when the content grows past the
    // viewport; otherwise its appearance would narrow the content and change the heights computed
    // from the width.
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(m_scroll, 1);
    auto *content = new QWidget;
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(20, 8, 20, 32);
    m_column->setSpacing(20);
    m_scroll->setWidget(new BoundedContent(content));
    // Stays last and takes the spare height, so a short page sits at the top. The three parts are
    // inserted before it at indexes 0, 1 and 2.
    m_column->addStretch(1);

    // The taxonomy supplies both the keyword's label in the title and the options among the chips.
    connect(m_taxonomy.get(), &ValueNotifierBase::changed, this, [this] {
        rebuildHeader();
        rebuildChips();
    });
    connect(m_selection.get(), &ValueNotifierBase::changed, this, [this] { rebuildChips(); });
    // The header is included because its subtitle shows the page's total count.
    connect(m_page.get(), &ValueNotifierBase::changed, this, [this] {
        rebuildHeader();
        rebuildResults();
    });
    QScrollBar *bar = m_scroll->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this] { checkLoadMore(); });
    // Queued rather than checked directly, because the range changes while a layout is still in
    // progress.
    connect(bar, &QScrollBar::rangeChanged, this, [this] { scheduleCheck(); });
    // Keep this order: each first call inserts its part at a fixed index that counts on the
    // earlier parts being in the column.
    rebuildHeader();
    rebuildChips();
    rebuildResults();
}

// Left to QWidget, the children would be deleted in the base destructor, after the members of this
// class, m_services among them, are already gone. On a page that does not exist m_scroll is null
// and the delete does nothing.
KeywordPageScreen::~KeywordPageScreen()
{
    // The cards and chips let go of what they watch before the services they borrow go away.
    delete m_scroll;
}

QString KeywordPageScreen::titleText() const
{
    return m_title ? m_title->text() : QString();
}

QString KeywordPageScreen::subtitleText() const
{
    // isHidden reads the label's own flag, as set in rebuildHeader, whereas isVisible would also
    // be false while the window is not shown.
    return m_subtitle && !m_subtitle->isHidden() ? m_subtitle->text() : QString();
}

QString KeywordPageScreen::footerText() const
{
    if (m_footerRetry)
        return m_footerRetry->text();
    return m_footerCount ? m_footerCount->text() : QString();
}

QList<TaxonomyChip *> KeywordPageScreen::chips() const
{
    // The search is recursive, so it finds the chips both directly in the FlowBox and nested
    // inside the compact scroll area. The sort chip belongs to the header and is not included.
    return m_chips ? m_chips->findChildren<TaxonomyChip *>() : QList<TaxonomyChip *>();
}

void KeywordPageScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (!m_args)
        return;
    const Breakpoint now = breakpointOf(this);
    // rebuildHeader stores the new breakpoint, so further resizes within it skip this block. The
    // results are not rebuilt: the grid only has to be measured again with its new column count,
    // and the cards survive.
    if (m_breakpoint != now) {
        rebuildHeader();
        rebuildChips();
        if (m_grid)
            m_grid->updateGeometry();
    }
    // Needed even within one breakpoint: a taller window leaves less content below the viewport
    // and may call for another page.
    scheduleCheck();
}

// Builds a whole new header from the current taxonomy, page state and breakpoint, then swaps it
// in. m_title and m_subtitle are pointed at the new labels, so titleText and subtitleText never
// read the old header. The breadcrumb and the sort row are left out when compact.
void KeywordPageScreen::rebuildHeader()
{
    const Breakpoint breakpoint = breakpointOf(this);
    m_breakpoint = breakpoint;
    const AppLocalizations &l10n = m_services.l10n;
    const ChannelTaxonomy *taxonomy = m_taxonomy->value().valueOrPrevious();
    const bool all = m_args->dimension == BrowseDimension::all;
    const QString title = all ? l10n.pick(u"All playlists", u"Tất cả playlist")
                              : explore::keywordLabel(taxonomy, m_args->dimension, m_args->key, l10n);
    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("KeywordPageHeader"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    if (!isCompact(breakpoint)) {
        auto *crumbs = new QHBoxLayout;
        crumbs->setSpacing(0);
        auto *link = new LinkLabel(l10n.pick(u"Explore", u"Khám phá"), [this] { backToExplore(m_services); }, header);
        link->setObjectName(QStringLiteral("BreadcrumbExplore"));
        crumbs->addWidget(link);
        crumbs->addWidget(makeExploreLabel(QStringLiteral("crumb"),
                                           u" › " + explore::browseTabLabel(m_args->dimension, l10n), header));
        crumbs->addStretch(1);
        texts->addLayout(crumbs);
    }
    m_title = makeExploreLabel(isCompact(breakpoint) ? QStringLiteral("compactTitle") : QStringLiteral("screenTitle"),
                               title, header, true);
    m_title->setObjectName(QStringLiteral("KeywordTitle"));
    texts->addWidget(m_title);
    const KeywordPageState *state = m_page->value().valueOrPrevious();
    QString subtitle;
    if (state) {
        subtitle = all ? explore::curatedCount(state->totalSize, l10n)
                       : explore::curatedCount(state->totalSize, l10n) + l10n.pick(u" for ", u" cho ") + title;
    }
    m_subtitle = makeExploreLabel(QStringLiteral("subtitle"), subtitle, header, true);
    m_subtitle->setObjectName(QStringLiteral("KeywordSubtitle"));
    // Without a page state there is no count to show, so the empty label is hidden and takes no
    // room.
    m_subtitle->setVisible(state != nullptr);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    if (!isCompact(breakpoint)) {
        auto *sort = new QHBoxLayout;
        sort->setSpacing(10);
        sort->addWidget(makeExploreLabel(QStringLiteral("muted"), l10n.pick(u"Sort", u"Sắp xếp"), header));
        auto *chip = new TaxonomyChip(l10n.pick(u"Recommended", u"Đề xuất"), false, header);
        chip->setObjectName(QStringLiteral("SortRecommended"));
        sort->addWidget(chip);
        row->addLayout(sort);
        // Must follow addLayout: the alignment is set on an item that the row already holds.
        row->setAlignment(sort, Qt::AlignBottom);
    }
    if (m_header) {
        // replaceWidget hands back the old layout item, which the caller has to delete; the old
        // widget itself is left alone. It is hidden at once and deleted from the event loop, so
        // code of its own that is still running can finish.
        delete m_column->replaceWidget(m_header, header);
        m_header->hide();
        m_header->deleteLater();
    } else {
        m_column->insertWidget(0, header);
    }
    // Shown at once, so that the next paging check measures the new content.
    header->show();
    m_header = header;
}

void KeywordPageScreen::rebuildChips()
{
    const Breakpoint breakpoint = breakpointOf(this);
    const AppLocalizations &l10n = m_services.l10n;
    const KeywordSelection &selection = *m_selection->selection();
    std::vector<TaxonomyChip *> chips;
    QList<QWidget *> items;
    auto *box = new QWidget;
    // Registers a chip in display order and wires its tap. The queued call is bound to the screen,
    // so it is dropped if the screen is destroyed first.
    auto add = [&](TaxonomyChip *chip, std::function<void()> tap) {
        // The chips are rebuilt by the selection they change: run the tap once the click is over.
        connect(chip, &QAbstractButton::clicked, this,
                [this, tap = std::move(tap)] { QMetaObject::invokeMethod(this, tap, Qt::QueuedConnection); });
        items << chip;
    };
    auto *allChip = new TaxonomyChip(l10n.pick(u"All", u"Tất cả"), !selection.secondary, box);
    allChip->setObjectName(QStringLiteral("ChipAll"));
    add(allChip, [this] { m_selection->selectSecondary(std::nullopt); });
    for (const VenueOption &option :
         explore::taxonomyOptionsFor(m_taxonomy->value().valueOrPrevious(), m_args->secondaryDimension())) {
        auto *chip = new TaxonomyChip(option.label, selection.secondary == option.key, box);
        chip->setObjectName(QStringLiteral("Chip_") + option.key);
        // The key is copied into the tap, which runs long after this loop has ended.
        add(chip, [this, key = option.key] { m_selection->selectSecondary(key); });
    }
    auto *divider = new QFrame(box);
    divider->setProperty("role", QStringLiteral("vrule"));
    divider->setFixedSize(1, 36);
    items << divider;
    // This chip and the next compare against the same field, so at most one of the two is marked
    // as selected.
    auto *vocals = new TaxonomyChip(l10n.pick(u"Vocals", u"Có lời"), selection.vocals == VocalsFilter::vocals, box);
    vocals->setObjectName(QStringLiteral("ChipVocals"));
    add(vocals, [this] { m_selection->toggleVocals(VocalsFilter::vocals); });
    auto *instrumental = new TaxonomyChip(l10n.pick(u"Instrumental", u"Không lời"),
                                          selection.vocals == VocalsFilter::instrumental, box);
    instrumental->setObjectName(QStringLiteral("ChipInstrumental"));
    add(instrumental, [this] { m_selection->toggleVocals(VocalsFilter::instrumental); });

    QWidget *next = nullptr;
    // Compact windows get a single line that scrolls sideways without showing bars; wider ones
    // wrap the chips in a FlowBox.
    if (isCompact(breakpoint)) {
        auto *row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        for (QWidget *item : items)
            row->addWidget(item);
        row->addStretch(1);
        auto *scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidgetResizable(true);
        scroll->setFixedHeight(36);
        scroll->setWidget(box);
        next = scroll;
    } else {
        auto *flow = new FlowBox(8, nullptr);
        // The items were created as children of `box`. They must move to the flow before `box` is
        // deleted, or they would be deleted with it.
        for (QWidget *item : items)
            item->setParent(flow);
        delete box;
        flow->items = items;
        next = flow;
    }
    next->setObjectName(QStringLiteral("KeywordFilterChips"));
    if (m_chips) {
        delete m_column->replaceWidget(m_chips, next);
        m_chips->hide();
        m_chips->deleteLater();
    } else {
        m_column->insertWidget(1, next);
    }
    // Shown at once, so that the next paging check measures the new content.
    next->show();
    m_chips = next;
}

// Shows a spinner, an error, the grid with its footer, or an empty message. Loading and error are
// tested first, so they win even if valueOrPrevious still has a list to give.
void KeywordPageScreen::rebuildResults()
{
    const AppLocalizations &l10n = m_services.l10n;
    const AsyncValue<KeywordPageState> &value = m_page->value();
    // The old footer goes away with the old results, and not every branch below makes a new one;
    // without the reset, footerText and footerRetry would use deleted widgets.
    m_footerCount = nullptr;
    m_footerRetry = nullptr;
    auto *results = new QWidget;
    results->setObjectName(QStringLiteral("KeywordResults"));
    auto *column = new QVBoxLayout(results);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    KeywordPlaylistGrid *keep = nullptr;
    if (value.isLoading()) {
        column->addSpacing(80);
        column->addWidget(new ExploreSpinner(32, results), 0, Qt::AlignHCenter);
    } else if (value.hasError()) {
        column->addSpacing(60);
        auto *text = makeExploreLabel(QStringLiteral("body"),
                                      l10n.pick(u"Couldn't load playlists. Pull to retry.",
                                                u"Không tải được playlist. Kéo để thử lại."),
                                      results, true);
        text->setAlignment(Qt::AlignCenter);
        text->setObjectName(QStringLiteral("KeywordError"));
        column->addWidget(text);
        auto *retry = makeExploreButton(QStringLiteral("outlined"), l10n.pick(u"Retry", u"Thử lại"), results);
        retry->setObjectName(QStringLiteral("KeywordRetry"));
        // Queued so that the click has finished before the change it causes can replace this
        // button.
        connect(retry, &QPushButton::clicked, this,
                [this] { QMetaObject::invokeMethod(this, [this] { m_page->invalidate(); }, Qt::QueuedConnection); });
        column->addWidget(retry, 0, Qt::AlignHCenter);
    } else if (const KeywordPageState *state = value.valueOrPrevious(); state && !state->items.empty()) {
        keep = m_grid ? m_grid : new KeywordPlaylistGrid(m_services);
        // Moves the kept grid out of the old results before those are scheduled for deletion,
        // which would take it along. Changing the parent also hides a widget, hence the show()
        // below.
        keep->setParent(results);
        keep->setItems(state->items);
        column->addWidget(keep);
        keep->show();
        auto *footer = new QWidget(results);
        footer->setObjectName(QStringLiteral("KeywordGridFooter"));
        auto *footerRow = new QHBoxLayout(footer);
        footerRow->setContentsMargins(0, 6, 0, 6);
        if (state->isLoadingMore) {
            footerRow->addWidget(new ExploreSpinner(22, footer), 0, Qt::AlignHCenter);
        } else if (state->loadMoreFailed) {
            m_footerRetry = makeExploreButton(QStringLiteral("text"),
                                              l10n.pick(u"Could not load more. Tap to retry.",
                                                        u"Không tải thêm được. Chạm để thử lại."),
                                              footer);
            m_footerRetry->setObjectName(QStringLiteral("KeywordLoadMoreRetry"));
            // Calls loadMore directly, since checkLoadMore refuses as long as loadMoreFailed is
            // set. This button is the way on after a failed page.
            connect(m_footerRetry, &QPushButton::clicked, this, [this] {
                QMetaObject::invokeMethod(this, [this] { spawn(m_page->loadMore(), QStringLiteral("channels.keyword")); },
                                          Qt::QueuedConnection);
            });
            footerRow->addWidget(m_footerRetry, 0, Qt::AlignHCenter);
        } else {
            // Shown items against the total: 24 of 60 gives "24 / 60 playlists".
            m_footerCount = makeExploreLabel(QStringLiteral("muted"),
                                             QString::number(state->items.size()) + u" / "
                                                 + QString::number(state->totalSize) + l10n.pick(u" playlists", u" playlist"),
                                             footer);
            m_footerCount->setObjectName(QStringLiteral("KeywordFooterCount"));
            footerRow->addWidget(m_footerCount, 0, Qt::AlignHCenter);
        }
        column->addWidget(footer);
    } else if (state) {
        column->addSpacing(60);
        auto *empty = makeExploreLabel(QStringLiteral("empty"),
                                       l10n.pick(u"No playlists match these filters", u"Không có playlist nào phù hợp bộ lọc"),
                                       results, true);
        empty->setObjectName(QStringLiteral("KeywordEmpty"));
        empty->setAlignment(Qt::AlignCenter);
        column->addWidget(empty);
        const KeywordSelection &selection = *m_selection->selection();
        // Offered only when a filter is set; with none, clearing would change nothing.
        if (selection.secondary || selection.vocals != VocalsFilter::any) {
            auto *clear = makeExploreButton(QStringLiteral("outlined"), l10n.pick(u"Clear filters", u"Bỏ lọc"), results);
            clear->setObjectName(QStringLiteral("KeywordClearFilters"));
            connect(clear, &QPushButton::clicked, this,
                    [this] { QMetaObject::invokeMethod(this, [this] { m_selection->clear(); }, Qt::QueuedConnection); });
            column->addWidget(clear, 0, Qt::AlignHCenter);
        }
    }
    // A grid that was not carried over is dropped, and m_grid becomes null, so the next list
    // starts with a fresh one.
    if (m_grid && m_grid != keep) {
        m_grid->hide();
        m_grid->deleteLater();
    }
    m_grid = keep;
    if (m_results) {
        delete m_column->replaceWidget(m_results, results);
        m_results->hide();
        m_results->deleteLater();
    } else {
        m_column->insertWidget(2, results);
    }
    // Shown at once, so that the next paging check measures the new content.
    results->show();
    m_results = results;
    // This keeps paging going without any scrolling: if the new page still leaves too little below
    // the viewport, the check asks for another, until enough is below, no next token is left or a
    // page fails.
    scheduleCheck();
}

bool KeywordPageScreen::mayLoadMore() const
{
    // m_page is null on a page that does not exist.
    if (!m_page || !m_page->value().hasData())
        return false;
    const KeywordPageState *state = m_page->value().valueOrPrevious();
    // Refusing while a page is on its way stops a burst of scroll events from asking for it
    // repeatedly; a missing token means the last page has been reached.
    return state && state->nextPageToken && !state->isLoadingMore && !state->loadMoreFailed;
}

void KeywordPageScreen::scheduleCheck()
{
    // After the layout that follows this change has run.
    if (m_checkPending || !m_args)
        return;
    // Merges the requests made in one go, such as a resize followed by a range change, into a
    // single check.
    m_checkPending = true;
    QMetaObject::invokeMethod(this, [this] {
        // Cleared before the check, so that a change caused by the check itself can schedule
        // another one.
        m_checkPending = false;
        checkLoadMore();
    }, Qt::QueuedConnection);
}

void KeywordPageScreen::checkLoadMore()
{
    // Nothing is fetched for a screen that is not visible.
    if (!mayLoadMore() || !isVisible())
        return;
    const QScrollBar *bar = m_scroll->verticalScrollBar();
    // The height the content takes once laid out: a rebuild may not have been laid out yet.
    QWidget *content = m_scroll->widget();
    const int laidOut = std::max(content->heightForWidth(m_scroll->viewport()->width()), content->minimumSizeHint().height());
    // Pixels of content under the viewport's lower edge. With 2000 laid out, a scroll value of 900
    // and a viewport of 700, 400 are left, which is under the threshold and loads; at 800, 500 are
    // left and it does not. Content shorter than the viewport gives a negative number and so loads
    // as well.
    const int below = laidOut - (bar->value() + m_scroll->viewport()->height());
    if (below < kLoadMoreThreshold)
        spawn(m_page->loadMore(), QStringLiteral("channels.keyword"));
}

} // namespace qavi
