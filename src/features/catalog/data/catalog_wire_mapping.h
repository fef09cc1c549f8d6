#pragma once

// The catalog service's wire messages turned into catalog records, and its requests built. Pure
// functions of decoded messages; an unset message reads as one of default values.

#include "features/catalog/domain/catalog_records.h"
#include "qavi/music/v1/catalog.pb.h"

namespace qavi::catalog {

Album toAlbum(const music::v1::Album &album);
Artist toArtist(const music::v1::Artist &artist);
Track toTrack(const music::v1::Track &track);

// The track search request: the query as given, genre and mood only when not empty, vocals only
// when the choice is not "any"; never a page size, page token or language.
music::v1::ListTracksRequest listTracksRequestFor(const QString &genre, const QString &mood, const QString &query,
                                                  VocalsChoice vocals);
// Album and artist pages: the query as given, the page token only when not empty, never a page size.
music::v1::ListAlbumsRequest listAlbumsRequestFor(const QString &pageToken, const QString &query);
music::v1::ListArtistsRequest listArtistsRequestFor(const QString &pageToken, const QString &query);

} // namespace qavi::catalog
