/*
 * Converts between protobuf messages and the catalog's own types, in both directions. Answers
 * become records field by field through the shared wireText helpers, and search arguments become
 * requests in which an unused filter or page token is left unset. The functions keep no state and
 * depend on nothing but their arguments.
 */
#include "features/catalog/data/catalog_wire_mapping.h"

#include "gen/qavi/music/v1/wire_conversions.h"

namespace qavi::catalog {

namespace {

namespace wire = music::v1;

using wire::wireText;
using wire::wireTextOrNone;
using wire::wireTexts;

} // namespace

Album toAlbum(const wire::Album &album)
{
    // Values are matched to the members of Album by position. Id, name and artist are all text, so
    // reordering either side would compile and mix them up.
    return {wireText(album.id()), wireText(album.name()), wireText(album.artist()), wireTextOrNone(album.artwork_url()),
            album.track_count()};
}

Artist toArtist(const wire::Artist &artist)
{
    return {wireText(artist.id()), wireText(artist.name()), wireTextOrNone(artist.artwork_url()), artist.track_count()};
}

Track toTrack(const wire::Track &track)
{
    Track mapped;
    mapped.id = wireText(track.id());
    mapped.title = wireText(track.title());
    mapped.artist = wireText(track.artist());
    mapped.album = wireText(track.album());
    // Track holds its artwork address as a plain string, so unlike for albums and artists there is
    // no "none" here: a missing one becomes empty text.
    mapped.artworkUrl = wireText(track.artwork_url());
    mapped.durationMs = track.duration_ms();
    mapped.bpm = track.bpm();
    mapped.genres = wireTexts(track.genres());
    mapped.moods = wireTexts(track.moods());
    mapped.hasVocals = track.has_vocals();
    return mapped;
}

wire::ListTracksRequest listTracksRequestFor(const QString &genre, const QString &mood, const QString &query,
                                             VocalsChoice vocals)
{
    wire::ListTracksRequest request;
    // The query is set even when empty. Genre "jazz", no mood, no query and instrumental give a
    // request with an empty query, genre "jazz" and the instrumental filter, with mood unset.
    request.set_query(query.toStdString());
    if (!genre.isEmpty())
        request.set_genre(genre.toStdString());
    if (!mood.isEmpty())
        request.set_mood(mood.toStdString());
    switch (vocals) {
    // "any" leaves the field unset, so no filter value is sent. The switch has no default: a new
    // choice needs its own case here, or it would be sent like "any".
    case VocalsChoice::any:
        break;
    case VocalsChoice::vocals:
        request.set_vocals(wire::VOCALS_FILTER_VOCALS);
        break;
    case VocalsChoice::instrumental:
        request.set_vocals(wire::VOCALS_FILTER_INSTRUMENTAL);
        break;
    }
    return request;
}

wire::ListAlbumsRequest listAlbumsRequestFor(const QString &pageToken, const QString &query)
{
    wire::ListAlbumsRequest request;
    request.set_query(query.toStdString());
    // An empty token means the first page and is left out of the request.
    if (!pageToken.isEmpty())
        request.set_page_token(pageToken.toStdString());
    return request;
}

wire::ListArtistsRequest listArtistsRequestFor(const QString &pageToken, const QString &query)
{
    wire::ListArtistsRequest request;
    request.set_query(query.toStdString());
    if (!pageToken.isEmpty())
        request.set_page_token(pageToken.toStdString());
    return request;
}

} // namespace qavi::catalog
