/*
 * Supplies the wording for the downloads widgets as small inline functions, so the header can be
 * included from several source files. A caller passes its localizations with each call and gets a
 * finished string back; nothing is remembered here, so a widget that has already set a text must
 * ask again to change it. Plain texts are one pick between two literals, while texts with a size
 * or a count are joined around that value. Failure reasons go through a separate lookup that may
 * give no text, leaving the fallback to the caller.
 */
#pragma once

#include "features/downloads/domain/downloaded_track.h"
#include "l10n/app_localizations.h"

#include <QString>

#include <optional>

namespace qavi::downloads_texts {

// Every text of the downloads screens and buttons, in English and Vietnamese.
inline QString used(const AppLocalizations &l, const QString &size)
{
    // The size stands last in Vietnamese and first in English, so one picked fragment cannot serve
    // both: "12 MB" gives "Đã dùng 12 MB" or "12 MB used".
    return l.isVietnamese() ? QStringLiteral("Đã dùng ") + size : size + QStringLiteral(" used");
}
inline QString loadFailed(const AppLocalizations &l) { return l.pick(u"Could not load downloads.", u"Không tải được danh sách."); }
inline QString empty(const AppLocalizations &l) { return l.pick(u"No downloaded tracks yet.", u"Chưa có bài hát nào được tải."); }
inline QString singles(const AppLocalizations &l) { return l.pick(u"Singles", u"Bài lẻ"); }
inline QString unknownArtist(const AppLocalizations &l) { return l.pick(u"Unknown artist", u"Nghệ sĩ không rõ"); }
inline QString playlists(const AppLocalizations &l) { return l.pick(u"Playlists", u"Playlist"); }
inline QString artists(const AppLocalizations &l) { return l.pick(u"Artists", u"Nghệ sĩ"); }
inline QString allSongs(const AppLocalizations &l) { return l.pick(u"All songs", u"Tất cả bài hát"); }
inline QString back(const AppLocalizations &l) { return l.pick(u"Back", u"Quay lại"); }
inline QString nothingHere(const AppLocalizations &l) { return l.pick(u"Nothing downloaded here yet.", u"Chưa có bản tải nào ở đây."); }
// Has the same Vietnamese wording as `downloaded` but a different English one, so the two cannot
// be merged.
inline QString queueLabel(const AppLocalizations &l) { return l.pick(u"Downloads", u"Đã tải"); }
inline QString queued(const AppLocalizations &l) { return l.pick(u"Queued", u"Đang chờ"); }
inline QString downloading(const AppLocalizations &l) { return l.pick(u"Downloading…", u"Đang tải…"); }
inline QString failed(const AppLocalizations &l) { return l.pick(u"Download failed", u"Tải thất bại"); }
inline QString retry(const AppLocalizations &l) { return l.pick(u"Retry download", u"Tải lại"); }
inline QString deleteDownload(const AppLocalizations &l) { return l.pick(u"Delete download", u"Xoá bản tải"); }
// The number leads in both languages, so only the suffix is picked: 12 gives "12 tracks" or "12
// bài".
inline QString tracks(const AppLocalizations &l, qsizetype count)
{
    return QString::number(count) + l.pick(u" tracks", u" bài");
}
inline QString downloaded(const AppLocalizations &l) { return l.pick(u"Downloaded", u"Đã tải"); }
inline QString downloadPlaylist(const AppLocalizations &l) { return l.pick(u"Download playlist", u"Tải cả playlist"); }
inline QString download(const AppLocalizations &l) { return l.pick(u"Download", u"Tải về"); }

// The text for a failure reason, or none for `other` and no reason.
inline std::optional<QString> failureMessage(const AppLocalizations &l, std::optional<DownloadFailureReason> reason)
{
    // Comparing an empty optional with a value is false, so a missing reason falls through both
    // tests without a check of its own.
    if (reason == DownloadFailureReason::configuredCapacity)
        return l.pick(u"Not enough room in the storage limit. Delete downloads or raise the limit in Settings.",
                      u"Không đủ chỗ trong giới hạn bộ nhớ. Hãy xoá bớt bản tải hoặc tăng giới hạn trong Cài đặt.");
    if (reason == DownloadFailureReason::deviceStorageFull)
        return l.pick(u"This device is out of storage. Free up space and try again.",
                      u"Thiết bị đã hết dung lượng. Hãy giải phóng bớt rồi thử lại.");
    // Callers add their own default with `value_or`, such as "Download failed" for a status line
    // or "Retry download" for a tooltip.
    return std::nullopt;
}

} // namespace qavi::downloads_texts
