#include "features/catalog/data/catalog_wire_mapping.h"

namespace qavi::catalog {

namespace {

namespace wire = music::v1;

QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

std::optional<QString> textOrNone(const std::string &value)
{
    if (value.empty())
        return std::nullopt;
    return text(value);
}

std::vector<QString> texts(const google::protobuf::RepeatedPtrField<std::string> &values)
{
    std::vector<QString> copy;
    copy.reserve(std::size_t(values.size()));
    for (const std::string &value : values)
        copy.push_back(text(value));
    return copy;
}

} // namespace

Album toAlbum(const wire::Album &album)
{
    return {text(album.id()), text(album.name()), text(album.artist()), textOrNone(album.artwork_url()),
            album.track_count()};
}

Artist toArtist(const wire::Artist &artist)
{
    return {text(artist.id()), text(artist.name()), textOrNone(artist.artwork_url()), artist.track_count()};
}

Track toTrack(const wire::Track &track)
{
    Track mapped;
    mapped.id = text(track.id());
    mapped.title = text(track.title());
    mapped.artist = text(track.artist());
    mapped.album = text(track.album());
    mapped.artworkUrl = text(track.artwork_url());
    mapped.durationMs = track.duration_ms();
    mapped.bpm = track.bpm();
    mapped.genres = texts(track.genres());
    mapped.moods = texts(track.moods());
    mapped.hasVocals = track.has_vocals();
    return mapped;
}

wire::ListTracksRequest listTracksRequestFor(const QString &genre, const QString &mood, const QString &query,
                                             VocalsChoice vocals)
{
    wire::ListTracksRequest request;
    request.set_query(query.toStdString());
    if (!genre.isEmpty())
        request.set_genre(genre.toStdString());
    if (!mood.isEmpty())
        request.set_mood(mood.toStdString());
    switch (vocals) {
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
