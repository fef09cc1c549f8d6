/*
 * Holds a playlist as rows for a view to draw, in a display order that can be switched. setTracks
 * stores the rows in playlist order in m_rows, and sorting only rearranges m_order, which maps a
 * display row to its place in m_rows, so a new order moves neither tracks nor cached labels. data
 * looks up the row through that map and gets its date texts from labelsOf, which works them out on
 * first use. The added column exists only if some row has a time, so code that needs a column asks
 * columnAt or sectionOf and does not assume a fixed number.
 */
#include "features/catalog/presentation/track_table_model.h"

#include <QDateTime>

#include <algorithm>
#include <numeric>

namespace qavi {

// With times none, 100 and 200 for the rows 0, 1 and 2, the order becomes 2, 1, 0. The final
// comparison by index matters because std::sort does not keep equal elements in place by itself.
bool addedMoreRecently(const DetailTrackRow &a, const DetailTrackRow &b)
{
    if (a.addedAt.has_value() != b.addedAt.has_value())
        return a.addedAt.has_value();
    if (a.addedAt && *a.addedAt != *b.addedAt)
        return *a.addedAt > *b.addedAt;
    return a.index < b.index;
}

std::vector<DetailTrackRow> detailTrackRows(const PlaybackContext &context, const std::map<QString, UtcTime> &addedAt,
                                            TrackSort sort)
{
    std::vector<DetailTrackRow> rows;
    rows.reserve(std::size_t(context.tracks.size()));
    // The loop index is stored in the row, so the playlist position survives sorting. A track
    // listed twice gets the same time in both rows, and the two differ by this index alone.
    for (int i = 0; i < context.tracks.size(); ++i) {
        const PlayerTrack &track = context.tracks[i];
        const auto found = addedAt.find(track.id);
        rows.push_back({i, track, found == addedAt.end() ? std::nullopt : std::optional(found->second)});
    }
    if (sort == TrackSort::recentlyAdded)
        std::sort(rows.begin(), rows.end(), addedMoreRecently);
    return rows;
}

TrackTableModel::TrackTableModel(const AppLocalizations &l10n, QObject *parent)
    : QAbstractTableModel(parent), m_l10n(l10n)
{
}

void TrackTableModel::setTracks(const PlaybackContext &context, const std::map<QString, UtcTime> &addedAt,
                                UtcTime now, const QTimeZone &zone)
{
    beginResetModel();
    m_context = context;
    // The rows are requested in playlist order whatever m_sort says, because the chosen sort is
    // applied to m_order below.
    m_rows = detailTrackRows(context, addedAt, TrackSort::playlistOrder);
    m_now = now;
    m_zone = zone;
    // The old labels belong to other rows and another "now", so each row starts with an empty
    // slot.
    m_labels.assign(m_rows.size(), std::nullopt);
    m_hasAddedDates = std::any_of(m_rows.begin(), m_rows.end(), [](const DetailTrackRow &row) { return row.addedAt.has_value(); });
    m_order.resize(m_rows.size());
    std::iota(m_order.begin(), m_order.end(), 0);
    if (m_sort == TrackSort::recentlyAdded)
        std::sort(m_order.begin(), m_order.end(),
                  [this](int a, int b) { return addedMoreRecently(m_rows[std::size_t(a)], m_rows[std::size_t(b)]); });
    endResetModel();
}

// The argument is a place in m_rows, not a display row. A filled slot whose label is empty means
// the row has no time, which differs from an empty slot, so such rows are also worked out just
// once. The reference holds until setTracks replaces the slots.
const TrackTableModel::Labels &TrackTableModel::labelsOf(std::size_t at) const
{
    std::optional<Labels> &slot = m_labels[at];
    if (!slot) {
        Labels labels;
        if (const auto &added = m_rows[at].addedAt) {
            labels.label = formatAddedDate(*added, m_now, m_zone);
            const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(added->time_since_epoch()).count();
            // The day is taken in m_zone, the zone also given to formatAddedDate, since one
            // instant can fall on different days in different zones.
            labels.absolute = QDateTime::fromMSecsSinceEpoch(ms, m_zone).date().toString(QStringLiteral("dd/MM/yyyy"));
        }
        slot = std::move(labels);
    }
    return *slot;
}

void TrackTableModel::setSort(TrackSort sort)
{
    if (sort == m_sort)
        return;
    m_sort = sort;
    reorder();
}

// Reports a layout change and not a reset, because the same rows and columns remain and only their
// vertical order differs.
void TrackTableModel::reorder()
{
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Counting up from 0 is already playlist order, so going back to it needs no sort.
    std::iota(m_order.begin(), m_order.end(), 0);
    if (m_sort == TrackSort::recentlyAdded)
        std::sort(m_order.begin(), m_order.end(),
                  [this](int a, int b) { return addedMoreRecently(m_rows[std::size_t(a)], m_rows[std::size_t(b)]); });
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// The cached labels survive a language change: they hold an AddedDateLabel, which data turns into
// text with the current m_l10n on each call.
void TrackTableModel::setLocalizations(const AppLocalizations &l10n)
{
    m_l10n = l10n;
    // With no rows the last index would be row -1, so the signal is left out.
    if (!m_rows.empty())
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

TrackTableModel::Column TrackTableModel::columnAt(int section) const
{
    static constexpr Column withDates[] = {Column::position, Column::title, Column::added, Column::duration,
                                           Column::actions};
    static constexpr Column withoutDates[] = {Column::position, Column::title, Column::duration, Column::actions};
    // A section outside the table is answered with the first or last column, which keeps the array
    // access in range.
    section = std::clamp(section, 0, columnCount() - 1);
    return m_hasAddedDates ? withDates[section] : withoutDates[section];
}

// Gives -1 for a column that is not present, such as the added column when no row has a time.
int TrackTableModel::sectionOf(Column column) const
{
    for (int section = 0; section < columnCount(); ++section) {
        if (columnAt(section) == column)
            return section;
    }
    return -1;
}

int TrackTableModel::rowCount(const QModelIndex &parent) const
{
    // A table has no child rows, so a valid parent gets 0, here and in columnCount.
    return parent.isValid() ? 0 : int(m_order.size());
}

int TrackTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : (m_hasAddedDates ? 5 : 4);
}

QVariant TrackTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    // From here on two numbers are in play. If m_order is 2, 1, 0, the first display row answers
    // PlaylistIndexRole with 2 but PositionRole with 1.
    const std::size_t at = std::size_t(m_order[std::size_t(index.row())]);
    const DetailTrackRow &row = m_rows[at];
    const Labels &labels = labelsOf(at);
    const bool positiveDuration = row.track.duration > Duration::zero();
    switch (role) {
    case PlaylistIndexRole:
        return row.index;
    case PositionRole:
        return index.row() + 1;
    case TitleRole:
        return row.track.title;
    case ArtistRole:
        return row.track.artist;
    case CoverRole:
        return int(row.track.cover);
    case ArtworkRole:
        return row.track.artworkUrl.value_or(QString());
    case AddedLabelRole:
        // An invalid QVariant, as opposed to an empty text, tells the delegate that there is no
        // time to draw.
        return labels.label ? QVariant(addedDateLabelText(*labels.label, m_l10n)) : QVariant();
    case AddedDateRole:
        return labels.label ? QVariant(labels.absolute) : QVariant();
    case IsNewRole:
        return labels.label && labels.label->isNew;
    case DurationTextRole:
        return positiveDuration ? formatClock(row.track.duration) : QString();
    case Qt::DisplayRole:
        switch (columnAt(index.column())) {
        case Column::position:
            return index.row() + 1;
        case Column::title:
            return row.track.title;
        case Column::added:
            return labels.label ? QVariant(addedDateLabelText(*labels.label, m_l10n)) : QVariant();
        case Column::duration:
            return positiveDuration ? formatClock(row.track.duration) : QString();
        case Column::actions:
            return {};
        }
        return {};
    case Qt::ToolTipRole:
        if (columnAt(index.column()) == Column::added && labels.label)
            return labels.absolute;
        return {};
    default:
        return {};
    }
}

QVariant TrackTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::TextAlignmentRole) {
        const Column column = columnAt(section);
        // Matches the row delegate, which centres the position and duration cells, so headings and
        // values line up.
        const bool centred = column == Column::position || column == Column::duration;
        return QVariant::fromValue(Qt::Alignment(centred ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter)));
    }
    if (role != Qt::DisplayRole)
        return {};
    switch (columnAt(section)) {
    case Column::position:
        return QStringLiteral("#");
    case Column::title:
        return m_l10n.pick(u"Title", u"Tên bài").toUpper();
    case Column::added:
        return m_l10n.pick(u"Date added", u"Ngày thêm").toUpper();
    case Column::duration:
        return m_l10n.pick(u"Duration", u"Thời lượng").toUpper();
    case Column::actions:
        return QString();
    }
    return {};
}

} // namespace qavi
