#pragma once

// The schedule audio that departed devices kept in the host's one track cache. Every device's
// schedule pre-download retains its day's tracks under the device id as owner; once a device is
// no longer among the host's live devices, its retention is released so the cache may evict those
// tracks again.

#include "core/async/serial_chain.h"
#include "core/async/task.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <set>

namespace qavi {

// The track cache as retention owners see it.
class HostScheduleAudioRetentionLedger {
public:
    virtual ~HostScheduleAudioRetentionLedger() = default;
    // The owners that retain audio in the track cache.
    virtual QStringList retentionOwners() const = 0;
    // The cache forgets what the owner retained.
    virtual Task<> releaseRetention(QString owner) = 0;
};

class HostScheduleAudioRetention {
public:
    // The device ids that are live now, or none while the host cannot tell yet.
    using LiveDevices = std::function<std::optional<std::set<QString>>()>;

    // Borrows the ledger, which outlives this object.
    explicit HostScheduleAudioRetention(HostScheduleAudioRetentionLedger &ledger) : m_ledger(ledger) {}

    // Releases the retention of every owner that is not live, after the reconciliations before it.
    // Never fails: what goes wrong is logged.
    Task<> reconcile(LiveDevices live);
    // Completes once every reconciliation started so far has ended.
    Task<> whenIdle() const { return m_chain.whenIdle(); }

private:
    Task<> reconcileNow(LiveDevices live);

    HostScheduleAudioRetentionLedger &m_ledger;
    SerialChain m_chain;
};

} // namespace qavi
