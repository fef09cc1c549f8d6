#pragma once

#include "core/async/async_value.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/station/domain/station_repository.h"

#include <QList>

#include <cstdint>
#include <memory>
#include <optional>

namespace qavi {

class DeviceTokenSource;

// The stations of the radio shelf: empty without a device token (and then nothing is asked of
// the service), else the service's list. Fetched again when the token changes and on refresh().
class StationsList final : public ValueNotifier<AsyncValue<QList<StationSummary>>> {
public:
    using State = AsyncValue<QList<StationSummary>>;

    // `tokens` may be null: the list is then always fetched. Borrows both; they outlive the list.
    StationsList(StationRepository &repository, DeviceTokenSource *tokens);
    ~StationsList() override;

    // Throws the list away and fetches it again (the stations runtime's refreshStations).
    void refresh();

private:
    Task<> fetch(std::uint64_t generation);

    StationRepository &m_repository;
    DeviceTokenSource *m_tokens;
    std::optional<QString> m_token;
    std::uint64_t m_generation = 0;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace qavi
