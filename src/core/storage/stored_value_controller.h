#pragma once

#include "core/async/async_value.h"
#include "core/async/scheduler.h"
#include "core/async/shared_task.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/storage/secure_store.h"
#include "core/storage/serialized_storage_mutation.h"

#include <QObject>
#include <QPointer>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qavi {

// Storage of one optional value (the device token, the paired-device record): read, replace, delete.
template<typename T>
class StoredValueStore {
public:
    virtual ~StoredValueStore() = default;
    // The stored value, or none when there is none.
    virtual Task<std::optional<T>> read() = 0;
    // Creates or replaces the value; completes when stored.
    virtual Task<> write(T value) = 0;
    // Deletes the value; completes when deleted.
    virtual Task<> clear() = 0;
};

// Signal half of StoredValueController (templates cannot declare signals).
class StoredValueControllerBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    // The published state changed.
    void changed();
};

// The published state of a value kept in the keychain, with the write discipline that keeps it
// honest:
// - writes reach the store strictly in call order (one chain per controller);
// - the state changes only after a write completed, and only the newest call publishes: an older
//   call that ends after a newer one started changes nothing;
// - a failed write reaches its caller; when it was the newest call, the state falls back to the
//   value of the last successful write (if any write ever succeeded), else stays as it was;
// - hydration (the read when the controller starts or its store is replaced) never publishes a
//   value older than the newest completed write;
// - when the keychain cannot be read (locked, no Secret Service yet, as right after login), the
//   state is an error and the read is tried again with a growing delay (2 s doubling to 5 min)
//   until it succeeds or a write settles the value; a value that cannot be decoded is an error
//   that is not retried (the next read would find the same bytes).
template<typename T>
class StoredValueController : public StoredValueControllerBase {
public:
    using Value = std::optional<T>;
    using State = AsyncValue<Value>;

    static constexpr Duration kFirstRetryDelay = std::chrono::seconds(2);
    static constexpr Duration kMaxRetryDelay = std::chrono::minutes(5);

    const State &state() const { return m_state; }
    // The value held in the state: none while loading or in error.
    Value current() const
    {
        if (!m_state.hasData())
            return std::nullopt;
        return *m_state.valueOrPrevious();
    }
    bool writeInFlight() const { return m_writeInFlight; }
    // Whether an unreadable keychain is waiting for its next read.
    bool retryPending() const { return m_retryTimer.isActive(); }

    // Stores `value`; completes when stored, throws the store's error.
    Task<> save(T value) { return writeValue(Value(std::move(value))); }
    // Deletes the stored value; completes when deleted, throws the store's error.
    Task<> clear() { return writeValue(std::nullopt); }

    // The store was replaced (its owner rebuilt it): later writes go to `store`, and a
    // controller that follows its store reads the value again from it.
    void replaceStore(StoredValueStore<T> &store)
    {
        m_store = &store;
        if (m_followsStore)
            hydrate();
    }

protected:
    StoredValueController(StoredValueStore<T> &store, Scheduler &scheduler, QString logTag, QString what,
                          QObject *parent)
        : StoredValueControllerBase(parent), m_store(&store), m_scheduler(scheduler), m_logTag(std::move(logTag)),
          m_what(std::move(what))
    {
    }

    // A controller that starts from a value read before it existed: it does not read again when
    // its store is replaced.
    void startSeeded(Value seed)
    {
        m_followsStore = false;
        publish(State::data(std::move(seed)));
    }
    // The value read before the controller existed could not be read: start in error and retry.
    void startUnreadable(const QString &error)
    {
        m_followsStore = false;
        becomeUnreadable(error);
    }
    // Reads the value from the store (loading until it arrives).
    void startHydrating()
    {
        m_followsStore = true;
        hydrate();
    }

private:
    void publish(State state)
    {
        if (state == m_state)
            return;
        m_state = std::move(state);
        Q_EMIT changed();
    }

    void hydrate()
    {
        m_retryTimer.cancel();
        const auto build = ++m_build;
        publish(State::loading(m_state.hasData() ? std::optional<Value>(current()) : std::nullopt));
        spawn(hydration(build), m_logTag);
    }

