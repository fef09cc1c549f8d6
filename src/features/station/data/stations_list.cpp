/*
 * Keeps an observable list of stations in step with the device token. Construction and a changed
 * token both lead to refresh(), which publishes a state and, unless the token is missing, spawns a
 * fetch. m_generation numbers the refreshes, so that only the answer to the latest one is
 * published.
 */
#include "features/station/data/stations_list.h"

#include "core/async/spawn.h"
#include "core/scope/device_token_source.h"

namespace qavi {

StationsList::StationsList(StationRepository &repository, DeviceTokenSource *tokens)
    : ValueNotifier<State>(State::loading()), m_repository(repository), m_tokens(tokens)
{
    if (m_tokens) {
        m_token = m_tokens->deviceTokenState().token();
        m_tokens->subscribe(this, [this] {
            std::optional<QString> token = m_tokens->deviceTokenState().token();
            if (token == m_token)
                return;
            m_token = std::move(token);
            refresh();
        });
    }
    refresh();
}

StationsList::~StationsList()
{
    ++m_generation;
}

void StationsList::refresh()
{
    const std::uint64_t generation = ++m_generation;
    // The number was already raised, so a fetch still running for a token that is now gone cannot
    // fill the list again.
    if (m_tokens && !m_token) {
        set(State::data({}));
        return;
    }
    const QList<StationSummary> *previous = value().valueOrPrevious();
    set(State::loading(previous ? std::optional(*previous) : std::nullopt));
    spawn(fetch(generation), QStringLiteral("station.browse"));
}

Task<> StationsList::fetch(std::uint64_t generation)
{
    std::weak_ptr<int> alive = m_alive;
    QString failure;
    try {
        QList<StationSummary> stations = co_await m_repository.listStations();
        // Liveness comes first: once the list is destroyed, m_generation must not be read.
        if (alive.expired() || generation != m_generation)
            co_return;
        set(State::data(std::move(stations)));
        co_return;
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (alive.expired() || generation != m_generation)
        co_return;
    set(State::error(failure));
}

} // namespace qavi
