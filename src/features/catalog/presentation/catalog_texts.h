/*
 * Supplies the wording of the catalog screens as small inline functions, which hold no state and
 * choose the language from the AppLocalizations passed in at each call. Fixed texts hand both
 * versions to pick(); texts with a search query inside choose a whole sentence by isVietnamese()
 * and then insert the query. Two helpers, for the track count and for an artist in front of other
 * text, build the second lines of rows.
 */
#pragma once

#include "l10n/app_localizations.h"

#include <QString>

namespace qavi::catalog_texts {

// Every text of the search, album, artist and library screens, in English and Vietnamese.
inline QString search(const AppLocalizations &l) { return l.pick(u"Search", u"Tìm kiếm"); }
inline QString searchHint(const AppLocalizations &l) { return l.pick(u"Search tracks, artists, genres…", u"Tìm bài hát, nghệ sĩ, thể loại…"); }
inline QString allGenres(const AppLocalizations &l) { return l.pick(u"All genres", u"Tất cả thể loại"); }
inline QString allMoods(const AppLocalizations &l) { return l.pick(u"All moods", u"Tất cả tâm trạng"); }
inline QString vocalsAll(const AppLocalizations &l) { return l.pick(u"All", u"Tất cả"); }
inline QString vocals(const AppLocalizations &l) { return l.pick(u"Vocals", u"Có lời"); }
inline QString instrumental(const AppLocalizations &l) { return l.pick(u"Instrumental", u"Hòa tấu"); }
inline QString tracksTab(const AppLocalizations &l) { return l.pick(u"Tracks", u"Bài hát"); }
inline QString albumsTab(const AppLocalizations &l) { return l.pick(u"Albums", u"Album"); }
inline QString artistsTab(const AppLocalizations &l) { return l.pick(u"Artists", u"Nghệ sĩ"); }
// The query goes in as typed, between the curly quotes: "jazz" gives No tracks found for “jazz”.
// There is a single arg() call, so a "%1" inside the query itself is not replaced again. The two
// sentences are separate literals, which lets each language place the query where its grammar
// wants it.
inline QString noTracksFor(const AppLocalizations &l, const QString &query)
{
    return l.isVietnamese() ? QStringLiteral("Không tìm thấy bài hát cho “%1”.").arg(query)
                            : QStringLiteral("No tracks found for “%1”.").arg(query);
}
inline QString noAlbumsFor(const AppLocalizations &l, const QString &query)
{
    return l.isVietnamese() ? QStringLiteral("Không tìm thấy album nào cho “%1”.").arg(query)
                            : QStringLiteral("No albums found for “%1”.").arg(query);
}
// Follows the same pattern as the track and album versions; a new language would need a branch in
// all three, since they do not go through pick().
inline QString noArtistsFor(const AppLocalizations &l, const QString &query)
{
    return l.isVietnamese() ? QStringLiteral("Không tìm thấy nghệ sĩ nào cho “%1”.").arg(query)
                            : QStringLiteral("No artists found for “%1”.").arg(query);
}
inline QString searchPrompt(const AppLocalizations &l) { return l.pick(u"Search the catalog to start playing.", u"Tìm trong kho nhạc để bắt đầu phát."); }
inline QString searchFailed(const AppLocalizations &l) { return l.pick(u"Search failed. Try again.", u"Tìm kiếm thất bại. Vui lòng thử lại."); }
inline QString tryAgain(const AppLocalizations &l) { return l.pick(u"Try again", u"Thử lại"); }
inline QString loadMore(const AppLocalizations &l) { return l.pick(u"Load more", u"Tải thêm"); }
inline QString searchResults(const AppLocalizations &l) { return l.pick(u"Search results", u"Kết quả tìm kiếm"); }
// The space belongs to the picked word, so the number is joined directly: 12 gives "12 tracks" or
// "12 bài". QString::number() ignores the locale, so 1200 appears as "1200 tracks" without a group
// separator.
inline QString tracks(const AppLocalizations &l, qsizetype count)
{
    return QString::number(count) + l.pick(u" tracks", u" bài");
}
// An empty artist drops the separator too: "Trio" and "8 tracks" give "Trio · 8 tracks", while no
// artist gives just "8 tracks".
inline QString withArtist(const QString &artist, const QString &rest)
{
    return artist.isEmpty() ? rest : artist + QStringLiteral(" · ") + rest;
}
inline QString albumLoadFailed(const AppLocalizations &l) { return l.pick(u"Couldn't load this album. Try again.", u"Không tải được album này. Vui lòng thử lại."); }
inline QString artistLoadFailed(const AppLocalizations &l) { return l.pick(u"Couldn't load this artist. Try again.", u"Không tải được nghệ sĩ này. Vui lòng thử lại."); }
// CatalogDetailScreen shows this after a successful load without tracks, as distinct from
// albumLoadFailed().
inline QString albumEmpty(const AppLocalizations &l) { return l.pick(u"This album is empty. Add tracks from search to get started.", u"Album này chưa có bài hát. Thêm bài từ tìm kiếm để bắt đầu."); }
inline QString artistEmpty(const AppLocalizations &l) { return l.pick(u"This artist is empty. Add tracks from search to get started.", u"Nghệ sĩ này chưa có bài hát. Thêm bài từ tìm kiếm để bắt đầu."); }
inline QString playAll(const AppLocalizations &l) { return l.pick(u"Play all", u"Phát tất cả"); }
inline QString back(const AppLocalizations &l) { return l.pick(u"Back", u"Quay lại"); }
inline QString library(const AppLocalizations &l) { return l.pick(u"Library", u"Thư viện"); }
inline QString playlists(const AppLocalizations &l) { return l.pick(u"Playlists", u"Playlist"); }
// Reads the same as albumsTab() but labels the library's row and section header, so either can be
// reworded without touching the other.
inline QString albums(const AppLocalizations &l) { return l.pick(u"Albums", u"Album"); }
inline QString downloads(const AppLocalizations &l) { return l.pick(u"Downloads", u"Đã tải về"); }
// LibraryScreen uses this one text for a failure of its playlists and of its albums.
inline QString libraryFailed(const AppLocalizations &l) { return l.pick(u"Couldn't load your library. Pull to retry.", u"Không thể tải thư viện. Kéo để thử lại."); }
inline QString noPlaylists(const AppLocalizations &l) { return l.pick(u"No playlists yet.", u"Chưa có playlist nào."); }
inline QString noAlbums(const AppLocalizations &l) { return l.pick(u"No albums yet.", u"Chưa có album nào."); }
// Stands in for the title of a saved playlist whose name came back empty.
inline QString unavailable(const AppLocalizations &l) { return l.pick(u"No longer available", u"Không còn khả dụng"); }
inline QString unsave(const AppLocalizations &l) { return l.pick(u"Unsave", u"Bỏ lưu"); }
inline QString unsaveFailed(const AppLocalizations &l) { return l.pick(u"Couldn't unsave this playlist. Try again.", u"Không thể bỏ lưu playlist. Thử lại."); }
inline QString refresh(const AppLocalizations &l) { return l.pick(u"Refresh", u"Làm mới"); }
// Shown in the library's downloads section when the screen was given no downloads services.
inline QString downloadsUnavailable(const AppLocalizations &l) { return l.pick(u"Could not load downloads.", u"Không tải được danh sách."); }

} // namespace qavi::catalog_texts
