#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/player/domain/effective_queue_projection.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class QueueProjectionConsumerRegistry;

// A consumer's hold on the registry; cancel() is idempotent and also runs on destruction.
class QueueProjectionSubscription {
public:
    QueueProjectionSubscription() = default;
    QueueProjectionSubscription(QueueProjectionSubscription &&other) noexcept;
    QueueProjectionSubscription &operator=(QueueProjectionSubscription &&other) noexcept;
    QueueProjectionSubscription(const QueueProjectionSubscription &) = delete;
    QueueProjectionSubscription &operator=(const QueueProjectionSubscription &) = delete;
    ~QueueProjectionSubscription();

    void cancel();
    bool isCancelled() const;

private:
    friend class QueueProjectionConsumerRegistry;
    struct Entry;
    explicit QueueProjectionSubscription(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {}
    std::shared_ptr<Entry> m_entry;
};

// Hands the latest queue projection to every consumer (prefetchers, crossfade preparation),
// drops projections that arrive out of order and keeps one failing consumer from the others.
class QueueProjectionConsumerRegistry {
public:
    using Consumer = std::function<void(const EffectiveQueueProjection &)>;
    // A consumer whose work goes on after its first wait; the registry does not wait for it but
    // logs its failure like a synchronous one.
    using AsyncConsumer = std::function<Task<>(const EffectiveQueueProjection &)>;

    explicit QueueProjectionConsumerRegistry(ScopedAppLogger logger);
    QueueProjectionConsumerRegistry(const QueueProjectionConsumerRegistry &) = delete;
    QueueProjectionConsumerRegistry &operator=(const QueueProjectionConsumerRegistry &) = delete;
    ~QueueProjectionConsumerRegistry();

    void publish(const EffectiveQueueProjection &projection);
    // Delivers the latest projection at once, before returning, when there is one.
    [[nodiscard]] QueueProjectionSubscription subscribe(Consumer consumer);
    [[nodiscard]] QueueProjectionSubscription subscribeAsync(AsyncConsumer consumer);

    const std::optional<EffectiveQueueProjection> &latest() const { return m_latest; }
    // The number of a publisher's next projection: one above both its own last number and the
    // latest accepted generation, so that it is never dropped for its number.
    qint64 nextGeneration(qint64 publisherLast) const
    {
        return std::max(publisherLast, m_latest ? m_latest->generation : qint64(0)) + 1;
    }

private:
    QueueProjectionSubscription add(std::shared_ptr<QueueProjectionSubscription::Entry> entry);
    static void logConsumerFailure(const ScopedAppLogger &logger, qint64 generation, std::exception_ptr error);
    void deliver(QueueProjectionSubscription::Entry &entry, const EffectiveQueueProjection &projection);

    ScopedAppLogger m_logger;
    std::optional<EffectiveQueueProjection> m_latest;
    // Shared with the subscriptions, which unlink themselves on cancel.
    std::shared_ptr<std::vector<std::shared_ptr<QueueProjectionSubscription::Entry>>> m_entries;
};

} // namespace qavi
