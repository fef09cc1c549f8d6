/*
 * Builds the catalog search page and keeps it in step with three notifiers, one each for tracks,
 * albums and artists. Typing, Return, a filter change and the retry button end in runSearch, which
 * starts a search on the three notifiers. Their changed signals then make showTracks, showAlbums
 * and showArtists rebuild the matching pane from the notifier's current value, so no search result
 * is handled where the search is started. The filters live in m_filters and go to the track search
 * alone. The triggers share one debounce timer, and a path that searches at once cancels it first,
 * or the same search would run again a moment later.
 */
#include "features/catalog/presentation/search_screen.h"

#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/utils/formatting.h"
#include "core/widgets/content_bounds.h"
#include "core/widgets/cover_art.h"
#include "core/widgets/taxonomy_chip.h"
#include "features/catalog/presentation/catalog_texts.h"
#include "features/downloads/presentation/browse_kit.h"
#include "features/downloads/presentation/downloads_widgets.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

namespace qavi {

namespace T = catalog_texts;
using namespace catalog;

namespace {

// Sent to the service as these English texts in every language.
const QStringList kGenres = {QStringLiteral("Pop"),        QStringLiteral("Rock"),     QStringLiteral("Hip Hop"),
                             QStringLiteral("Electronic"), QStringLiteral("Jazz"),     QStringLiteral("Classical"),
                             QStringLiteral("Ambient"),    QStringLiteral("Acoustic")};
// Each text is both the label and the stored value of its menu entry, and showFilters finds the
// entry again by that value, so a filter spelled differently is not found.
const QStringList kMoods = {QStringLiteral("Happy"), QStringLiteral("Sad"),      QStringLiteral("Energetic"),
                            QStringLiteral("Calm"),  QStringLiteral("Dark"),     QStringLiteral("Uplifting"),
                            QStringLiteral("Romantic")};

// The handlers read an entry's item data and not its label, which lets the first label be
// translated while the value behind it stays the same.
QComboBox *makeMenu(const QString &allLabel, const QStringList &entries, QWidget *parent)
{
    auto *menu = new QComboBox(parent);
    // This entry has to stay at index 0: showFilters falls back to that index when the current
    // filter matches no entry.
    menu->addItem(allLabel, QString());
    for (const QString &entry : entries)
        menu->addItem(entry, entry);
    menu->setCursor(Qt::PointingHandCursor);
    menu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return menu;
}

// Puts the artist first, then tempo and genres, joined with dots. Artist "A" with 120 bpm and the
// genres Pop and Jazz gives "A · 120 BPM · Pop · Jazz". A tempo of zero or less is left out, and
// without any details the artist stands alone, with no trailing separator.
QString trackSubtitle(const Track &track)
{
    QStringList details;
    if (track.bpm > 0)
        details << QStringLiteral("%1 BPM").arg(track.bpm);
    for (const QString &genre : track.genres)
        details << genre;
    if (details.isEmpty())
        return track.artist;
    return track.artist + QStringLiteral(" · ") + details.join(QStringLiteral(" · "));
}

} // namespace

// The order matters here: the widgets come first, since the show methods write to them, then the
// notifiers and their connections, then the restored query and filters, and last one direct call
// of each show method.
SearchScreen::SearchScreen(CatalogScreenServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services))
{
    const AppLocalizations &l = m_services.l10n;
    setObjectName(QStringLiteral("SearchScreen"));
    setStyleSheet(browseStyleSheet());

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 20, 24, 0);
    layout->setSpacing(14);

    auto *header = new SectionHeader(T::search(l), T::back(l), content);
    header->setObjectName(QStringLiteral("SearchHeader"));
    // The callback may be empty, in which case the back button does nothing.
    connect(header, &SectionHeader::back, this, [this] {
        if (m_services.pop)
            m_services.pop();
    });
    layout->addWidget(header);

    m_query = new QLineEdit(content);
    m_query->setProperty("role", QStringLiteral("search"));
    m_query->setPlaceholderText(T::searchHint(l));
    m_query->addAction(browseIcon(BrowseGlyph::search, AppTheme::kTextMuted, 20), QLineEdit::LeadingPosition);
    m_query->setClearButtonEnabled(true);
    layout->addWidget(m_query);

    m_filterBar = new QWidget(content);
    auto *filters = new QHBoxLayout(m_filterBar);
    filters->setContentsMargins(0, 0, 0, 0);
    filters->setSpacing(8);
    m_genre = makeMenu(T::allGenres(l), kGenres, m_filterBar);
    m_genre->setObjectName(QStringLiteral("GenreMenu"));
    m_mood = makeMenu(T::allMoods(l), kMoods, m_filterBar);
    m_mood->setObjectName(QStringLiteral("MoodMenu"));
    filters->addWidget(m_genre);
    filters->addWidget(m_mood);
    filters->addSpacing(8);
    const std::pair<QString, VocalsChoice> chips[] = {
        {T::vocalsAll(l), VocalsChoice::any},
        {T::vocals(l), VocalsChoice::vocals},
        {T::instrumental(l), VocalsChoice::instrumental},
    };
    // The chips are appended in the order any, vocals, instrumental, and showFilters relies on it.
    // The lambda copies choice because a click comes long after this array is gone, but reads
    // m_filters at click time, so it builds on the genre and mood chosen by then.
    for (const auto &[label, choice] : chips) {
        auto *chip = new TaxonomyChip(label, choice == VocalsChoice::any, m_filterBar);
        m_vocalsChips << chip;
        filters->addWidget(chip);
        connect(chip, &TaxonomyChip::clicked, this, [this, choice] { updateFilters(m_filters.copyWith({}, {}, choice)); });
    }
    filters->addStretch(1);
    layout->addWidget(m_filterBar);
    // The activated signal is sent for a choice made by the user, not for setCurrentIndex. That is
    // why showFilters can move the menus without starting another search.
    connect(m_genre, &QComboBox::activated, this,
            [this](int index) { updateFilters(m_filters.copyWith(m_genre->itemData(index).toString())); });
    connect(m_mood, &QComboBox::activated, this,
            [this](int index) { updateFilters(m_filters.copyWith({}, m_mood->itemData(index).toString())); });

    m_tabs = new QTabBar(content);
    m_tabs->setDrawBase(false);
    m_tabs->setExpanding(false);
    m_tabs->addTab(T::tracksTab(l));
    m_tabs->addTab(T::albumsTab(l));
    m_tabs->addTab(T::artistsTab(l));
    layout->addWidget(m_tabs);

    m_panes = new QStackedWidget(content);
    m_tracksPane = new ListPane(m_panes);
    m_albumsPane = new ListPane(m_panes);
    m_artistsPane = new ListPane(m_panes);
    // The panes go in the same order as the tabs above, because showTab uses the tab's index as
    // the pane's index.
    m_panes->addWidget(m_tracksPane);
    m_panes->addWidget(m_albumsPane);
    m_panes->addWidget(m_artistsPane);
    layout->addWidget(m_panes, 1);
    connect(m_tabs, &QTabBar::currentChanged, this, &SearchScreen::showTab);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ContentBounds(content, std::nullopt, this));

    // Watching all three from the first frame: albums and artists load their first page now,
    // the tracks tab shows its prompt without a request.
    m_search = m_services.catalog.search();
    m_albums = m_services.catalog.albums();
    m_artists = m_services.catalog.artists();
    // With this screen as the receiver, the connections end when it is destroyed, even if someone
    // else still holds the notifiers.
    connect(m_search.get(), &ValueNotifierBase::changed, this, &SearchScreen::showTracks);
    connect(m_albums.get(), &ValueNotifierBase::changed, this, &SearchScreen::showAlbums);
    connect(m_artists.get(), &ValueNotifierBase::changed, this, &SearchScreen::showArtists);
    connect(m_query, &QLineEdit::textChanged, this, &SearchScreen::onTextChanged);
    // Return searches without waiting. The timer is cancelled first, because the keystrokes just
    // before have usually left one running.
    connect(m_query, &QLineEdit::returnPressed, this, [this] {
        m_debounce.cancel();
        runSearch();
    });
    m_query->setText(m_search->lastQuery());
    // Restoring a non-empty query has just sent textChanged and so started the debounce. It is
    // dropped because the notifier already holds that search, and repeating it would replace
    // results that can be shown right away.
    m_debounce.cancel();
    // Back on a search that is still held: its query and filters as they were.
    m_filters = m_search->lastFilters();
    showFilters();
    // The notifiers report only later changes, so what they hold already is drawn by hand once.
    showTracks();
    showAlbums();
    showArtists();
    // The tab bar picked its first tab before currentChanged was connected, so the matching pane
    // and the filter bar are set here.
    showTab(0);
    m_query->setFocus();
}

