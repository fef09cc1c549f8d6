/*
 * Turns what a keyword page was opened for, plus its current filter, into a catalogue query.
 * Selections are shared immutable records: a change copies the current one and returns a new
 * pointer, which is what a comparison by identity notices. The field that keywordQueryFor() fills
 * from the secondary key must stay the dimension that secondaryDimension() names, so change the
 * two switches together.
 */
#include "features/channels/domain/keyword_records.h"

namespace qavi {

BrowseDimension KeywordArgs::secondaryDimension() const
{
    switch (dimension) {
    case BrowseDimension::venue:
    case BrowseDimension::vibe:
    case BrowseDimension::time:
        return BrowseDimension::mood;
    case BrowseDimension::mood:
    case BrowseDimension::all:
        return BrowseDimension::venue;
    }
    return BrowseDimension::venue;
}

std::shared_ptr<const KeywordSelection> KeywordSelection::initial()
{
    // Built on the first call and shared from then on, so untouched pages hold the same pointer.
    static const auto record = std::make_shared<const KeywordSelection>();
    return record;
}

std::shared_ptr<const KeywordSelection> KeywordSelection::withSecondary(std::optional<QString> key) const
{
    auto copy = std::make_shared<KeywordSelection>(*this);
    copy->secondary = std::move(key);
    return copy;
}

std::shared_ptr<const KeywordSelection> KeywordSelection::withVocals(VocalsFilter filter) const
{
    auto copy = std::make_shared<KeywordSelection>(*this);
    copy->vocals = filter;
    return copy;
}

ChannelQuery keywordQueryFor(const KeywordArgs &args, const KeywordSelection &selection)
{
    ChannelQuery query;
    query.pageSize = kKeywordPageSize;
    query.vocals = selection.vocals;
    const std::optional<QString> &secondary = selection.secondary;
    switch (args.dimension) {
    case BrowseDimension::venue:
        query.venue = args.key;
        query.mood = secondary;
        break;
    case BrowseDimension::mood:
        query.venue = secondary;
        query.mood = args.key;
        break;
    case BrowseDimension::vibe:
        query.mood = secondary;
        query.vibe = args.key;
        break;
    case BrowseDimension::time:
        query.mood = secondary;
        query.time = args.key;
        break;
    // With a secondary key of "cafe" the query asks for that venue alone; with none, no catalogue
    // filter is set.
    case BrowseDimension::all:
        query.venue = secondary;
        break;
    }
    return query;
}

} // namespace qavi
