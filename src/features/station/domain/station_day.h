#pragma once

#include "core/async/clock.h"
#include "features/player/domain/player_track.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QStringList>
#include <QString>

#include <optional>
#include <stdexcept>
#include <variant>

namespace qavi {

// A station day from the service or from storage that cannot be used as it is (no resolution time,
// track indexes outside the pool, an answer for another station). Its text names the station only.
class StationDayFormatError : public std::runtime_error {
public:
    explicit StationDayFormatError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// One track of a station day's pool.
struct StationDayTrack {
    QString id;
    QString title;
    QString artist;
    qint64 durationMs = 0;
    // Empty when the service sent none.
    QString artworkUrl;

    bool operator==(const StationDayTrack &) const = default;
};

// One block of the chain: valid from `startsAt` (inclusive) to `validUntil` (exclusive), playing
// the pool tracks at `trackIndexes` in that order.
struct StationDayBlock {
    QString blockId;
    // Shown as the playlist name of the block's tracks.
    QString name;
    int startMinute = 0;
    // Same bit order as the weekly schedule: bit 0 is Monday.
    int dowMask = 0;
    bool isShuffle = false;
    QString localDate;
    UtcTime startsAt{};
    UtcTime validUntil{};
    // Positions in the day's pool, in play order.
    QList<int> trackIndexes;
    // For each position, the channel its track was drawn from.
    QStringList trackSourceChannelIds;

    bool operator==(const StationDayBlock &) const = default;
};

// A station resolved into a pool of tracks and a chain of blocks by the service. A value: copies
// share their lists (implicit sharing), nothing is copied element by element after construction.
struct StationDay {
    QString stationId;
    qint64 stationVersion = 0;
    // The station's IANA zone.
    QString timezone;
    // When the service resolved the chain, by the service's clock.
    UtcTime resolvedAt{};
    // The service's clock minus the device's, measured when the day was fetched.
    Duration serverClockOffset{0};
    // "YYYY-MM-DD" in the station's zone; a later date sorts after an earlier one as text.
    QString chainLocalDate;
    QList<StationDayTrack> tracks;
    QList<StationDayBlock> blocks;

    bool operator==(const StationDay &) const = default;

    // Every block has as many source channel ids as indexes, and every index lies in the pool.
    bool isConsistent() const;
    // The first block in chain order with startsAt <= instant < validUntil.
    std::optional<StationDayBlock> blockAt(UtcTime instant) const;
    // The block after the one with the same id and start; none for the last or an unknown block.
    std::optional<StationDayBlock> blockAfter(const StationDayBlock &block) const;
    // The station clock at a device instant: the device's UTC time plus the day's offset.
    UtcTime stationClockAt(UtcTime deviceUtc) const { return deviceUtc + serverClockOffset; }
};

// The gradient that stands in for a station's artwork; the same station always gets the same one.
CoverGradient coverForStation(const QString &stationId);

// "station playback for <stationId> has block track indexes inconsistent with its <N>-track pool".
QString inconsistentStationDayMessage(const QString &stationId, qsizetype poolSize);

// The stored record of a station day: one JSON object (schema version 2), members in a fixed order.
QByteArray stationDayToJson(const StationDay &day);

// What a stored record decodes to. Decoding is a pure function of the bytes.
enum class StationDayUndecodable {
    notJson,   // the text does not parse as JSON
    corrupt,   // JSON, but not a consistent version-2 station day
};
using StationDayDecoded = std::variant<std::monostate, StationDay, StationDayUndecodable>;
// Empty text: the monostate (no day, nothing to warn about).
StationDayDecoded decodeStationDay(QByteArrayView utf8);

} // namespace qavi