// The scheduled callback captures this, so a pending one must not fire once the screen is gone.
SearchScreen::~SearchScreen()
{
    m_debounce.cancel();
}

void SearchScreen::onTextChanged()
{
    // Each change puts a new 350 ms timer in place of the last one: keystrokes at 0, 100 and 200
    // ms lead to one search at 550 ms.
    m_debounce = m_services.scheduler.singleShot(kDebounce, [this] { runSearch(); });
}

// Searches all three kinds whichever tab is open, so switching tabs needs no request. The text is
// passed as typed; trimming is done only for the messages in the panes.
void SearchScreen::runSearch()
{
    const QString text = m_query->text();
    spawn(m_search->search(text, m_filters), QStringLiteral("catalog.search"));
    spawn(m_albums->search(text), QStringLiteral("catalog.albums"));
    spawn(m_artists->search(text), QStringLiteral("catalog.artists"));
}

void SearchScreen::updateFilters(const SearchFilters &filters)
{
    // Stored before the two calls below, as both showFilters and runSearch read m_filters and not
    // the argument.
    m_filters = filters;
    showFilters();
    m_debounce.cancel();
    runSearch();
}

void SearchScreen::showFilters()
{
    // findData gives -1 for a value that is not in the menu, and max turns that into 0, the "all"
    // entry. Without it the box would show no selection.
    m_genre->setCurrentIndex(std::max(0, m_genre->findData(m_filters.genre)));
    m_mood->setCurrentIndex(std::max(0, m_mood->findData(m_filters.mood)));
    // Paired with the chips by index, so this has to list the values in the order in which the
    // constructor creates the chips, with one entry for each chip.
    const VocalsChoice choices[] = {VocalsChoice::any, VocalsChoice::vocals, VocalsChoice::instrumental};
    for (int i = 0; i < m_vocalsChips.size(); ++i)
        m_vocalsChips[i]->setSelected(choices[i] == m_filters.vocals);
}

