#pragma once

// The kernel's cryptographically secure random source, and wiping of secrets.
// Every function is safe to call from any thread.

#include <QByteArray>

#include <stdexcept>

namespace qavi {

// The random source could not deliver (the kernel refused the request).
class SecureRandomError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `count` bytes from the secure random source (an empty array for a count of zero or less).
// Throws SecureRandomError when the source fails.
QByteArray secureRandomBytes(qsizetype count);

// Fills `count` bytes at `out` from the secure random source. Throws SecureRandomError.
void fillSecureRandom(void *out, qsizetype count);

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot leave out.
void secureZero(void *data, qsizetype size);

} // namespace qavi
