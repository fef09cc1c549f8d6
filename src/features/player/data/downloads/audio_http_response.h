#pragma once

#include "core/async/task.h"
#include "features/player/data/cache/byte_stream.h"

#include <QByteArray>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

namespace qavi {

struct AudioReplyState;

// An answer of the delivery network whose head has arrived and whose body is not read yet.
// Destroying it (or the body taken from it) cuts the connection.
class AudioHttpResponse {
public:
    ~AudioHttpResponse();
    AudioHttpResponse(const AudioHttpResponse &) = delete;
    AudioHttpResponse &operator=(const AudioHttpResponse &) = delete;

    int statusCode() const;
    std::optional<qint64> contentLength() const;
    QByteArray header(const QByteArray &name) const;
    QUrl url() const;

    // The body's byte pieces. Taken once; afterwards none. A transport failure during the body is
    // thrown from next() as a TransportFailureBase.
    std::unique_ptr<ByteStream> takeBody();

private:
    friend class TrackFetchPolicy;
    explicit AudioHttpResponse(std::shared_ptr<AudioReplyState> state) : m_state(std::move(state)) {}
    std::shared_ptr<AudioReplyState> m_state;
    bool m_bodyTaken = false;
};

} // namespace qavi