void SearchScreen::retry()
{
    // After the tap has been handled: the message and its button are replaced by what follows.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A keystroke still waiting for its debounce is covered by this search, since
            // runSearch reads the field's current text.
            m_debounce.cancel();
            runSearch();
        },
        Qt::QueuedConnection);
}

void SearchScreen::showTab(int index)
{
    m_panes->setCurrentIndex(index);
    // The genre, mood and vocals filters affect the track search alone, so the bar is hidden on
    // the other two tabs.
    m_filterBar->setVisible(index == 0);
}

// Checks loading, then error, then an empty result, and returns from each. The value is read only
// after the first two are ruled out, because it is dereferenced without a further check.
void SearchScreen::showTracks()
{
    const AppLocalizations &l = m_services.l10n;
    const auto &state = m_search->value();
    if (state.isLoading()) {
        m_tracksPane->showLoading();
        return;
    }
    if (state.hasError()) {
        m_tracksPane->showMessage(T::searchFailed(l), T::tryAgain(l), [this] { retry(); });
        return;
    }
    const std::vector<Track> results = *state.valueOrPrevious();
    if (results.empty()) {
        // Trimmed, so a field holding only spaces gets the prompt and not a message about finding
        // nothing.
        const QString query = m_query->text().trimmed();
        m_tracksPane->showMessage(query.isEmpty() ? T::searchPrompt(l) : T::noTracksFor(l, query));
        return;
    }
    m_tracksPane->startList();
    // The results as they play: what a row's download control downloads.
    const PlaybackContext context = adHocContext(results, T::searchResults(l));
    for (int index = 0; index < int(results.size()); ++index) {
        const Track &track = results[std::size_t(index)];
        auto *row = new BrowseRow;
        row->setLeading(makeCover(m_services.covers, 44, 8, CoverGradient::cafe, track.artworkUrl, row));
        row->setTitle(track.title);
        row->setSubtitle(trackSubtitle(track));
        // A duration of zero or less gets no label. 215000 ms is 215 seconds and shows as 3:35.
        if (track.durationMs > 0)
            row->addTrailing(makeBrowseLabel(QStringLiteral("duration"),
                                             formatClock(std::chrono::milliseconds(track.durationMs)), row));
        // The download button takes its track from the playback context and not from the result,
        // so the index is checked against that list as well.
        if (m_services.downloads && index < context.tracks.size())
            row->addTrailing(new TrackDownloadButton(context.tracks[index], *m_services.downloads, l, row));
        // Each row keeps its own copy of the results, so a tap plays the list the row was built
        // from, even if the notifier has moved on since.
        connect(row, &BrowseRow::activated, this, [this, results, index] { play(results, index); });
        m_tracksPane->addRow(row);
    }
}

