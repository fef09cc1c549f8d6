/*
 * Keeps key and value pairs in a hash that tests may fill and inspect directly. Each coroutine
 * checks its failure flag before it touches the hash.
 */
#pragma once

#include "core/storage/secure_store.h"

#include <QHash>

namespace qavi::test {

// A SecureStore in memory, with failures that tests can switch on.
class InMemorySecureStore final : public SecureStore {
public:
    Task<std::optional<QString>> read(QString key) override
    {
        ++reads;
        // The count has already gone up here, so a failed read is counted too.
        if (failReads)
            throw SecureStoreError(QStringLiteral("keyring locked"));
        const auto it = items.constFind(key);
        co_return it == items.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    Task<> write(QString key, QString value) override
    {
        ++writes;
        if (failWrites)
            throw SecureStoreError(QStringLiteral("keyring write denied"));
        items.insert(key, value);
        co_return;
    }
    Task<> remove(QString key) override
    {
        // Removal obeys the same flag as writing, leaves the item in place when it fails, and is
        // not counted in `writes`.
        if (failWrites)
            throw SecureStoreError(QStringLiteral("keyring delete denied"));
        items.remove(key);
        co_return;
    }

    QHash<QString, QString> items;
    bool failReads = false;
    bool failWrites = false;
    int reads = 0;
    int writes = 0;
};

} // namespace qavi::test
