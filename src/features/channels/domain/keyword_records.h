#pragma once

#include "features/channels/domain/browse_records.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace qavi {

// What a keyword page was opened for. Compared by identity: the instance that a page screen made
// from its route is the key of its selection and listing, so a new page starts afresh even for an
// equal dimension and key. Held through KeywordArgsRef.
struct KeywordArgs {
    BrowseDimension dimension = BrowseDimension::all;
    // The primary catalogue key from the route; "all" on the page of all playlists.
    QString key;

    // The dimension of the page's secondary filter: mood for venue, vibe and time pages, venue for
    // mood pages and the page of all playlists.
    BrowseDimension secondaryDimension() const;
};
using KeywordArgsRef = std::shared_ptr<const KeywordArgs>;

// A keyword page's filter: a key of its secondary dimension (none: all of them) and the vocals
// filter. Compared by identity: every change publishes a new record.
struct KeywordSelection {
    std::optional<QString> secondary;
    VocalsFilter vocals = VocalsFilter::any;

    // The one record that every page starts from.
    static std::shared_ptr<const KeywordSelection> initial();

    std::shared_ptr<const KeywordSelection> withSecondary(std::optional<QString> key) const;
    std::shared_ptr<const KeywordSelection> withVocals(VocalsFilter filter) const;
};
using KeywordSelectionRef = std::shared_ptr<const KeywordSelection>;

// The listing of a keyword page: every page loaded so far, in order.
struct KeywordPageState {
    std::vector<Playlist> items;
    int totalSize = 0;
    std::optional<QString> nextPageToken;
    bool isLoadingMore = false;
    bool loadMoreFailed = false;

    // The same items and total with new flags and next-page token.
    KeywordPageState copyWith(bool loadingMore, bool moreFailed, std::optional<QString> token) const
    {
        return {items, totalSize, std::move(token), loadingMore, moreFailed};
    }

    bool operator==(const KeywordPageState &) const = default;
};

// Keyword pages ask for 20 channels at a time; the explore shelves for 6.
inline constexpr int kKeywordPageSize = 20;
inline constexpr int kShelfPageSize = 6;

// The first-page query of a keyword page: 20 a page, the selection's vocals, and the filters of the
// page's dimension. The primary key of the page of all playlists is never sent.
ChannelQuery keywordQueryFor(const KeywordArgs &args, const KeywordSelection &selection);

} // namespace qavi
