#pragma once

#include "core/async/clock.h"
#include "core/utils/formatting.h"
#include "features/player/domain/playback_context.h"
#include "l10n/app_localizations.h"

#include <QAbstractTableModel>
#include <QTimeZone>

#include <map>
#include <optional>
#include <vector>

namespace qavi {

// The two orders of a playlist's track list.
enum class TrackSort { playlistOrder, recentlyAdded };

// One display row: the track's position in the playlist (0-based), the track, and when it was added
// to the playlist (none when the service did not say).
struct DetailTrackRow {
    int index = 0;
    PlayerTrack track;
    std::optional<UtcTime> addedAt;

    bool operator==(const DetailTrackRow &) const = default;
};

// The "recently added" order, a total order over rows of distinct indices: rows with a time come
// first, the later time first; rows with equal times, and rows without a time, keep playlist order.
bool addedMoreRecently(const DetailTrackRow &a, const DetailTrackRow &b);

// The rows of a playlist in display order.
std::vector<DetailTrackRow> detailTrackRows(const PlaybackContext &context, const std::map<QString, UtcTime> &addedAt,
                                            TrackSort sort);

// A playlist's tracks as a table: one row per track in display order, the columns of the track
// table. Rows are plain values: views draw them, so no widget exists per row. Every column answers
// the custom roles, so a one-column list view can draw the same rows as tiles.
class TrackTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum class Column { position, title, added, duration, actions };
    enum Role {
        // The row's index in playlist order: what a tap plays from.
        PlaylistIndexRole = Qt::UserRole + 1,
        PositionRole,   // 1-based, in display order
        TitleRole,
        ArtistRole,
        CoverRole,      // CoverGradient as int
        ArtworkRole,    // QString, empty when none
        AddedLabelRole, // the relative or absolute text; invalid without an added-at time
        AddedDateRole,  // "dd/MM/yyyy"; invalid without an added-at time
        IsNewRole,
        DurationTextRole, // "m:ss", empty for a zero duration
    };

    explicit TrackTableModel(const AppLocalizations &l10n, QObject *parent = nullptr);

    // The playlist and its added-at times; labels are measured against `now` in `zone`.
    void setTracks(const PlaybackContext &context, const std::map<QString, UtcTime> &addedAt, UtcTime now,
                   const QTimeZone &zone = QTimeZone::systemTimeZone());
    void setSort(TrackSort sort);
    TrackSort sort() const { return m_sort; }
    void setLocalizations(const AppLocalizations &l10n);

    // Whether any row has an added-at time: only then is the "Date added" column present.
    bool hasAddedDates() const { return m_hasAddedDates; }
    Column columnAt(int section) const;
    int sectionOf(Column column) const;
    const DetailTrackRow &rowAt(int displayRow) const { return m_rows[std::size_t(m_order[std::size_t(displayRow)])]; }
    const PlaybackContext &context() const { return m_context; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Labels {
        std::optional<AddedDateLabel> label;
        QString absolute;
    };
    void reorder();
    // The labels of a row, worked out the first time the row is drawn.
    const Labels &labelsOf(std::size_t at) const;

    AppLocalizations m_l10n;
    PlaybackContext m_context;
    // In playlist order; m_order maps display rows onto them.
    std::vector<DetailTrackRow> m_rows;
    mutable std::vector<std::optional<Labels>> m_labels;
    UtcTime m_now{};
    QTimeZone m_zone;
    std::vector<int> m_order;
    TrackSort m_sort = TrackSort::playlistOrder;
    bool m_hasAddedDates = false;
};

} // namespace qavi
