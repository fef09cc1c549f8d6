#pragma once

#include "core/async/async_value.h"
#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/channels/domain/keyword_records.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace qavi {

class ChannelsRepository;
class DeviceTokenSource;

// The filter selection of one keyword page (one KeywordArgs instance). Every operation publishes a
// new record and returns it; changed() follows each new record.
class KeywordSelectionController final : public ValueNotifierBase {
    Q_OBJECT
public:
    explicit KeywordSelectionController(KeywordArgsRef args, QObject *parent = nullptr);

    const KeywordArgsRef &args() const { return m_args; }
    const KeywordSelectionRef &selection() const { return m_selection; }

    // Another secondary key; none selects all of them.
    KeywordSelectionRef selectSecondary(std::optional<QString> key);
    // The filter, or "any" when it is the current one.
    KeywordSelectionRef toggleVocals(VocalsFilter filter);
    // Back to the initial selection.
    KeywordSelectionRef clear();

private:
    KeywordSelectionRef publish(KeywordSelectionRef selection);

    KeywordArgsRef m_args;
    KeywordSelectionRef m_selection;
};

// The paged listing of one keyword page. Each build (at start, on a new selection, a new device token
// or a retry) fetches the first page of the current query; loadMore() appends the next page, one at
// a time. A new build cancels the calls of the one before; whatever they still answer is dropped by
// generation.
class KeywordPageController final : public ValueNotifier<AsyncValue<KeywordPageState>> {
public:
    // `tokens` may be null. Fetches the first page at once.
    KeywordPageController(KeywordArgsRef args, std::shared_ptr<KeywordSelectionController> selection,
                          ChannelsRepository &repository, DeviceTokenSource *tokens);
    ~KeywordPageController() override;

    // The page's retry: starts again from the first page.
    void invalidate() { build(); }
    // Appends the next page. Does nothing while the first page loads, after the last page, or while
    // a further page is already on its way.
    Task<> loadMore();

    std::uint64_t generation() const { return m_generation; }

private:
    void build();
    Task<> fetchFirstPage(std::uint64_t generation);

    KeywordArgsRef m_args;
    // Watched: a new selection starts the listing again.
    std::shared_ptr<KeywordSelectionController> m_selection;
    ChannelsRepository &m_repository;
    std::optional<QString> m_token;
    std::uint64_t m_generation = 0;
    CancellationToken m_cancel;   // of the current build and its further pages
};

} // namespace qavi
