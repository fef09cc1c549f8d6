/*
 * Turns the station service's answers into domain types and some of its refusals into a domain
 * exception. The list call only converts messages; the playback call also times the request,
 * checks that the answer belongs to the requested station, and passes the midpoint of the call to
 * stationDayFromProto. Nothing is kept between calls.
 */
#include "features/station/data/station_repository_impl.h"

#include "core/network/connect_error.h"
#include "features/station/data/station_day_mapping.h"
#include "features/station/data/station_remote_datasource.h"
#include "qavi/music/v1/station.pb.h"

#include <exception>

namespace qavi {

namespace wire = music::v1;

namespace {

// The three codes that count as the station being unavailable; with any other code the original
// error goes on to the caller.
bool meansUnavailable(ConnectCode code)
{
    return code == ConnectCode::notFound || code == ConnectCode::permissionDenied
           || code == ConnectCode::failedPrecondition;
}

StationSummary summaryFromProto(const wire::Station &station)
{
    StationSummary summary;
    summary.id = QString::fromStdString(station.id());
    summary.name = QString::fromStdString(station.name());
    summary.description = QString::fromStdString(station.description());
    // A proto string has no null, so an empty one is taken as no artwork and the field keeps its
    // default.
    if (!station.artwork_url().empty())
        summary.artworkUrl = QString::fromStdString(station.artwork_url());
    for (const std::string &venueType : station.venue_types())
        summary.venueTypes.push_back(QString::fromStdString(venueType));
    summary.featured = station.featured();
    summary.sortOrder = station.sort_order();
    return summary;
}

} // namespace

Task<QList<StationSummary>> StationRepositoryImpl::listStations()
{
    auto call = m_remote->listStations();
    const wire::ListStationsResponse response = co_await std::move(call);
    QList<StationSummary> stations;
    stations.reserve(response.stations_size());
    for (const wire::Station &station : response.stations())
        stations.push_back(summaryFromProto(station));
    co_return stations;
}

Task<StationDay> StationRepositoryImpl::getStationPlayback(QString stationId)
{
    // Copied: the clock is read again after the call, when this object may have been rebuilt.
    const Clock *clock = m_clock;
    const UtcTime t0 = clock->utcNow();
    wire::GetStationPlaybackResponse response;
    try {
        auto call = m_remote->getStationPlayback(stationId);
        response = co_await std::move(call);
    } catch (const ConnectError &error) {
        if (meansUnavailable(error.code()))
            throw StationUnavailableException(stationId);
        throw;
    }
    const UtcTime t1 = clock->utcNow();
    // Halfway through the round trip is the estimate of when the server answered: sent at 1000 ms
    // and received at 1400 ms gives 1200 ms.
    const UtcTime midpoint = t0 + (t1 - t0) / 2;
    if (!response.has_playback())
        throw StationUnavailableException(stationId);
    const QString answeredId = QString::fromStdString(response.playback().station_id());
    // The comparison alone would let an empty answer match an empty requested id.
    if (answeredId.isEmpty() || answeredId != stationId)
        throw StationDayFormatError(u"station playback for " + stationId + u" answered for another station");
    co_return stationDayFromProto(response.playback(), midpoint);
}

} // namespace qavi
