#pragma once

#include "core/async/async_value.h"
#include "core/async/cancellation.h"
#include "core/async/spawn.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "core/network/connectivity_restored_epoch.h"
#include "core/scope/device_token_source.h"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace qavi {

// One value that the browsing screens watch, fetched from the service: loading (with the value
// before, while fetching again), data or an error. A fetch that failed is started again after the
// next reconnect; a change of the device token, and invalidate(), fetch again at once. A fetch that a
// newer one replaced is cancelled, and whatever it still answers is dropped by generation.
//
// Held through a std::shared_ptr by whoever watches it; it is disposed when the last one lets go.
template<typename T>
class FetchedValue : public ValueNotifier<AsyncValue<T>> {
public:
    using Fetch = std::function<Task<T>(CancellationToken)>;

    // `tokens` may be null: nothing then follows the device token. Call start() once built.
    FetchedValue(Fetch fetch, ConnectivityRestoredEpoch &epoch, DeviceTokenSource *tokens, QString tag)
        : ValueNotifier<AsyncValue<T>>(AsyncValue<T>::loading()),
          m_fetch(std::move(fetch)),
          m_tag(std::move(tag)),
          m_refetch(new RefetchAfterReconnect(epoch, [this] { invalidate(); }, this))
    {
        if (tokens) {
            m_token = tokens->deviceTokenState().token();
            tokens->subscribe(this, [this, tokens] {
                auto token = tokens->deviceTokenState().token();
                if (token == m_token)
                    return;
                m_token = std::move(token);
                invalidate();
            });
        }
    }

    ~FetchedValue() override
    {
        // Stale before cancelling: a cancelled call may resume its fetch right here.
        ++m_generation;
        m_cancel.cancel();
    }

    // The first fetch. Separate from the constructor so that subclasses' hooks take part.
    void start()
    {
        if (!m_started) {
            m_started = true;
            build();
        }
    }

    // Throws the value away and fetches again (a section's retry, a refresh).
    void invalidate() { build(); }

    // The generation of the current fetch: rises with every fetch.
    std::uint64_t generation() const { return m_generation; }

protected:
    // A fetch starts (before it is sent).
    virtual void onBuildStarted() {}
    // The current fetch succeeded (before the value is published).
    virtual void onFetched(const T &) {}

private:
    void build()
    {
        const std::uint64_t generation = ++m_generation;
        m_cancel.cancel();
        m_cancel = CancellationToken();
        onBuildStarted();
        const T *previous = this->value().valueOrPrevious();
        this->set(AsyncValue<T>::loading(previous ? std::optional<T>(*previous) : std::nullopt));
        spawn(run(generation, m_cancel), m_tag);
    }

    Task<> run(std::uint64_t generation, CancellationToken cancel)
    {
        QPointer<ValueNotifierBase> self(this);
        QString failure;
        try {
            const T value = co_await m_refetch->run(m_fetch(std::move(cancel)));
            if (!self || generation != m_generation)
                co_return;
            onFetched(value);
            this->set(AsyncValue<T>::data(value));
            co_return;
        } catch (const std::exception &error) {
            failure = QString::fromUtf8(error.what());
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        if (!self || generation != m_generation)
            co_return;
        const T *previous = this->value().valueOrPrevious();
        this->set(AsyncValue<T>::error(failure, previous ? std::optional<T>(*previous) : std::nullopt));
    }

    Fetch m_fetch;
    QString m_tag;
    RefetchAfterReconnect *m_refetch;   // child
    std::optional<QString> m_token;
    std::uint64_t m_generation = 0;
    CancellationToken m_cancel;   // of the current fetch
    bool m_started = false;
};

} // namespace qavi
