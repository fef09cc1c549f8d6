#pragma once

#include "core/async/task.h"

#include <QString>

#include <optional>
#include <stdexcept>

namespace qavi {

// Any failure of the secure store other than "no such item": locked keyring, no Secret Service,
// denied access. Never to be read as "absent".
class SecureStoreError : public std::runtime_error {
public:
    explicit SecureStoreError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The system's secure key-value store (the desktop keyring). Items are texts under a key, all
// under the account "Qavi BGM". An absent item is none; every other failure throws SecureStoreError.
class SecureStore {
public:
    static inline const QString kAccount = QStringLiteral("Qavi BGM");

    virtual ~SecureStore() = default;
    virtual Task<std::optional<QString>> read(QString key) = 0;
    virtual Task<> write(QString key, QString value) = 0;
    // Deleting an absent item succeeds.
    virtual Task<> remove(QString key) = 0;
};

} // namespace qavi
