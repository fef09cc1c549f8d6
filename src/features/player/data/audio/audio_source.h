#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <variant>

namespace qavi {

// Why a byte-range read failed, and where: `offset` is the first byte that could not be served.
struct ByteRangeReadError {
    qint64 offset = 0;
    QString message;
    // The error the source caught (its own evidence type), if any.
    std::exception_ptr cause;
};

using ByteRangeReadResult = std::variant<QByteArray, ByteRangeReadError>;

// One player's reading session of a byte-range source.
//
// Threading: read() runs on a GStreamer streaming thread, never on the event loop, so whatever it
// touches must be thread-safe; it may block until the bytes exist (a download behind it).
// abort() is called from the event loop when the player stops reading; a read() blocked at that
// moment must return soon, with an error. After abort() the player never calls read() again.
class ByteRangeReader {
public:
    virtual ~ByteRangeReader() = default;
    // The bytes [offset, offset + length), fewer only where the source ends, or the error.
    virtual ByteRangeReadResult read(qint64 offset, qint64 length) = 0;
    virtual void abort() {}

    // A reader whose bytes are still arriving (a download behind it). The player never waits for
    // such bytes on a streaming thread: it reads only what readableFrom() says is there and asks
    // again when the reader calls back. Fixed for the reader's life.
    virtual bool isProgressive() const { return false; }
    // How many bytes from `offset` read() serves now without waiting: 0 while they are missing.
    // Once the source failed or ended this covers the rest, so read() reports it.
    virtual qint64 readableFrom(qint64) const { return std::numeric_limits<qint64>::max(); }
    // Progressive readers call `callback` (on any thread, holding no lock of their own) whenever
    // readableFrom() may have grown, until they are destroyed. Set at most once.
    virtual void setOnReadable(std::function<void()>) {}
};

// A source of our own that answers byte-range requests (decrypted audio never leaves the process).
// openReader() is called on the event loop each time a player installs the source, so one source
// can serve two decks, each with its own reader.
class ByteRangeSource {
public:
    virtual ~ByteRangeSource() = default;
    // Total length in bytes.
    virtual qint64 length() const = 0;
    // The media type, e.g. "audio/mpeg"; a hint only, the player detects the format itself.
    virtual QString contentType() const = 0;
    virtual std::unique_ptr<ByteRangeReader> openReader() = 0;
};

// A stream over HTTP or HTTPS (byte ranges are used for seeking).
struct UrlAudioSource {
    QUrl url;
    // Certificates (PEM) to trust instead of the system's, for a private certificate authority.
    std::optional<QString> caCertificatesFile;
};

// What a deck plays.
struct ByteRangeAudioSource {
    // Shared: the prepared-source lease that made it keeps it too, and a player holds it while reading.
    std::shared_ptr<ByteRangeSource> source;
};

class AudioSource {
public:
    AudioSource(UrlAudioSource url) : m_kind(std::move(url)) {}
    AudioSource(ByteRangeAudioSource byteRange) : m_kind(std::move(byteRange)) {}

    static AudioSource fromUrl(QUrl url, std::optional<QString> caCertificatesFile = std::nullopt)
    {
        return AudioSource(UrlAudioSource{std::move(url), std::move(caCertificatesFile)});
    }
    static AudioSource fromByteRange(std::shared_ptr<ByteRangeSource> source)
    {
        return AudioSource(ByteRangeAudioSource{std::move(source)});
    }

    const UrlAudioSource *url() const { return std::get_if<UrlAudioSource>(&m_kind); }
    const ByteRangeAudioSource *byteRange() const { return std::get_if<ByteRangeAudioSource>(&m_kind); }

private:
    std::variant<UrlAudioSource, ByteRangeAudioSource> m_kind;
};

} // namespace qavi
