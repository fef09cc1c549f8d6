#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace qavi::catalog {

// The vocals choice of a catalog search, in the order it is shown. A type of its own: the channel
// listing's VocalsFilter lists its values in another order.
enum class VocalsChoice { any, vocals, instrumental };

struct Album {
    QString id;
    QString name;
    // May be empty.
    QString artist;
    std::optional<QString> artworkUrl;
    int trackCount = 0;

    bool operator==(const Album &) const = default;
};

struct Artist {
    QString id;
    QString name;
    std::optional<QString> artworkUrl;
    int trackCount = 0;

    bool operator==(const Artist &) const = default;
};

// A track as the catalog screens show it (not the wire message).
struct Track {
    QString id;
    QString title;
    QString artist;
    QString album;
    // May be empty; never absent.
    QString artworkUrl;
    // 0 when unknown.
    int durationMs = 0;
    // 0 when unknown.
    int bpm = 0;
    std::vector<QString> genres;
    std::vector<QString> moods;
    bool hasVocals = false;

    bool operator==(const Track &) const = default;
};

// One page of albums; an empty nextPageToken means there is no further page.
struct AlbumsPage {
    std::vector<Album> items;
    QString nextPageToken;

    bool operator==(const AlbumsPage &) const = default;
};

struct ArtistsPage {
    std::vector<Artist> items;
    QString nextPageToken;

    bool operator==(const ArtistsPage &) const = default;
};

struct AlbumDetail {
    Album album;
    std::vector<Track> tracks;

    bool operator==(const AlbumDetail &) const = default;
};

struct ArtistDetail {
    Artist artist;
    std::vector<Track> tracks;

    bool operator==(const ArtistDetail &) const = default;
};

// The filters of a track search: empty genre or mood means any.
struct SearchFilters {
    QString genre;
    QString mood;
    VocalsChoice vocals = VocalsChoice::any;

    bool isActive() const { return !genre.isEmpty() || !mood.isEmpty() || vocals != VocalsChoice::any; }

    // A copy in which each given argument replaces its field.
    SearchFilters copyWith(std::optional<QString> newGenre = std::nullopt, std::optional<QString> newMood = std::nullopt,
                           std::optional<VocalsChoice> newVocals = std::nullopt) const
    {
        SearchFilters copy = *this;
        if (newGenre)
            copy.genre = std::move(*newGenre);
        if (newMood)
            copy.mood = std::move(*newMood);
        if (newVocals)
            copy.vocals = *newVocals;
        return copy;
    }

    bool operator==(const SearchFilters &) const = default;
};

} // namespace qavi::catalog
