/*
 * Hands each new queue projection to the subscribed consumers and replays the latest one to a
 * consumer that subscribes later. The registry's list and the subscription handle share an entry;
 * cancelling or destroying the handle marks the entry and takes it off the list. A consumer's
 * exception is logged, so it does not keep the others from being served.
 */
#include "features/player/domain/queue_projection_registry.h"

#include <QStringBuilder>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("player.queueProjection");
} // namespace

// One of the two consumers is set, depending on the subscribe method used. The link to the list is
// weak because the list owns the entries: a strong one would form a cycle and keep both alive
// after the registry is gone.
struct QueueProjectionSubscription::Entry {
    QueueProjectionConsumerRegistry::Consumer consumer;
    QueueProjectionConsumerRegistry::AsyncConsumer asyncConsumer;
    bool cancelled = false;
    std::weak_ptr<std::vector<std::shared_ptr<Entry>>> list;
};

QueueProjectionSubscription::QueueProjectionSubscription(QueueProjectionSubscription &&other) noexcept
    : m_entry(std::exchange(other.m_entry, {}))
{
}

QueueProjectionSubscription &QueueProjectionSubscription::operator=(QueueProjectionSubscription &&other) noexcept
{
    // Without this test, a self-move would cancel the handle's own subscription. Otherwise the old
    // subscription ends before the new one is taken over.
    if (this != &other) {
        cancel();
        m_entry = std::exchange(other.m_entry, {});
    }
    return *this;
}

QueueProjectionSubscription::~QueueProjectionSubscription()
{
    cancel();
}

void QueueProjectionSubscription::cancel()
{
    if (!m_entry || m_entry->cancelled)
        return;
    // Marked before the removal, because a running publish works on a copy of the list and skips
    // the entry by this flag alone. Once the registry is gone the lock fails and only the mark
    // remains. Async work already started is not stopped.
    m_entry->cancelled = true;
    if (auto list = m_entry->list.lock())
        std::erase(*list, m_entry);
}

// An empty or moved-from handle counts as cancelled.
bool QueueProjectionSubscription::isCancelled() const
{
    return !m_entry || m_entry->cancelled;
}

QueueProjectionConsumerRegistry::QueueProjectionConsumerRegistry(ScopedAppLogger logger)
    : m_logger(std::move(logger)),
      m_entries(std::make_shared<std::vector<std::shared_ptr<QueueProjectionSubscription::Entry>>>())
{
}

QueueProjectionConsumerRegistry::~QueueProjectionConsumerRegistry() = default;

void QueueProjectionConsumerRegistry::publish(const EffectiveQueueProjection &projection)
{
    // An equal generation is dropped as well: after 5, both 4 and 5 are refused and 6 passes.
    if (m_latest && m_latest->generation >= projection.generation) {
        m_logger.warn(kTag, u"dropped non-monotonic queue projection generation " % QString::number(projection.generation)
                                % u" (latest " % QString::number(m_latest->generation) % u")");
        return;
    }
    // Stored before the deliveries, so a consumer that subscribes during one gets this projection
    // from add; the copied list does not contain it, so it is not served twice.
    m_latest = projection;
    const auto entries = *m_entries;
    for (const auto &entry : entries) {
        if (!entry->cancelled)
            deliver(*entry, projection);
    }
}

QueueProjectionSubscription QueueProjectionConsumerRegistry::subscribe(Consumer consumer)
{
    auto entry = std::make_shared<QueueProjectionSubscription::Entry>();
    entry->consumer = std::move(consumer);
    return add(std::move(entry));
}

QueueProjectionSubscription QueueProjectionConsumerRegistry::subscribeAsync(AsyncConsumer consumer)
{
    auto entry = std::make_shared<QueueProjectionSubscription::Entry>();
    entry->asyncConsumer = std::move(consumer);
    return add(std::move(entry));
}

QueueProjectionSubscription QueueProjectionConsumerRegistry::add(std::shared_ptr<QueueProjectionSubscription::Entry> entry)
{
    entry->list = m_entries;
    m_entries->push_back(entry);
    if (m_latest) {
        // A copy, because a consumer that publishes in turn would overwrite m_latest while this
        // delivery still refers to it. The consumer runs before the caller has its handle.
        const auto latest = *m_latest;
        deliver(*entry, latest);
    }
    return QueueProjectionSubscription(entry);
}

void QueueProjectionConsumerRegistry::deliver(QueueProjectionSubscription::Entry &entry,
                                              const EffectiveQueueProjection &projection)
{
    try {
        if (entry.consumer) {
            entry.consumer(projection);
            return;
        }
        // The watcher outlives this call; it holds a copy of the logger, not the registry.
        [](Task<> work, ScopedAppLogger logger, qint64 generation) -> Task<> {
            // Catches what the awaited work throws. An exception from calling the async consumer
            // itself arises while the arguments are built and lands in the outer catch. The lambda
            // captures nothing and takes its parameters by value, so the coroutine keeps its own.
            try {
                co_await work;
            } catch (...) {
                logConsumerFailure(logger, generation, std::current_exception());
            }
        }(entry.asyncConsumer(projection), m_logger, projection.generation);
    } catch (...) {
        logConsumerFailure(m_logger, projection.generation, std::current_exception());
    }
}

void QueueProjectionConsumerRegistry::logConsumerFailure(const ScopedAppLogger &logger, qint64 generation,
                                                         std::exception_ptr error)
{
    logger.warn(kTag, u"queue projection consumer failed for generation " % QString::number(generation),
                describeException(error));
}

} // namespace qavi
