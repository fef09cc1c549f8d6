#pragma once

#include "core/async/cancellation.h"

namespace qavi {

// The one-shot cancellation of a fetch, handed between the downloader and its callers. Its signal
// is the abort signal of every fetch-policy call. It never resets; a new fetch takes a new one.
class EncryptedFetchCancellation {
public:
    void cancel() const { m_token.cancel(); }
    bool isRequested() const { return m_token.isCancelled(); }
    const CancellationToken &signal() const { return m_token; }

private:
    CancellationToken m_token;
};

} // namespace qavi
