#pragma once

// What the player was playing, and how, right before support took playback over: kept per paired
// device so that the venue's own playback can be put back after the session, also after a restart.

#include "core/async/clock.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace qavi {

enum class SupportPlaybackSource { schedule, channel, station, none };

// "schedule", "channel", "station", "none".
QString supportPlaybackSourceName(SupportPlaybackSource source);

struct SupportScheduleProjection {
    // The pairing id.
    QString scheduleId;
    qint64 version = 0;
    QString timezone;
    // The key of the entry covering the capture time; empty in a gap.
    QString activeEntryKey;
    bool enabled = false;

    bool operator==(const SupportScheduleProjection &) const = default;
};

// The fields of a snapshot before they were checked.
struct SupportPlaybackCaptureInput {
    QString pairingId;
    QString supportSessionId;
    QString clientInstanceId;
    UtcTime capturedAt{};
    SupportPlaybackSource source = SupportPlaybackSource::none;
    std::optional<QString> channelId;
    std::optional<QString> currentTrackId;
    std::optional<QString> stationId;
    std::optional<qint64> stationVersion;
    std::optional<QString> stationBlockId;
    std::optional<SupportScheduleProjection> schedule;
    int volumePercent = 0;
    bool loopAll = false;
    bool shuffleEnabled = false;
    bool intendedPlaying = false;

    bool operator==(const SupportPlaybackCaptureInput &) const = default;
};

class SupportPlaybackSnapshot {
public:
    static constexpr int kSchemaVersion = 1;

    // Checks the invariants (ArgumentError "input" when broken); empty optional texts become absent.
    static SupportPlaybackSnapshot capture(SupportPlaybackCaptureInput input);

    enum class DecodeFailure { unparsable, invalid };
    struct Decoded;
    // Reads a stored document: a snapshot, or why it cannot be used. A pure function of the bytes.
    static Decoded decode(QByteArrayView utf8);
    // The stored document: every key in its fixed order, absent values as null.
    QByteArray toJson() const;

    const SupportPlaybackCaptureInput &fields() const { return m_fields; }
    const QString &pairingId() const { return m_fields.pairingId; }
    const QString &supportSessionId() const { return m_fields.supportSessionId; }
    const QString &clientInstanceId() const { return m_fields.clientInstanceId; }
    SupportPlaybackSource source() const { return m_fields.source; }
    const std::optional<QString> &channelId() const { return m_fields.channelId; }
    const std::optional<QString> &stationId() const { return m_fields.stationId; }
    int volumePercent() const { return m_fields.volumePercent; }
    bool loopAll() const { return m_fields.loopAll; }
    bool shuffleEnabled() const { return m_fields.shuffleEnabled; }
    bool intendedPlaying() const { return m_fields.intendedPlaying; }

    bool operator==(const SupportPlaybackSnapshot &) const = default;

private:
    explicit SupportPlaybackSnapshot(SupportPlaybackCaptureInput fields) : m_fields(std::move(fields)) {}
    SupportPlaybackCaptureInput m_fields;
};

struct SupportPlaybackSnapshot::Decoded {
    std::optional<SupportPlaybackSnapshot> snapshot;
    std::optional<DecodeFailure> failure;
};

// Volume level (0…1) as whole percent, halves away from zero, clamped; 0 while muted.
int supportVolumePercent(double level, bool muted);

} // namespace qavi
