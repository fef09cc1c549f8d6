#pragma once

#include <QString>

#include <stdexcept>

namespace qavi {

// A stored record or document whose content does not decode (not JSON, a field of the wrong type,
// a required field missing). Carries a fixed text that never contains the stored values.
class RecordFormatError : public std::runtime_error {
public:
    explicit RecordFormatError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

} // namespace qavi