    // The hydration step: read, then wait out the writes in flight so that the value published is
    // never older than the newest completed write.
    Task<> hydration(std::uint64_t build)
    {
        QPointer<StoredValueControllerBase> self(this);
        const auto completedBefore = m_completedWrites;
        Value stored;
        try {
            stored = co_await m_store->read();
        } catch (const SecureStoreError &error) {
            if (self && build == m_build)
                becomeUnreadable(QString::fromUtf8(error.what()));
            co_return;
        } catch (const std::exception &error) {
            if (self && build == m_build) {
                m_retryTimer.cancel();
                publish(State::error(QString::fromUtf8(error.what())));
            }
            co_return;
        }
        if (!self || build != m_build)
            co_return;
        // Wait until no write is in flight; writes that start meanwhile are waited for too.
        bool waited = false;
        while (m_writeInFlight) {
            const auto generation = m_generation;
            const auto pending = m_pendingWrite;
            if (pending.isValid()) {
                waited = true;
                try {
                    co_await pending;
                } catch (...) {
                    // The write's own caller hears of it; here only its outcome for the value counts.
                }
                if (!self || build != m_build)
                    co_return;
            }
            if (m_generation == generation)
                break;
        }
        // A write that ended while the read ran, or that was waited for, may have replaced what the
        // read saw: the last successful write wins over it.
        if ((waited || m_completedWrites != completedBefore) && m_hasLastWritten)
            stored = m_lastWritten;
        m_retryTimer.cancel();
        m_retryDelay = Duration::zero();
        if (m_unreadableLogged) {
            m_unreadableLogged = false;
            Log::info(m_logTag, QStringLiteral("Keychain readable again; ") + m_what + QStringLiteral(" loaded"));
        }
        publish(State::data(std::move(stored)));
    }

    void becomeUnreadable(const QString &error)
    {
        if (!m_unreadableLogged) {
            m_unreadableLogged = true;
            Log::warn(m_logTag, QStringLiteral("Keychain unreadable; ") + m_what + QStringLiteral(" will be read again"),
                      error);
        }
        publish(State::error(error));
        m_retryDelay = m_retryDelay == Duration::zero() ? Duration(kFirstRetryDelay)
                                                        : std::min<Duration>(m_retryDelay * 2, kMaxRetryDelay);
        const auto build = m_build;
        m_retryTimer = m_scheduler.singleShot(m_retryDelay, [this, build] {
            if (build != m_build)
                return;
            const auto next = ++m_build;
            spawn(hydration(next), m_logTag);
        });
    }

    // save() and clear(): one write on the chain, published only when it is still the newest.
    Task<> writeValue(Value value)
    {
        const auto generation = ++m_generation;
        m_writeInFlight = true;
        QPointer<StoredValueControllerBase> self(this);
        StoredValueController *me = this;
        m_pendingWrite = SharedTask<void>(m_mutations.run([me, self, value]() -> Task<> {
            if (!self)
                throw OperationCancelled("Store owner gone");
            // The store at the time the write runs: it may have been replaced since the call.
            StoredValueStore<T> &store = *me->m_store;
            if (value)
                co_await store.write(*value);
            else
                co_await store.clear();
            if (!self)
                co_return;
            me->m_lastWritten = value;
            me->m_hasLastWritten = true;
            ++me->m_completedWrites;
        }));
        const auto pending = m_pendingWrite;
        std::exception_ptr failure;
        try {
            co_await pending;
        } catch (...) {
            failure = std::current_exception();
        }
        if (self && m_generation == generation) {
            m_writeInFlight = false;
            if (!failure) {
                // A written value settles what an unreadable keychain left open.
                m_retryTimer.cancel();
                m_retryDelay = Duration::zero();
                publish(State::data(std::move(value)));
            } else if (m_hasLastWritten) {
                publish(State::data(m_lastWritten));
            }
        }
        if (failure)
            std::rethrow_exception(failure);
    }

    StoredValueStore<T> *m_store;
    Scheduler &m_scheduler;
    QString m_logTag;
    QString m_what;
    bool m_followsStore = true;

    State m_state = State::loading();
    SerializedStorageMutation m_mutations;
    std::uint64_t m_generation = 0;
    SharedTask<void> m_pendingWrite;
    Value m_lastWritten;
    bool m_hasLastWritten = false;
    bool m_writeInFlight = false;
    std::uint64_t m_completedWrites = 0;

    // Hydrations: only the newest one publishes.
    std::uint64_t m_build = 0;
    Duration m_retryDelay = Duration::zero();
    bool m_unreadableLogged = false;
    Scheduler::Timer m_retryTimer;
};

} // namespace qavi
