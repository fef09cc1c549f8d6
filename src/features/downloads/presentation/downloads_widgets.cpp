/*
 * Builds the rows and buttons that show download state and start, retry or delete downloads. State
 * flows one way: the controller's list changes, its notifier fires, and the buttons look up their
 * tracks' records again and choose a page of a stacked layout. A press goes the other way, as a
 * signal to the owner or a spawned controller call, and its result comes back through the list.
 * `DownloadTile` does not listen to the controller; its owner must hand it new records. The look
 * of a single track is worked out in one function, shared by the button widget and the lookup
 * table for painted rows.
 */
#include "features/downloads/presentation/downloads_widgets.h"

#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/utils/formatting.h"
#include "core/widgets/cover_art.h"
#include "features/downloads/presentation/downloads_texts.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedLayout>

namespace qavi {

namespace T = downloads_texts;

// Failures with another reason or none are passed over rather than ending the search: for no
// record, a failure of reason `other`, then a failure of `deviceStorageFull`, the result is
// `deviceStorageFull`.
std::optional<DownloadFailureReason> firstActionableFailure(const QList<std::optional<DownloadedTrack>> &records)
{
    for (const auto &record : records) {
        if (!record || record->status != DownloadStatus::failed)
            continue;
        if (record->failureReason == DownloadFailureReason::configuredCapacity ||
            record->failureReason == DownloadFailureReason::deviceStorageFull)
            return record->failureReason;
    }
    return std::nullopt;
}

// A linear scan that returns a copy of the first match, so the result stays valid after the list
// is gone. For many lookups against one list, `TrackDownloadStates` keeps a hash instead.
std::optional<DownloadedTrack> downloadRecordOf(const DownloadsList &list, const QString &trackId)
{
    for (const DownloadedTrack &record : list) {
        if (record.id == trackId)
            return record;
    }
    return std::nullopt;
}

// Copies the descriptive fields only; status, byte size and failure reason stay behind in the
// record.
PlayerTrack trackOfRecord(const DownloadedTrack &record)
{
    PlayerTrack track;
    track.id = record.id;
    track.title = record.title;
    track.artist = record.artist;
    track.playlistName = record.playlistName;
    track.channelId = record.channelId;
    track.cover = record.cover;
    track.duration = record.duration;
    track.artworkUrl = record.artworkUrl;
    return track;
}

namespace {

// Returns the host and fills `stack` through the reference. The host owns the layout, and its
// fixed square keeps the space the same whichever page is showing.
QWidget *indicatorHost(QStackedLayout *&stack, int side, QWidget *parent)
{
    auto *host = new QWidget(parent);
    host->setFixedSize(side, side);
    stack = new QStackedLayout(host);
    stack->setContentsMargins(0, 0, 0, 0);
    return host;
}

// A stacked layout gives its current page the whole area, so the small badge or ring sits in a
// wrapper that takes the stretch while the child stays centred. The wrapper becomes the child's
// parent and so its owner.
QWidget *centred(QWidget *child, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    child->setParent(box);
    layout->addWidget(child, 0, Qt::AlignCenter);
    return box;
}

} // namespace

// Creates the pages for every status up front; `showRecord` then only switches between them, so a
// status change creates no widgets.
DownloadTile::DownloadTile(const DownloadedTrack &record, const AppLocalizations &l10n, CoverImageLoader *covers,
                           QWidget *parent)
    : BrowseRow(parent), m_record(record), m_l10n(l10n)
{
    setLeading(makeCover(covers, 44, 8, record.cover, record.artworkUrl, this));
    m_indicator = indicatorHost(m_indicators, 36, this);
    m_badge = new DownloadedBadge(20);
    // The tooltip starts empty because `showRecord` sets it on each failure, when the reason is
    // known.
    m_retry = makeIconButton(BrowseGlyph::retry, AppTheme::kError, QString(), nullptr);
    m_ring = new ProgressRing(20);
    // The order of these calls fixes the page numbers used in `showRecord`: 0 badge, 1 retry, 2
    // ring.
    m_indicators->addWidget(centred(m_badge, m_indicator));
    m_indicators->addWidget(m_retry);
    m_indicators->addWidget(centred(m_ring, m_indicator));
    addTrailing(m_indicator);
    m_delete = makeIconButton(BrowseGlyph::trash, AppTheme::kTextMuted, T::deleteDownload(l10n), this);
    addTrailing(m_delete);
    connect(m_retry, &QToolButton::clicked, this, &DownloadTile::retryRequested);
    connect(m_delete, &QToolButton::clicked, this, &DownloadTile::deleteRequested);
    // The status is read when the row is activated, not when it is connected, so a tile that
    // finished through `setRecord` becomes playable without a new connection.
    connect(this, &BrowseRow::activated, this, [this] {
        if (m_record.status == DownloadStatus::done)
            Q_EMIT playRequested();
    });
    // Has to come after the pages and buttons exist, since it writes to them.
    showRecord();
}

void DownloadTile::setRecord(const DownloadedTrack &record)
{
    // An equal record changes nothing on screen, so repeated updates cost one comparison.
    if (record == m_record)
        return;
    m_record = record;
    showRecord();
}

QToolButton *DownloadTile::retryButton() const
{
    // The button exists in every state; null tells the caller that it is not the page on show.
    return m_record.status == DownloadStatus::failed ? m_retry : nullptr;
}

ProgressRing *DownloadTile::ring() const
{
    const bool inProgress = m_record.status == DownloadStatus::queued || m_record.status == DownloadStatus::downloading;
    return inProgress ? m_ring : nullptr;
}

// Brings title, indicator, subtitle and tappability in line with `m_record`. Each status sets its
// text and page together, so a new status needs both.
void DownloadTile::showRecord()
{
    setTitle(m_record.title);
    QString status;
    // Empty when the reason has no text of its own; used only in the failed case below.
    const std::optional<QString> failure = T::failureMessage(m_l10n, m_record.failureReason);
    switch (m_record.status) {
    case DownloadStatus::queued:
        status = T::queued(m_l10n);
        m_indicators->setCurrentIndex(2);
        break;
    case DownloadStatus::downloading:
        status = T::downloading(m_l10n);
        m_indicators->setCurrentIndex(2);
        break;
    case DownloadStatus::done:
        status = formatBytes(m_record.bytes);
        m_indicators->setCurrentIndex(0);
        break;
    case DownloadStatus::failed:
        status = failure.value_or(T::failed(m_l10n));
        // The tooltip gives the cause if it is known, else the action. The accessible name is
        // copied from it so that both say the same.
        m_retry->setToolTip(failure.value_or(T::retry(m_l10n)));
        m_retry->setAccessibleName(m_retry->toolTip());
        m_indicators->setCurrentIndex(1);
        break;
    }
    m_ring->setProgress(m_record.progress());
    // With an artist the line reads "Artist · Downloading…"; without one the separator is dropped
    // too.
    if (!m_record.artist.isEmpty())
        status = m_record.artist + QStringLiteral(" · ") + status;
    // The second argument is true only for a failed download.
    setSubtitle(status, m_record.status == DownloadStatus::failed);
    setTappable(m_record.status == DownloadStatus::done);
}

// Everything is set once from the group, with no setter for later changes, so a changed group
// needs a new tile.
DownloadGroupTile::DownloadGroupTile(const DownloadGroup &group, const AppLocalizations &l10n, CoverImageLoader *covers,
                                     QWidget *parent)
    : BrowseRow(parent)
{
    setLeading(makeCover(covers, 48, 10, group.cover, group.artworkUrl, this));
    setTitle(group.label);
    setSubtitle(T::tracks(l10n, group.tracks.size()));
    auto *chevron = new QLabel(this);
    chevron->setPixmap(browseIcon(BrowseGlyph::chevron, AppTheme::kTextMuted, 20).pixmap(20, 20));
    addTrailing(chevron);
}

DownloadsCategoryRow::DownloadsCategoryRow(BrowseGlyph icon, const QString &label, std::optional<int> count,
                                           QWidget *parent)
    : QFrame(parent)
{
    // Keyboard focus is switched on here because a plain `QFrame` takes none, and `keyPressEvent`
    // would then never be reached.
    setProperty("role", QStringLiteral("categoryRow"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(18, 16, 14, 16);
    layout->setSpacing(16);
    auto *iconLabel = new QLabel(this);
    iconLabel->setPixmap(browseIcon(icon, AppTheme::kPrimary, 26).pixmap(26, 26));
    m_label = makeBrowseLabel(QStringLiteral("rowTitle"), label, this);
    m_countLabel = makeBrowseLabel(QStringLiteral("count"), QString(), this);
    auto *chevron = new QLabel(this);
    chevron->setPixmap(browseIcon(BrowseGlyph::chevron, AppTheme::kTextMuted, 20).pixmap(20, 20));
    layout->addWidget(iconLabel);
    layout->addWidget(m_label, 1);
    layout->addWidget(m_countLabel);
    layout->addWidget(chevron);
    // Called last because it writes to `m_countLabel`, which must exist by then.
    setCount(count);
}

void DownloadsCategoryRow::setCount(std::optional<int> count)
{
    m_count = count;
    // No count and a count of zero differ: none hides the label, while 0 is shown as "0".
    m_countLabel->setText(count ? QString::number(*count) : QString());
    m_countLabel->setVisible(count.has_value());
}

QString DownloadsCategoryRow::label() const
{
    return m_label->text();
}

void DownloadsCategoryRow::mouseReleaseEvent(QMouseEvent *event)
{
    // The release must fall inside the row, so moving off it before letting go does not count as a
    // tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        Q_EMIT tapped();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void DownloadsCategoryRow::keyPressEvent(QKeyEvent *event)
{
    // Return, the keypad's Enter and Space act like a tap; other keys go to the base class, so
    // normal key handling goes on.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        Q_EMIT tapped();
        return;
    }
    QFrame::keyPressEvent(event);
}

// Keeps a reference to the controller, which must therefore outlive the button, and its own copy
// of the tracks.
PlaylistDownloadButton::PlaylistDownloadButton(QList<PlayerTrack> tracks, DownloadsController &controller,
                                               const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent), m_tracks(std::move(tracks)), m_controller(controller), m_l10n(l10n)
{
    setFixedSize(40, 40);
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_badge = new DownloadedBadge(24);
    m_badge->setToolTip(T::downloaded(l10n));
    m_ring = new ProgressRing(24);
    m_button = makeIconButton(BrowseGlyph::download, AppTheme::kText, T::downloadPlaylist(l10n), this, 40);
    // Page numbers used in `refresh`: 0 badge, 1 ring, 2 button. `DownloadTile` uses another
    // order.
    m_stack->addWidget(centred(m_badge, this));
    m_stack->addWidget(centred(m_ring, this));
    m_stack->addWidget(m_button);
    connect(m_button, &QToolButton::clicked, this, [this] {
        // Only what is missing or failed: a finished download is not fetched again.
        const DownloadsList list = m_controller.currentList();
        QList<PlayerTrack> wanted;
        for (const PlayerTrack &track : std::as_const(m_tracks)) {
            const auto record = downloadRecordOf(list, track.id);
            // Queued and running tracks are left out as well: of one done, one queued, one failed
            // and one without a record, the last two are requested.
            if (!record || record->status == DownloadStatus::failed)
                wanted.append(track);
        }
        spawn(m_controller.downloadAll(wanted), QStringLiteral("downloads"));
    });
    // Connected with this widget as the receiver, so Qt drops the connection when the widget is
    // destroyed.
    connect(&m_controller.state(), &ValueNotifierBase::changed, this, &PlaylistDownloadButton::refresh);
    refresh();
}

QString PlaylistDownloadButton::currentToolTip() const
{
    switch (m_shown) {
    case Shown::downloaded:
        return m_badge->toolTip();
    // The ring carries no tooltip, so the text is empty while downloads run.
    case Shown::progress:
        return QString();
    case Shown::button:
        return m_button->toolTip();
    }
    return QString();
}

// Counts the playlist's records and picks one of three looks in order of precedence: all done,
// something in progress, then the button. A failure therefore stays hidden while another track is
// still queued or downloading.
void PlaylistDownloadButton::refresh()
{
    const DownloadsList list = m_controller.currentList();
    int done = 0;
    int inProgress = 0;
    QList<std::optional<DownloadedTrack>> records;
    for (const PlayerTrack &track : m_tracks) {
        const auto record = downloadRecordOf(list, track.id);
        records.append(record);
        if (!record)
            continue;
        if (record->status == DownloadStatus::done)
            ++done;
        else if (record->status == DownloadStatus::queued || record->status == DownloadStatus::downloading)
            ++inProgress;
    }
    // The emptiness test matters: with no tracks, 0 done would equal a size of 0 and an empty
    // playlist would show as downloaded.
    if (!m_tracks.isEmpty() && done == m_tracks.size()) {
        m_shown = Shown::downloaded;
        m_stack->setCurrentIndex(0);
    } else if (inProgress > 0) {
        m_shown = Shown::progress;
        // Counts whole tracks, not the progress inside one: 4 done out of 10 gives 0.4. The
        // division cannot be by zero, as a track in progress means the list is not empty.
        m_ring->setProgress(double(done) / double(m_tracks.size()));
        m_stack->setCurrentIndex(1);
    } else {
        m_shown = Shown::button;
        // Only a storage failure changes the button's text and colour; with other failures it
        // looks the same as before the first download.
        const auto failure = T::failureMessage(m_l10n, firstActionableFailure(records));
        m_button->setToolTip(failure.value_or(T::downloadPlaylist(m_l10n)));
        m_button->setAccessibleName(m_button->toolTip());
        m_button->setIcon(browseIcon(BrowseGlyph::download, failure ? AppTheme::kError : AppTheme::kText, 22));
        m_stack->setCurrentIndex(2);
    }
}

// Depends only on its arguments, so equal records give equal looks, which lets
// `TrackDownloadButton` compare looks to skip redraws.
TrackDownloadLook trackDownloadLook(const std::optional<DownloadedTrack> &record, const AppLocalizations &l10n)
{
    TrackDownloadLook look;
    if (!record) {
        look.shown = TrackDownloadLook::Shown::download;
        look.toolTip = T::download(l10n);
        return look;
    }
    switch (record->status) {
    case DownloadStatus::done:
        look.shown = TrackDownloadLook::Shown::downloaded;
        look.toolTip = T::downloaded(l10n);
        break;
    // Both states share the ring, and the tooltip stays empty.
    case DownloadStatus::queued:
    case DownloadStatus::downloading:
        look.shown = TrackDownloadLook::Shown::progress;
        look.progress = record->progress();
        break;
    case DownloadStatus::failed:
        look.shown = TrackDownloadLook::Shown::retry;
        look.toolTip = T::failureMessage(l10n, record->failureReason).value_or(T::retry(l10n));
        break;
    }
    return look;
}

TrackDownloadButton::TrackDownloadButton(PlayerTrack track, DownloadsController &controller,
                                         const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent), m_track(std::move(track)), m_controller(controller), m_l10n(l10n)
{
    setFixedSize(32, 32);
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_badge = new DownloadedBadge(20);
    m_ring = new ProgressRing(20);
    m_button = makeIconButton(BrowseGlyph::download, AppTheme::kTextLight, T::download(l10n), this, 32);
    m_stack->addWidget(centred(m_badge, this));
    m_stack->addWidget(centred(m_ring, this));
    m_stack->addWidget(m_button);
    // One handler serves both download and retry, since either way the same track is requested.
    connect(m_button, &QToolButton::clicked, this, [this] {
        spawn(m_controller.download(m_track), QStringLiteral("downloads"));
    });
    connect(&m_controller.state(), &ValueNotifierBase::changed, this, &TrackDownloadButton::refresh);
    // Needed before anyone calls `shown` or `currentToolTip`: both read through `m_look`, which is
    // empty until this first refresh.
    refresh();
}

void TrackDownloadButton::refresh()
{
    TrackDownloadLook look = trackDownloadLook(downloadRecordOf(m_controller.currentList(), m_track.id), m_l10n);
    // Every progress report of any download reaches every row: only a change of its own is drawn.
    if (look == m_look)
        return;
    switch (look.shown) {
    case Shown::downloaded:
        m_badge->setToolTip(look.toolTip);
        m_stack->setCurrentIndex(0);
        break;
    case Shown::progress:
        m_ring->setProgress(look.progress);
        m_stack->setCurrentIndex(1);
        break;
    case Shown::retry:
    case Shown::download: {
        const bool retry = look.shown == Shown::retry;
        // The icon is rebuilt only when the button switches between download and retry, or on the
        // first draw; a new failure message alone changes just the texts.
        if (!m_look || m_look->shown != look.shown)
            m_button->setIcon(browseIcon(retry ? BrowseGlyph::retry : BrowseGlyph::download,
                                         retry ? AppTheme::kError : AppTheme::kTextLight, 22));
        m_button->setToolTip(look.toolTip);
        m_button->setAccessibleName(look.toolTip);
        m_stack->setCurrentIndex(2);
        break;
    }
    }
    // Stored last, because the icon test above compares with the previous look.
    m_look = std::move(look);
}

TrackDownloadStates::TrackDownloadStates(DownloadsController &controller, const AppLocalizations &l10n,
                                         QObject *parent)
    : QObject(parent), m_controller(controller), m_l10n(l10n)
{
    connect(&m_controller.state(), &ValueNotifierBase::changed, this, [this] {
        // The table is rebuilt before `changed` goes out, so a listener that calls `lookOf` in its
        // slot sees the new state.
        rebuild();
        Q_EMIT changed();
    });
    rebuild();
}

// Replaces the whole table, so records that left the list disappear. The cost grows with the list
// and is paid once per change, not per painted row.
void TrackDownloadStates::rebuild()
{
    m_records.clear();
    const DownloadsList list = m_controller.currentList();
    m_records.reserve(list.size());
    for (const DownloadedTrack &record : list)
        m_records.insert(record.id, record);
}

TrackDownloadLook TrackDownloadStates::lookOf(const QString &trackId) const
{
    const auto found = m_records.constFind(trackId);
    // An unknown id becomes an empty optional, which gives the plain download look.
    return trackDownloadLook(found == m_records.cend() ? std::nullopt : std::optional<DownloadedTrack>(*found),
                             m_l10n);
}

void TrackDownloadStates::download(const PlayerTrack &track)
{
    spawn(m_controller.download(track), QStringLiteral("downloads"));
}

} // namespace qavi
