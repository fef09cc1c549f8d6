/*
 * Tests load the fake repository with answers or a failure, and the fetch policy, built over the
 * client, gets its authorizations from there. The fixture starts the network before it builds the
 * client, because the client's trust bundle needs the network's CA certificate. The free functions
 * supply repeatable audio bytes, a filled-in authorization and a way to drain a stream into one
 * array.
 */
#pragma once

// The real audio HTTP client against the local content network, with authorizations from a fake
// repository and virtual time for every deadline.

#include "core/network/audio_http_client.h"
#include "features/player/data/downloads/track_fetch_policy.h"
#include "support/local_content_network.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

#include <QSignalSpy>
#include <QTest>

#include <deque>

namespace qavi::test {

class FakeAuthorizations final : public StreamAuthorizationRepository {
public:
    // Answers in order; the last one repeats.
    std::deque<StreamAuthorization> answers;
    std::optional<std::exception_ptr> failure;
    int streamCalls = 0;
    int downloadCalls = 0;

    Task<StreamAuthorization> authorize(QString, AudioQuality) override
    {
        ++streamCalls;
        co_return take();
    }
    Task<StreamAuthorization> authorizeDownload(QString, AudioQuality) override
    {
        ++downloadCalls;
        co_return take();
    }

private:
    StreamAuthorization take()
    {
        // A set failure wins over queued answers and stays in force until the test resets it. The
        // callers count before they get here, so failed calls show in the counters too.
        if (failure)
            std::rethrow_exception(*failure);
        if (answers.empty())
            throw std::runtime_error("no authorization");
        StreamAuthorization next = answers.front();
        // With answers {a, b}, successive calls return a, b, b.
        if (answers.size() > 1)
            answers.pop_front();
        return next;
    }
};

inline QByteArray testAudio(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    // The pattern starts 7, 38, 69 and repeats after 256 bytes, so data shifted by any other
    // distance compares unequal.
    for (qint64 i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return data;
}

inline StreamAuthorization authorizationFor(const QString &trackId, const QUrl &url)
{
    StreamAuthorization authorization;
    authorization.trackId = trackId;
    authorization.url = url;
    authorization.contentType = QStringLiteral("audio/flac");
    authorization.contentKey = QByteArray(32, 'k');
    authorization.keyScheme = StreamAuthorization::kEncryptedKeyScheme;
    return authorization;
}

struct FetchFixture {
    ManualTime time;
    LocalContentNetwork network;
    FakeAuthorizations authorizations;
    std::unique_ptr<AudioHttpClient> client;
    std::unique_ptr<TrackFetchPolicy> policy;

    FetchFixture()
    {
        network.start();
        AudioTrustBundle bundle;
        bundle.extraCaCertificates = {network.caCertificate()};
        client = std::make_unique<AudioHttpClient>(time, time, createAudioSecurityContext(bundle));
        policy = std::make_unique<TrackFetchPolicy>(*client, authorizations, time, time);
    }
    ~FetchFixture()
    {
        // The policy was built over `*client`, so it goes first, and both go while the network,
        // authorizations and clock still exist.
        policy.reset();
        client.reset();
    }

    // Runs the event loop until `done` or about 10 s of real time.
    template<typename Predicate>
    bool spinUntil(Predicate done)
    {
        // This waits in real time and does not advance `time`; a false result means the wait timed
        // out.
        return QTest::qWaitFor(done, 10000);
    }
};

// Reads a whole stream.
inline Task<QByteArray> readAll(ByteStream &stream)
{
    QByteArray all;
    while (auto piece = co_await stream.next())
        all += *piece;
    co_return all;
}

} // namespace qavi::test
