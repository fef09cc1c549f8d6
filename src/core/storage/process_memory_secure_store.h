#pragma once

#include "core/storage/secure_store.h"

#include <QHash>

namespace qavi {

// A secure store whose items live as long as the process: for scopes that were given no keyring,
// and for the single player's credentials in host mode, which must never be read from or written
// to the keyring there.
class ProcessMemorySecureStore final : public SecureStore {
public:
    Task<std::optional<QString>> read(QString key) override
    {
        const auto it = m_items.constFind(key);
        co_return it == m_items.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    Task<> write(QString key, QString value) override
    {
        m_items.insert(key, value);
        co_return;
    }
    Task<> remove(QString key) override
    {
        m_items.remove(key);
        co_return;
    }

private:
    QHash<QString, QString> m_items;
};

} // namespace qavi