void SearchScreen::showAlbums()
{
    const AppLocalizations &l = m_services.l10n;
    const auto &state = m_albums->value();
    if (state.isLoading()) {
        m_albumsPane->showLoading();
        return;
    }
    if (state.hasError()) {
        m_albumsPane->showMessage(T::searchFailed(l), T::tryAgain(l), [this] { retry(); });
        return;
    }
    const std::vector<Album> &albums = *state.valueOrPrevious();
    if (albums.empty()) {
        // Unlike the tracks pane there is no prompt for an empty field, because albums are also
        // loaded without a query.
        m_albumsPane->showMessage(T::noAlbumsFor(l, m_query->text().trimmed()));
        return;
    }
    m_albumsPane->startList();
    for (const Album &album : albums) {
        auto *row = new BrowseRow;
        row->setLeading(makeCover(m_services.covers, 44, 8, CoverGradient::cafe, album.artworkUrl, row));
        row->setTitle(album.name);
        row->setSubtitle(T::withArtist(album.artist, T::tracks(l, album.trackCount)));
        // The row needs nothing but the id later, so it copies that and holds no reference into
        // the notifier's list.
        const QString id = album.id;
        connect(row, &BrowseRow::activated, this, [this, id] {
            if (m_services.push)
                m_services.push(albumDetailRouteFor(id));
        });
        m_albumsPane->addRow(row);
    }
    // The button is the last row of the pane. When the notifier reports a change, showAlbums
    // builds the pane again and decides afresh whether more can be loaded.
    if (m_albums->hasMore()) {
        auto *more = new QPushButton(T::loadMore(l));
        more->setProperty("role", QStringLiteral("text"));
        more->setObjectName(QStringLiteral("LoadMore"));
        connect(more, &QPushButton::clicked, this, [this] { spawn(m_albums->loadMore(), QStringLiteral("catalog.albums")); });
        // The wrapper lets the button keep its natural width in the middle of the row; added
        // directly, it would be the row itself.
        auto *box = new QWidget;
        auto *boxLayout = new QHBoxLayout(box);
        boxLayout->addWidget(more, 0, Qt::AlignCenter);
        m_albumsPane->addRow(box);
    }
}

// Follows the same steps as showAlbums, with rows that open the artist's page.
void SearchScreen::showArtists()
{
    const AppLocalizations &l = m_services.l10n;
    const auto &state = m_artists->value();
    if (state.isLoading()) {
        m_artistsPane->showLoading();
        return;
    }
    if (state.hasError()) {
        m_artistsPane->showMessage(T::searchFailed(l), T::tryAgain(l), [this] { retry(); });
        return;
    }
    const std::vector<Artist> &artists = *state.valueOrPrevious();
    if (artists.empty()) {
        m_artistsPane->showMessage(T::noArtistsFor(l, m_query->text().trimmed()));
        return;
    }
    m_artistsPane->startList();
    for (const Artist &artist : artists) {
        auto *row = new BrowseRow;
        row->setLeading(makeCover(m_services.covers, 44, 22, CoverGradient::night, artist.artworkUrl, row));
        row->setTitle(artist.name);
        row->setSubtitle(T::tracks(l, artist.trackCount));
        // Copied for the same reason as the album id: the click comes after this loop has ended.
        const QString id = artist.id;
        connect(row, &BrowseRow::activated, this, [this, id] {
            if (m_services.push)
                m_services.push(artistDetailRouteFor(id));
        });
        m_artistsPane->addRow(row);
    }
    // As with albums, each rebuild of the pane decides whether this button appears.
    if (m_artists->hasMore()) {
        auto *more = new QPushButton(T::loadMore(l));
        more->setProperty("role", QStringLiteral("text"));
        more->setObjectName(QStringLiteral("LoadMore"));
        connect(more, &QPushButton::clicked, this,
                [this] { spawn(m_artists->loadMore(), QStringLiteral("catalog.artists")); });
        auto *box = new QWidget;
        auto *boxLayout = new QHBoxLayout(box);
        boxLayout->addWidget(more, 0, Qt::AlignCenter);
        m_artistsPane->addRow(box);
    }
}

// The index counts in results, whose order the context is built from, so playback starts at the
// tapped row. The context is made at the tap, which gives it the title in the language of that
// moment.
void SearchScreen::play(const std::vector<Track> &results, int index)
{
    spawn(playPlaylist(m_services.playback, adHocContext(results, T::searchResults(m_services.l10n)), index),
          QStringLiteral("catalog.play"));
}

} // namespace qavi
