// 24 hours of a gateway on virtual time, over real HTTP on 127.0.0.1: the service drops the stream
// every 10 minutes and refuses every connection for one hour in the middle of the day.

#include "gateway_test_kit.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;
using qavi::test::FakeReply;
using qavi::test::FakeStream;
using qavi::test::GatewayRig;
using qavi::test::pumpUntil;

namespace {

// The bounds of the n-th back-off delay in a row (base 1 s, max 30 s), in milliseconds.
std::pair<std::int64_t, std::int64_t> delayBounds(std::int64_t attempt)
{
    const std::int64_t ceiling = std::min<std::int64_t>(1000LL << std::clamp<std::int64_t>(attempt, 0, 20), 30'000);
    return {ceiling / 2, ceiling};
}

} // namespace

class TestGatewaySoak : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dayOfDropsAndAnOutage()
    {
        GatewayClientOptions options;
        options.backoffSeed = 11;
        GatewayRig rig(options);
        const auto start = rig.time.utcNow();
        const auto refuseFrom = 11h + 30min;
        const auto refuseUntil = 12h + 30min;
        const auto day = 24h;
        bool refusing = false;
        const auto accept = [&] { rig.service.setDefault(test::kSubscribePath, FakeReply::stream({}, true)); };
        accept();
        // The service greets every new stream with a keep-alive.
        QObject::connect(&rig.service, &test::FakeConnectService::streamOpened, &rig.service,
                         [](FakeStream *stream) { stream->send(test::envelopeOf(test::keepaliveFrame())); });

        const auto openStreams = [&] {
            int open = 0;
            for (const auto &stream : rig.service.streams())
                open += (stream && stream->isOpen()) ? 1 : 0;
            return open;
        };
        const auto currentStream = [&]() -> QPointer<FakeStream> {
            for (const auto &stream : rig.service.streams()) {
                if (stream && stream->isOpen())
                    return stream;
            }
            return nullptr;
        };

        int maxOpen = 0;
        int drops = 0;
        std::optional<UtcTime> backAt;
        rig.listen();
        for (auto elapsed = 0s; elapsed < day; elapsed += 1s) {
            QCoreApplication::processEvents();
            if (rig.state() == GatewayConnectionState::connecting)
                QVERIFY(pumpUntil([&] { return rig.state() != GatewayConnectionState::connecting; }));
            maxOpen = std::max(maxOpen, openStreams());

            if (!refusing && elapsed >= refuseFrom && elapsed < refuseUntil) {
                refusing = true;
                rig.service.setDefault(test::kSubscribePath,
                                       FakeReply::error(ConnectCode::unavailable, QStringLiteral("maintenance")));
                if (auto stream = currentStream())
                    stream->abortConnection();
                QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::reconnecting; }));
            } else if (refusing && elapsed >= refuseUntil) {
                refusing = false;
                accept();
                backAt = rig.time.utcNow();
            } else if (!refusing && elapsed > 0s && elapsed % 10min == 0s) {
                if (auto stream = currentStream()) {
                    ++drops;
                    if (drops % 2)
                        stream->finish();
                    else
                        stream->abortConnection();
                    QVERIFY(pumpUntil([&] { return rig.state() == GatewayConnectionState::reconnecting; }));
                }
            } else if (elapsed % 20s == 0s && rig.state() == GatewayConnectionState::connected) {
                if (auto stream = currentStream()) {
                    stream->send(test::envelopeOf(test::keepaliveFrame()));
                    const UtcTime now = rig.time.utcNow();
                    QVERIFY(pumpUntil([&] { return rig.client->connectionSnapshot().lastKeepaliveAt == now; }));
                }
            }
            rig.time.advance(1s);
        }
        test::await(rig.client->shutdown());

        // Never two streams at once, and never dropped for silence while the service kept it alive.
        QCOMPARE(maxOpen, 1);
        QVERIFY(drops >= 130);
        for (const auto &snapshot : rig.snapshots)
            QVERIFY(snapshot.lastDisconnectCategory != GatewayDisconnectCategory::timeout);

        // Every wait followed the back-off: a new attempt only after the previous one ended, each
        // after the delay its place in the sequence allows; a frame starts the sequence again.
        std::int64_t attempt = 0;
        bool ended = false;
        UtcTime endedAt = start;
        int attempts = 0;
        int refusedAttempts = 0;
        std::optional<UtcTime> firstConnectedAfterOutage;
        for (std::size_t i = 0; i < rig.snapshots.size(); ++i) {
            const auto &snapshot = rig.snapshots[i];
            const UtcTime at = rig.recordedAt[i];
            switch (snapshot.state) {
            case GatewayConnectionState::connected:
                attempt = 0;
                if (backAt && at >= *backAt && !firstConnectedAfterOutage)
                    firstConnectedAfterOutage = at;
                break;
            case GatewayConnectionState::reconnecting:
                QVERIFY2(!ended, "an attempt ended twice");
                ended = true;
                endedAt = at;
                break;
            case GatewayConnectionState::connecting:
                ++attempts;
                if (attempts == 1)
                    break;
                QVERIFY2(ended, "a new attempt started while the previous one was open");
                {
                    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at - endedAt).count();
                    const auto [low, high] = delayBounds(attempt);
                    QVERIFY2(gap >= low && gap <= high,
                             qPrintable(QStringLiteral("attempt %1 waited %2 ms").arg(attempt).arg(gap)));
                }
                if (at - start >= refuseFrom && at - start < refuseUntil)
                    ++refusedAttempts;
                ++attempt;
                ended = false;
                break;
            }
        }
        qInfo("%d drops, %d attempts, %d of them during the outage", drops, attempts, refusedAttempts);
        // No spinning: one attempt per drop, and during the hour of refusals one per back-off wait
        // (at least 15 s each once the sequence is at its maximum).
        QVERIFY2(attempts <= drops + 2 + 5 + 3600 / 15, qPrintable(QString::number(attempts)));
        QVERIFY2(refusedAttempts >= 3600 / 30, qPrintable(QString::number(refusedAttempts)));
        QCOMPARE(int(rig.service.requestsTo(test::kSubscribePath).size()), attempts);
        // Back within one maximal wait once the service accepts again.
        QVERIFY(firstConnectedAfterOutage);
        QVERIFY(*firstConnectedAfterOutage - *backAt <= 30s);
    }
};

QAVI_TEST_GUILESS_MAIN(TestGatewaySoak)
#include "tst_gateway_soak.moc"
