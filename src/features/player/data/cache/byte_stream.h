#pragma once

#include "core/async/task.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

// A stream of byte pieces, pulled one at a time: an HTTP response body, the decrypted pieces of a
// range. Destroying the stream cancels whatever produces it (a transfer, further reads).
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // The next piece, or none once the stream ended. A failure of the source is thrown here, and
    // the stream is finished after it. Not to be called again before the previous call completed.
    virtual Task<std::optional<QByteArray>> next() = 0;
};

// A stream over a function that produces the next piece (none at the end).
class FunctionByteStream final : public ByteStream {
public:
    using Producer = std::function<Task<std::optional<QByteArray>>()>;
    explicit FunctionByteStream(Producer producer) : m_producer(std::move(producer)) {}
    Task<std::optional<QByteArray>> next() override { return m_producer(); }

private:
    Producer m_producer;
};

} // namespace qavi
