#include "core/crypto/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qavi {

void fillSecureRandom(void *out, qsizetype count)
{
    auto *cursor = static_cast<char *>(out);
    auto remaining = count > 0 ? size_t(count) : size_t(0);
    while (remaining > 0) {
        // Without flags this blocks only until the kernel's pool is seeded once after boot, and
        // then never again. A request larger than 32 MiB, or one interrupted by a signal, may
        // return fewer bytes: the loop asks for the rest.
        const ssize_t got = ::getrandom(cursor, remaining, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw SecureRandomError("the secure random source failed: " + std::generic_category().message(errno));
        }
        cursor += got;
        remaining -= size_t(got);
    }
}

QByteArray secureRandomBytes(qsizetype count)
{
    QByteArray bytes(count > 0 ? count : 0, Qt::Uninitialized);
    fillSecureRandom(bytes.data(), count);
    return bytes;
}

void secureZero(void *data, qsizetype size)
{
    if (data && size > 0)
        ::explicit_bzero(data, size_t(size));
}

} // namespace qavi
