#pragma once

#include "core/async/task.h"
#include "features/station/domain/station_day.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace qavi {

// One station of the radio shelf.
struct StationSummary {
    QString id;
    QString name;
    QString description;
    // None when the service sent an empty address.
    std::optional<QString> artworkUrl;
    QStringList venueTypes;
    bool featured = false;
    int sortOrder = 0;

    bool operator==(const StationSummary &) const = default;
};

// The station cannot be played: the service no longer publishes it or the venue may not play it.
class StationUnavailableException : public std::runtime_error {
public:
    explicit StationUnavailableException(QString stationId)
        : std::runtime_error(QString(u"StationUnavailableException(" + stationId + u")").toStdString()),
          m_stationId(std::move(stationId))
    {
    }

    const QString &stationId() const { return m_stationId; }

private:
    QString m_stationId;
};

// The app's door to the station service.
class StationRepository {
public:
    virtual ~StationRepository() = default;

    // The stations the venue can play, in the service's order.
    virtual Task<QList<StationSummary>> listStations() = 0;
    // The station's resolved day with the server clock offset measured on this call. Fails with
    // StationUnavailableException, StationDayFormatError, or the call's own failure (time-outs and
    // transport failures keep their type, so that callers can fall back to a stored day).
    virtual Task<StationDay> getStationPlayback(QString stationId) = 0;
};

} // namespace qavi
