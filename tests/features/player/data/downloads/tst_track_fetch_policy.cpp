/*
 * Exercises the policy that turns authorizations and URLs into audio bodies, using a test server
 * and a clock the tests move by hand. Opening checks the URL, sends the request, renews the
 * authorization at most once and then accepts or refuses the status and headers; reading the body
 * afterwards enforces the stall deadline, the announced length and cancellation. Handlers are set
 * on the network fixture before opening, and one that returns nothing leaves the request to the
 * fixture's files. Request counts are checked along with errors, because many refusals must happen
 * before anything is sent.
 */
#include "features/player/data/downloads/fetch_test_fixture.h"
#include "support/test_main.h"

using namespace qavi;
using namespace qavi::test;

namespace {

// For tests in which renewing the authorization would be a mistake. The co_return is never reached
// but makes this a coroutine, so the exception comes out of the Task when it is awaited and not
// from the call itself.
Task<QUrl> noReauthorization()
{
    throw std::runtime_error("no re-authorization expected");
    co_return QUrl();
}

} // namespace

class TstTrackFetchPolicy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rangeAcceptance_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<qint64>("contentLength"); // -1: none sent
        // A refusal is expected to carry the status of the reply, even when that status is 200 or
        // 206.
        QTest::addColumn<int>("failure");          // 0: accepted
        QTest::addColumn<bool>("partial");
        QTest::addColumn<qint64>("skip");
        QTest::addColumn<qint64>("length");

        // end is exclusive while Content-Range names the last byte, so 0 to 1024 matches bytes
        // 0-1023.
        QTest::newRow("206 exact") << 0LL << 1024LL << 206 << QByteArray("bytes 0-1023/5000000") << 1024LL << 0 << true
                                   << 0LL << 1024LL;
        // A star in place of the total is allowed; the range and the Content-Length are enough to
        // check the reply.
        QTest::newRow("206 unknown total") << 0LL << 1024LL << 206 << QByteArray("bytes 0-1023/*") << 1024LL << 0
                                           << true << 0LL << 1024LL;
        // The track ends before the requested range does, so the accepted length is 100 and not
        // 1024.
        QTest::newRow("206 shorter near end") << 0LL << 1024LL << 206 << QByteArray("bytes 0-99/100") << 100LL << 0
                                              << true << 0LL << 100LL;
        QTest::newRow("206 wrong first") << 0LL << 1024LL << 206 << QByteArray("bytes 1-1024/5000000") << 1024LL
                                         << 206 << false << 0LL << 0LL;
        // Last byte 1024 equals the exclusive end, so the server sends one byte more than was
        // asked for.
        QTest::newRow("206 last not below end") << 0LL << 1024LL << 206 << QByteArray("bytes 0-1024/5000000")
                                                << 1025LL << 206 << false << 0LL << 0LL;
        // The range covers 1024 bytes but only 1000 are announced; the two must agree.
        QTest::newRow("206 length mismatch") << 0LL << 1024LL << 206 << QByteArray("bytes 0-1023/5000000") << 1000LL
                                             << 206 << false << 0LL << 0LL;
        QTest::newRow("206 no content-range") << 0LL << 1024LL << 206 << QByteArray() << 1024LL << 206 << false << 0LL
                                              << 0LL;
        // A server that ignores the range answers 200 with the whole track. That is accepted if at
        // most 4 MiB (4194304 bytes) have to be skipped to reach start.
        QTest::newRow("200 at 4 MiB") << 4194304LL << 4195328LL << 200 << QByteArray() << 5000000LL << 0 << false
                                      << 4194304LL << 1024LL;
        // One byte more to skip than the limit allows, so the whole-track answer is refused.
        QTest::newRow("200 beyond 4 MiB") << 4194305LL << 4195328LL << 200 << QByteArray() << 5000000LL << 200
                                          << false << 0LL << 0LL;
        // The body of 999 bytes ends before start at 1000, so there is nothing to deliver.
        QTest::newRow("200 shorter than start") << 1000LL << 2000LL << 200 << QByteArray() << 999LL << 200 << false
                                                << 0LL << 0LL;
        // 1000 bytes were asked for, but only 1500 - 1000 = 500 are left after the skip.
        QTest::newRow("200 cut to length") << 1000LL << 2000LL << 200 << QByteArray() << 1500LL << 0 << false
                                           << 1000LL << 500LL;
        QTest::newRow("404") << 0LL << 1024LL << 404 << QByteArray() << 10LL << 404 << false << 0LL << 0LL;
    }

    void rangeAcceptance()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(qint64, contentLength);
        QFETCH(int, failure);
        QFETCH(bool, partial);
        QFETCH(qint64, skip);
        QFETCH(qint64, length);

        FetchFixture fx;
        QByteArray rangeHeader;
        fx.network.handler = [&](const ContentRequest &request) -> std::optional<ContentReply> {
            // Kept for the check at the end, where the inclusive last byte in the header must be
            // end - 1.
            rangeHeader = request.headers.value("range");
            ContentReply reply;
            reply.status = status;
            if (!contentRange.isEmpty())
                reply.headers.append({"Content-Range", contentRange});
            // A refused answer is drained, so its whole body goes out.
            reply.pieces = {QByteArray(contentLength, 'a')};
            return reply;
        };
        CancellationToken abort;
        const QUrl url = fx.network.url(QStringLiteral("/t.flac?sig=1"));
        if (failure == 0) {
            auto accepted = await(fx.policy->openAudioRange(url, abort, noReauthorization, {}, start, end));
            QCOMPARE(accepted.isPartial, partial);
            QCOMPARE(accepted.skip, skip);
            QCOMPARE(accepted.length, std::optional<qint64>(length));
        } else {
            const QString text = failureText<AudioHttpFailure>([&] {
                await(fx.policy->openAudioRange(url, abort, noReauthorization, {}, start, end));
            });
            QCOMPARE(text, u"AudioHttpFailure: " + QString::number(failure));
        }
        // A refused reply is final: the policy does not try the same range again.
        QCOMPARE(fx.network.requests().size(), 1);
        QCOMPARE(rangeHeader, QByteArray("bytes=" + QByteArray::number(start) + '-' + QByteArray::number(end - 1)));
    }

    void wholeTrackRefusesPartialAndKeepsMissingLength()
    {
        FetchFixture fx;
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.status = 206;
            // The range covers the whole track, yet 206 is refused because no range was requested.
            reply.headers.append({QByteArray("Content-Range"), QByteArray("bytes 0-9/10")});
            reply.pieces = {QByteArray(10, 'a')};
            return reply;
        };
        CancellationToken abort;
        QCOMPARE(failureText<AudioHttpFailure>([&] {
                     await(fx.policy->openAudioStream(fx.network.url(u"/t"_qs), abort, noReauthorization));
                 }),
                 u"AudioHttpFailure: 206"_qs);

        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.contentLength = false;
            reply.pieces = {"abc", "def"};
            return reply;
        };
        auto accepted = await(fx.policy->openAudioRange(fx.network.url(u"/t"_qs), abort, noReauthorization));
        // Without Content-Length the opening succeeds and passes the unknown length on. Refusing
        // it is left to callers that need a size, as the downloader does.
        QCOMPARE(accepted.length, std::nullopt);
        auto body = fx.policy->body(accepted, abort);
        QCOMPARE(await(readAll(*body)), QByteArray("abcdef"));
    }

    void reauthorizesOnceThenFails()
    {
        FetchFixture fx;
        int answered = 0;
        fx.network.handler = [&](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            // The first request gets 401 and later ones 403, so the status in the error tells
            // which reply was reported.
            reply.status = answered++ == 0 ? 401 : 403;
            reply.pieces = {"denied"};
            return reply;
        };
        int reauthorizations = 0;
        auto reauthorize = [&]() -> Task<QUrl> {
            ++reauthorizations;
            co_return fx.network.url(u"/fresh?sig=2"_qs);
        };
        CancellationToken abort;
        QCOMPARE(failureText<AudioHttpFailure>([&] {
                     await(fx.policy->openAudioStream(fx.network.url(u"/t?sig=1"_qs), abort, reauthorize));
                 }),
                 u"AudioHttpFailure: 403"_qs);
        // The second denial does not lead to another renewal, so a server that keeps refusing
        // cannot cause an endless loop.
        QCOMPARE(reauthorizations, 1);
        QCOMPARE(fx.network.requests().size(), 2);
        // The retry must go to the renewed URL, query included, and not repeat the first one.
        QCOMPARE(fx.network.requests().at(1).path, QByteArray("/fresh?sig=2"));
    }

    void reauthorizedPlainUrlIsRefused()
    {
        FetchFixture fx;
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.status = 401;
            return reply;
        };
        // A renewed URL has to pass the same checks as the first one. Being plain http, it is
        // refused before a second request goes out.
        auto reauthorize = []() -> Task<QUrl> { co_return QUrl(u"http://127.0.0.1/t"_qs); };
        CancellationToken abort;
        QCOMPARE(failureText<InvalidAudioUriException>([&] {
                     await(fx.policy->openAudioStream(fx.network.url(u"/t"_qs), abort, reauthorize));
                 }),
                 u"InvalidAudioUriException"_qs);
        QCOMPARE(fx.network.requests().size(), 1);
    }

    void redirectTargetsAreChecked_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("followed");
        QTest::newRow("https same host") << u"/moved"_qs << true;
        QTest::newRow("plain http") << u"http://127.0.0.1:1/moved"_qs << false;
        // Credentials in a redirect target are refused even over https.
        QTest::newRow("user info") << u"https://user:pw@127.0.0.1/moved"_qs << false;
    }

    void redirectTargetsAreChecked()
    {
        QFETCH(QString, location);
        QFETCH(bool, followed);
        FetchFixture fx;
        fx.network.files.insert("/moved", "payload");
        // The server's address is only known at run time, so a path from the table is made
        // absolute here; the other targets are sent as they stand.
        const QByteArray target =
            location.startsWith(u'/') ? fx.network.url(location).toEncoded() : location.toUtf8();
        fx.network.handler = [&](const ContentRequest &request) -> std::optional<ContentReply> {
            if (request.path != "/start")
                return std::nullopt;
            ContentReply reply;
            reply.status = 302;
            reply.headers.append({QByteArray("Location"), target});
            return reply;
        };
        CancellationToken abort;
        if (followed) {
            auto response = await(fx.policy->openAudioStream(fx.network.url(u"/start"_qs), abort, noReauthorization));
            auto body = fx.policy->abortableBody(*response, abort);
            QCOMPARE(await(readAll(*body)), QByteArray("payload"));
        } else {
            QCOMPARE(failureText<InvalidAudioUriException>([&] {
                         await(fx.policy->openAudioStream(fx.network.url(u"/start"_qs), abort, noReauthorization));
                     }),
                     u"InvalidAudioUriException"_qs);
            // The target is judged before it is followed, so only the request for /start is seen.
            QCOMPARE(fx.network.requests().size(), 1);
        }
    }

    void authorizationChecks()
    {
        FetchFixture fx;
        auto expired = authorizationFor(u"t"_qs, fx.network.url(u"/a"_qs));
        expired.expiry = fx.time.utcNow() - std::chrono::seconds(1);
        auto alsoExpired = authorizationFor(u"t"_qs, fx.network.url(u"/b"_qs));
        alsoExpired.expiry = fx.time.utcNow() - std::chrono::seconds(1);
        // Answers are handed out in order, which lets the path of the URL show which one was used.
        fx.authorizations.answers = {expired, alsoExpired};
        auto used = await(fx.policy->authorizeStream(u"t"_qs, AudioQuality::mp3_320));
        // An expired authorization is asked for once more, and the second answer is used even
        // though it is expired too. Two calls, not an open-ended loop.
        QCOMPARE(used.url.path(), u"/b"_qs);
        QCOMPARE(fx.authorizations.streamCalls, 2);

        // An empty URL has an error of its own that names the track, separate from a URL that is
        // present but not acceptable.
        auto missing = authorizationFor(u"t"_qs, QUrl());
        fx.authorizations.answers = {missing};
        QCOMPARE(failureText<MissingStreamUrlException>([&] {
                     await(fx.policy->authorizeDownload(u"t"_qs, AudioQuality::mp3_320));
                 }),
                 u"MissingStreamUrlException: t"_qs);
        fx.authorizations.answers = {authorizationFor(u"t"_qs, QUrl(u"https://user@cdn.example/t"_qs))};
        QCOMPARE(failureText<InvalidAudioUriException>([&] {
                     await(fx.policy->authorizeDownload(u"t"_qs, AudioQuality::mp3_320));
                 }),
                 u"InvalidAudioUriException"_qs);
    }

    void invalidRangeSendsNothing_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        // end is exclusive, so equal bounds ask for no bytes at all.
        QTest::newRow("empty") << 10LL << 10LL;
        QTest::newRow("negative") << -1LL << 10LL;
    }

    void invalidRangeSendsNothing()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        FetchFixture fx;
        CancellationToken abort;
        QCOMPARE(failureText<InvalidAudioRangeException>([&] {
                     await(fx.policy->openAudioRange(fx.network.url(u"/t"_qs), abort, noReauthorization, {}, start,
                                                     end));
                 }),
                 u"InvalidAudioRangeException: invalid request"_qs);
        // The range is checked before the network is touched.
        QCOMPARE(fx.network.requests().size(), 0);
    }

    void idleBodyStallsAfterTwentySeconds()
    {
        FetchFixture fx;
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.pieces = {"aaaa", "bbbb", "cccc"};
            // The server sends one piece and waits; each pushNext lets another one go.
            reply.holdAfter = 1;
            return reply;
        };
        CancellationToken abort;
        auto response = await(fx.policy->openAudioStream(fx.network.url(u"/t"_qs), abort, noReauthorization));
        auto drained = std::make_shared<Promise<void>>();
        auto body = fx.policy->abortableBody(*response, abort, TrackFetchPolicy::kStallDeadline, drained);
        // Reading the first piece here means the reader below begins with a wait of its own.
        QCOMPARE(await(body->next()), std::optional<QByteArray>("aaaa"));

        std::optional<QByteArray> second;
        bool stalled = false;
        // The lambda is kept in a variable because its coroutine uses the captures for as long as
        // it runs; calling a temporary would leave them dangling.
        auto reader = [&]() -> Task<> {
            try {
                second = co_await body->next();
                co_await body->next();
            } catch (const AudioBodyStalled &) {
                stalled = true;
            }
        };
        auto running = reader();
        // One second short of the deadline. Only the test clock moves, so no real time passes.
        fx.time.advance(std::chrono::seconds(19));
        QVERIFY(!stalled);
        QVERIFY(fx.network.pushNext());
        // The piece comes over a real connection, so the event loop has to run until it arrives.
        QVERIFY(fx.spinUntil([&] { return second.has_value(); }));
        QCOMPARE(*second, QByteArray("bbbb"));
        // 38 s have now passed in total without a stall, because each piece restarts the deadline.
        // One more second makes 20 s since the last piece and ends the wait.
        fx.time.advance(std::chrono::seconds(19));
        QVERIFY(!stalled);
        fx.time.advance(std::chrono::seconds(1));
        QVERIFY(stalled);
        // drained must also complete on a stall, or code waiting for the body to be finished with
        // would hang.
        QVERIFY(drained->isDone());
        QCOMPARE(QString::fromUtf8(AudioBodyStalled(TrackFetchPolicy::kStallDeadline).what()),
                 u"the audio body stalled"_qs);
    }

    void longBodyFails()
    {
        FetchFixture fx;
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            // Four bytes are announced and five are sent.
            reply.contentLengthOverride = 4;
            reply.pieces = {"aaaab"};
            return reply;
        };
        CancellationToken abort;
        auto response = await(fx.policy->openAudioStream(fx.network.url(u"/t"_qs), abort, noReauthorization));
        auto body = fx.policy->abortableBody(*response, abort);
        // Qt itself never hands out bytes beyond Content-Length; the policy's own check is the
        // guard for clients that do. Either way no more than the announced bytes arrive.
        QByteArray all;
        try {
            all = await(readAll(*body));
        } catch (const InvalidAudioRangeException &error) {
            QCOMPARE(error.reason(), u"long body"_qs);
        }
        // If reading throws, all stays empty, so the bound holds on both paths.
        QVERIFY(all.size() <= 4);
    }

    void abortBeforeResponse()
    {
        FetchFixture fx;
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            // The server takes the request but never answers, which leaves the opening waiting for
            // headers.
            reply.silent = true;
            return reply;
        };
        CancellationToken abort;
        auto drained = std::make_shared<Promise<void>>();
        bool aborted = false;
        auto opening = [&]() -> Task<> {
            try {
                co_await fx.policy->openAudioStream(fx.network.url(u"/t"_qs), abort, noReauthorization, drained);
            } catch (const AudioFetchAborted &) {
                aborted = true;
            }
        };
        auto running = opening();
        // Aborting before the request has arrived would test a different path, so wait until the
        // server has seen it.
        QVERIFY(fx.spinUntil([&] { return fx.network.requests().size() == 1; }));
        abort.cancel();
        // Checked without running the event loop again: cancel itself must wake the waiting
        // coroutine.
        QVERIFY(aborted);
        QVERIFY(drained->isDone());
    }

    void abortEndsBodyQuietly()
    {
        FetchFixture fx;
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.pieces = {"aaaa", "bbbb"};
            reply.holdAfter = 1;
            return reply;
        };
        CancellationToken abort;
        auto response = await(fx.policy->openAudioStream(fx.network.url(u"/t"_qs), abort, noReauthorization));
        auto body = fx.policy->abortableBody(*response, abort, TrackFetchPolicy::kStallDeadline);
        QCOMPARE(await(body->next()), std::optional<QByteArray>("aaaa"));
        // The outer optional tells whether the read returned, the inner one what it returned. If
        // next() threw instead, the outer one would stay empty.
        std::optional<std::optional<QByteArray>> ended;
        auto reader = [&]() -> Task<> { ended = co_await body->next(); };
        auto running = reader();
        abort.cancel();
        QVERIFY(ended.has_value());
        // Aborting while the body is read looks like a normal end of data, whereas aborting while
        // it is being opened throws AudioFetchAborted.
        QCOMPARE(*ended, std::nullopt);
    }
};

QAVI_TEST_GUILESS_MAIN(TstTrackFetchPolicy)
#include "tst_track_fetch_policy.moc"
