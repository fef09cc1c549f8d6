/*
 * Reads the head of a reply through the shared reply state and hands its body over as a stream.
 * Cutting the connection is the duty of one object at a time: the response until takeBody(), the
 * returned stream afterwards.
 */
#include "features/player/data/downloads/audio_http_response.h"

#include "features/player/data/downloads/audio_reply_state.h"

namespace qavi {

AudioHttpResponse::~AudioHttpResponse()
{
    if (!m_bodyTaken)
        m_state->cut();
}

int AudioHttpResponse::statusCode() const
{
    return m_state->statusCode();
}

std::optional<qint64> AudioHttpResponse::contentLength() const
{
    const QByteArray value = header("content-length");
    bool ok = false;
    const qint64 length = value.trimmed().toLongLong(&ok);
    // A missing header gives an empty value, which fails to parse and so counts as unknown, like
    // "abc" or "-1"; "0" is a valid length.
    if (!ok || length < 0)
        return std::nullopt;
    return length;
}

QByteArray AudioHttpResponse::header(const QByteArray &name) const
{
    // cut() clears the reply pointer, so afterwards every header reads as empty.
    return m_state->reply ? m_state->reply->rawHeader(name) : QByteArray();
}

QUrl AudioHttpResponse::url() const
{
    return m_state->reply ? m_state->reply->url() : QUrl();
}

namespace {

class ReplyBodyStream final : public ByteStream {
public:
    explicit ReplyBodyStream(std::shared_ptr<AudioReplyState> state) : m_state(std::move(state)) {}
    ~ReplyBodyStream() override { m_state->cut(); }
    // Runs on the shared state only, so the stream may go while a read waits.
    Task<std::optional<QByteArray>> next() override { return AudioReplyState::nextPiece(m_state); }

private:
    std::shared_ptr<AudioReplyState> m_state;
};

} // namespace

std::unique_ptr<ByteStream> AudioHttpResponse::takeBody()
{
    if (m_bodyTaken)
        return nullptr;
    m_bodyTaken = true;
    return std::make_unique<ReplyBodyStream>(m_state);
}

} // namespace qavi
