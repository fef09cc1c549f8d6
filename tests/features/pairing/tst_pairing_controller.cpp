/*
 * Checks the pairing controller without any screen: it asks for a code, polls every two seconds
 * until the code is claimed or expires, and stores the claim as a device record followed by a
 * token. Pairing joins the fixture's fake service, secure store and clock to a controller that
 * build() creates. Tests queue replies and set up storage faults first, call build(), wait for a
 * status and then advance the clock. Besides the normal course they cover slow, failed and
 * incomplete polls, failing writes, and disposal or destruction in the middle of a request or
 * write.
 */
#include "core/platform/platform_identity.h"
#include "features/pairing/data/onboarding_repositories.h"
#include "features/pairing/domain/pairing_controller.h"
#include "pairing_fixture.h"
#include "qavi/music/v1/device.pb.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace qavi::music::v1;
using namespace std::chrono_literals;
using qavi::test::FakeReply;

Q_DECLARE_METATYPE(PairingStatus)

namespace {

const QString kStart = QStringLiteral("/qavi.music.v1.DeviceService/StartPairing");
const QString kPoll = QStringLiteral("/qavi.music.v1.DeviceService/PollPairing");
// Shared by the fake claim and the checks, including the one that the token never shows up in the
// log.
const QString kToken = QStringLiteral("qdv_Zm9yLXRoZS1wbGF5ZXItb25seQ");

// Passes the life through unchanged, so a test can send zero or a negative number as well.
FakeReply started(const char *sessionId, const char *code, int expiresInSeconds)
{
    StartPairingResponse response;
    response.set_pairing_session_id(sessionId);
    response.set_code(code);
    response.set_expires_in_seconds(expiresInSeconds);
    return FakeReply::message(response);
}

// A default message is enough: in protobuf an unset bool reads as false and an unset string as
// empty, so there is neither a claim nor a token.
FakeReply unclaimed()
{
    return FakeReply::message(PollPairingResponse());
}

// An empty token makes an incomplete claim, with the flag set but nothing to store. The other
// values are compared one by one with the stored record.
FakeReply claimed(const QString &token = kToken, DeviceStatus status = DEVICE_STATUS_ACTIVE)
{
    PollPairingResponse response;
    response.set_claimed(true);
    response.set_device_token(token.toStdString());
    response.set_zone_name("Sảnh & Quầy bar");
    auto *device = response.mutable_device();
    device->set_id("dev-42");
    device->set_zone_id("zone-7");
    device->set_name("Quầy 1");
    device->set_platform("linux");
    device->set_status(status);
    return FakeReply::message(response);
}

// The controller refers to the store, clock and transport of the base. Members of a derived class
// are destroyed before its base, so it goes first.
struct Pairing : test::OnboardingFixture {
    // Null until build(), so status() and settlePoll() must not be called earlier, nor after a
    // test has reset it.
    std::unique_ptr<PairingController> controller;
    std::vector<PairingStatus> published;

    // Creating the controller already starts the first request, so replies have to be queued
    // before this call. The connection is made afterwards, so published holds nothing from the
    // constructor. As the controller is also the context object, the connection ends with it.
    void build()
    {
        controller = std::make_unique<PairingController>(std::make_unique<PairingRepositoryImpl>(*transport),
                                                         pairedDevices, tokens, time, time);
        QObject::connect(controller.get(), &ValueNotifierBase::changed, controller.get(),
                         [this] { published.push_back(controller->state().status); });
    }
    PairingStatus status() const { return controller->state().status; }
    // Counts requests that reached the service, answered or not. A poll still in flight is
    // included.
    int polls() const { return int(service.requestsTo(kPoll).size()); }
    // Lets the poll in flight (if any) finish on the event loop.
    bool settlePoll() { return QTest::qWaitFor([this] { return !controller->isPolling(); }, 5000); }
};

} // namespace

// Two kinds of time run side by side. Polling and expiry follow the manual clock and stand still
// without advance(), while withDelay() and qWait() take real milliseconds on the event loop. A
// delayed reply therefore stays in flight however far the manual clock is moved.
class TestPairingController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void showsTheCodeThenStoresRecordBeforeToken()
    {
        // Installed before the controller exists, so the log check at the end also covers its
        // first request.
        test::InstalledLogger log;
        Pairing p;
        p.service.enqueue(kStart, started("ps-secret-session", "K7Q2XM", 120));
        p.service.enqueue(kPoll, unclaimed());
        p.service.enqueue(kPoll, claimed());
        p.build();
        // The first request needs no call to start(): the status is already requesting when
        // build() returns.
        QCOMPARE(p.status(), PairingStatus::requesting);
        QTRY_COMPARE(p.status(), PairingStatus::waiting);
        QCOMPARE(p.controller->state().session->code, QStringLiteral("K7Q2XM"));
        QCOMPARE(spacedPairingCode(p.controller->state().session->code), QStringLiteral("K 7 Q 2 X M"));

        // The request: this build's platform and version, no credential.
        StartPairingRequest start;
        QVERIFY(start.ParseFromString(p.service.requestsTo(kStart).front().message().toStdString()));
        QCOMPARE(QString::fromStdString(start.platform()), QStringLiteral("linux"));
        QCOMPARE(QString::fromStdString(start.app_version()), QString::fromLatin1(platform::kAppVersion));
        QVERIFY(!start.has_modern_provisioning());
        QVERIFY(!p.service.requestsTo(kStart).front().hasHeader("authorization"));

        // The first poll is due 2000 ms after the code arrived, not at once: 1999 ms bring none,
        // one more brings it.
        p.time.advance(1999ms);
        QCOMPARE(p.polls(), 0);
        p.time.advance(1ms);
        QTRY_COMPARE(p.polls(), 1);
        QVERIFY(p.settlePoll());
        QCOMPARE(p.status(), PairingStatus::waiting);
        PollPairingRequest poll;
        QVERIFY(poll.ParseFromString(p.service.requestsTo(kPoll).front().message().toStdString()));
        QCOMPARE(QString::fromStdString(poll.pairing_session_id()), QStringLiteral("ps-secret-session"));
        // Matches the start request, which left modern_provisioning unset: the session id alone
        // identifies the poll.
        QVERIFY(poll.session_secret().empty());

        p.time.advance(2s);
        QTRY_COMPARE(p.status(), PairingStatus::claimed);
        // The log lists the writes in order, and the comparison allows exactly these two. With the
        // record first, an interruption between them leaves a record without a token, never a
        // token without its record.
        QCOMPARE(p.secure.log, (QStringList{u"write " + SecurePairedDeviceStore::kItemKey,
                                            u"write " + SecureDeviceTokenStore::kItemKey}));
        QCOMPARE(p.tokens.currentToken(), std::optional<QString>(kToken));
        const auto record = p.pairedDevices.current();
        QVERIFY(record);
        QCOMPARE(record->deviceId, QStringLiteral("dev-42"));
        QCOMPARE(record->zoneId, QStringLiteral("zone-7"));
        QCOMPARE(record->zoneName, QStringLiteral("Sảnh & Quầy bar"));
        QCOMPARE(record->name, QStringLiteral("Quầy 1"));
        QCOMPARE(record->platform, QStringLiteral("linux"));
        QCOMPARE(record->status, QStringLiteral("active"));
        // Compared before the clock moves on, since pairedAt is the manual time at which the claim
        // was handled.
        QCOMPARE(record->pairedAt, std::optional<UtcTime>(p.time.utcNow()));
        // Polling and expiry are over.
        p.time.advance(10min);
        // Ten minutes would have room for 300 more polls and lie well past the 120 s life of the
        // code, yet the count stays at two.
        QCOMPARE(p.polls(), 2);
        QCOMPARE(p.status(), PairingStatus::claimed);
        // Neither the session id nor the token reached the log.
        for (const auto &entry : log.sink.records) {
            const QString all = entry.message + entry.error.value_or(QString());
            QVERIFY(!all.contains(QStringLiteral("ps-secret-session")));
            QVERIFY(!all.contains(kToken));
        }
    }

    void deviceStatusText_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("active") << int(DEVICE_STATUS_ACTIVE) << "active";
        QTest::newRow("revoked") << int(DEVICE_STATUS_REVOKED) << "revoked";
        QTest::newRow("unspecified") << int(DEVICE_STATUS_UNSPECIFIED) << "unspecified";
        // Protobuf keeps enum numbers it does not know, so 9 can arrive from a newer service and
        // must still map to a text.
        QTest::newRow("unknown number") << 9 << "unspecified";
    }
    void deviceStatusText()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        Device device;
        device.set_status(DeviceStatus(status));
        QCOMPARE(pairedDeviceFromProto(device, kToken, QStringLiteral("Z")).status, text);
    }

    // A tick that finds a poll in flight is skipped, not queued: a slow poll is never overlapped.
    void aTickDuringAPollIsSkipped()
    {
        Pairing p;
        p.service.enqueue(kStart, started("ps-1", "ABC123", 300));
        // The delay of 400 real milliseconds keeps the first poll open during the three ticks
        // below, which pass in manual time.
        p.service.enqueue(kPoll, unclaimed().withDelay(400));
        // Answers the polls that come after the queued replies are used up.
        p.service.setDefault(kPoll, unclaimed());
        p.build();
        QTRY_COMPARE(p.status(), PairingStatus::waiting);
        p.time.advance(2s);
        QTRY_COMPARE(p.polls(), 1);
        QVERIFY(p.controller->isPolling());
        p.time.advance(2s);
        p.time.advance(2s);
        p.time.advance(2s);
        QVERIFY(p.settlePoll());
        // Queued ticks would have raised the count towards four once the first poll ended.
        QCOMPARE(p.polls(), 1);
        // Skipping does not stop the timer: the next tick after the answer polls again.
        p.time.advance(2s);
        QTRY_COMPARE(p.polls(), 2);
    }

    void theCodeExpires_data()
    {
        QTest::addColumn<int>("expiresInSeconds");
        QTest::addColumn<int>("expectedSeconds");
        // A life of zero or less is replaced by 300 s, so the code does not expire the moment it
        // appears.
        QTest::newRow("zero means 300 s") << 0 << 300;
        QTest::newRow("negative means 300 s") << -5 << 300;
        QTest::newRow("one second") << 1 << 1;
        QTest::newRow("as told") << 90 << 90;
    }
    void theCodeExpires()
    {
        QFETCH(int, expiresInSeconds);
        QFETCH(int, expectedSeconds);
        Pairing p;
        p.service.enqueue(kStart, started("ps-1", "OLD111", expiresInSeconds));
        p.service.enqueue(kStart, started("ps-2", "NEW222", 300));
        p.service.setDefault(kPoll, unclaimed());
        p.build();
        QTRY_COMPARE(p.status(), PairingStatus::waiting);
        // Tests the edge from both sides. For 90 s the code still waits at 89.999 s and is expired
        // at 90 s. The plain comparisons show that expiry happens within advance() itself.
        p.time.advance(std::chrono::seconds(expectedSeconds) - 1ms);
        QCOMPARE(p.status(), PairingStatus::waiting);
        p.time.advance(1ms);
        QCOMPARE(p.status(), PairingStatus::expired);
        // The expired code stays in the state until a new one is requested.
        QCOMPARE(p.controller->state().session->code, QStringLiteral("OLD111"));
        // Lets an open poll finish before counting, so that the number below is final. The minute
        // after it would hold 30 further ticks.
        QVERIFY(p.settlePoll());
        const int pollsAtExpiry = p.polls();
        p.time.advance(1min);
        QCOMPARE(p.polls(), pollsAtExpiry);

        // "New code": the spinner, a new request, the new code.
        p.published.clear();
        // Starting again drops the old session at once, so the old code is gone before the new one
        // arrives.
        p.controller->start();
        QCOMPARE(p.status(), PairingStatus::requesting);
        QCOMPARE(p.controller->state().session, std::nullopt);
        QTRY_COMPARE(p.status(), PairingStatus::waiting);
        QCOMPARE(p.controller->state().session->code, QStringLiteral("NEW222"));
        QCOMPARE(p.service.requestsTo(kStart).size(), std::size_t(2));
        // An exact list: publishing a status twice, or one in between, would fail here.
        QCOMPARE(p.published, (std::vector{PairingStatus::requesting, PairingStatus::waiting}));
    }

    // A claim that arrives after the code expired, or after "New code" was pressed, still pairs.
    void aPollInFlightStillCompletes_data()
    {
        QTest::addColumn<bool>("newCode");
        QTest::newRow("code expired meanwhile") << false;
        QTest::newRow("new code pressed meanwhile") << true;
    }
    void aPollInFlightStillCompletes()
    {
        QFETCH(bool, newCode);
        Pairing p;
        // A life of 3 s leaves room for the poll at 2 s. One more second then expires the code
        // while that poll is still open.
        p.service.enqueue(kStart, started("ps-1", "AAA111", 3));
        // Due after 50 ms against 500 ms for the claim, so the claim for "ps-1" comes in when
        // "BBB222" has already been answered. The row without a new code never uses this reply.
        p.service.enqueue(kStart, started("ps-2", "BBB222", 300).withDelay(50));
        p.service.enqueue(kPoll, claimed().withDelay(500));
        p.build();
        QTRY_COMPARE(p.status(), PairingStatus::waiting);
        p.time.advance(2s);
        QTRY_COMPARE(p.polls(), 1);
        if (newCode) {
            p.controller->start();
            QCOMPARE(p.status(), PairingStatus::requesting);
        } else {
            p.time.advance(1s);
            QCOMPARE(p.status(), PairingStatus::expired);
        }
        // The claim wins over both the expired state and the newer code.
        QTRY_COMPARE(p.status(), PairingStatus::claimed);
        QCOMPARE(p.tokens.currentToken(), std::optional<QString>(kToken));
        QVERIFY(p.hasStoredRecord());
        // Nothing runs on afterwards, not even the timers of a new code that came in later.
        QTest::qWait(100);
        p.time.advance(10min);
        QCOMPARE(p.status(), PairingStatus::claimed);
        QCOMPARE(p.polls(), 1);
    }

    // Failed polls and claims without a token are ignored; polling goes on.
    void failedOrIncompletePollsAreIgnored()
    {
        Pairing p;
        p.service.enqueue(kStart, started("ps-1", "AAA111", 300));
        p.service.enqueue(kPoll, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        p.service.enqueue(kPoll, claimed(QString()));
        p.service.enqueue(kPoll, FakeReply::http(502));
        p.service.setDefault(kPoll, unclaimed());
        p.build();
        QTRY_COMPARE(p.status(), PairingStatus::waiting);
        // The rounds meet in turn an error, a claim without a token, an HTTP 502 and the default
        // reply. Each poll is settled before the next advance, because a tick during an open poll
        // is skipped and the count would fall behind.
        for (int i = 1; i <= 4; ++i) {
            p.time.advance(2s);
            QTRY_COMPARE(p.polls(), i);
            QVERIFY(p.settlePoll());
            QCOMPARE(p.status(), PairingStatus::waiting);
        }
        // Not even the record was written for the claim that lacked a token.
        QVERIFY(p.secure.log.isEmpty());
        QCOMPARE(p.tokens.currentToken(), std::nullopt);
    }

    void aFailedStartIsAnErrorWithARetry()
    {
        Pairing p;
        p.service.enqueue(kStart, FakeReply::error(ConnectCode::unavailable, QStringLiteral("maintenance")));
        p.service.enqueue(kStart, started("ps-1", "AAA111", 300));
        p.build();
        QTRY_COMPARE(p.status(), PairingStatus::error);
        QVERIFY(p.controller->state().errorMessage->contains(QStringLiteral("maintenance")));
        // A failed start neither polls nor tries again by itself: the second queued reply is still
        // there for start().
        p.time.advance(1min);
        QCOMPARE(p.polls(), 0);
        p.controller->start();
        QTRY_COMPARE(p.status(), PairingStatus::waiting);
        // The message of the failed attempt is cleared once a code is there.
        QCOMPARE(p.controller->state().errorMessage, std::nullopt);
    }

    // The claim cannot be stored: the screen offers "New code" instead of waiting forever.
    void aClaimThatCannotBeStoredIsAnError_data()
    {
        QTest::addColumn<bool>("recordFails");
        QTest::newRow("record") << true;
        QTest::newRow("token") << false;
    }
    void aClaimThatCannotBeStoredIsAnError()
    {
        QFETCH(bool, recordFails);
        Pairing p;
        p.service.enqueue(kStart, started("ps-1", "AAA111", 300));
        p.service.enqueue(kStart, started("ps-2", "BBB222", 300));
        p.service.enqueue(kPoll, claimed());
        p.build();
        QTRY_COMPARE(p.status(), PairingStatus::waiting);
        if (recordFails) {
            // Writes fail from the start here, so the record is already refused and the token's
            // turn never comes.
            p.secure.inner.failWrites = true;
        } else {
            // The record goes through, the token write fails.
            p.secure.holdKey = SecureDeviceTokenStore::kItemKey;
        }
        p.time.advance(2s);
        if (!recordFails) {
            // Once the token write is being held, the record is stored. Only then may writes be
            // made to fail: switched on earlier, the fault would hit the record as in the other
            // row.
            QTRY_VERIFY(p.secure.holding());
            p.secure.inner.failWrites = true;
            p.secure.release();
        }
        QTRY_COMPARE(p.status(), PairingStatus::error);
        QCOMPARE(p.tokens.currentToken(), std::nullopt);
        // The record stays behind when only the token write failed. It is not rolled back.
        QCOMPARE(p.hasStoredRecord(), !recordFails);
        QVERIFY(!p.controller->isPolling());
        p.secure.inner.failWrites = false;
        // The failure does not block the controller: with writes working again, start() fetches
        // the second code.
        p.controller->start();
        QTRY_COMPARE(p.status(), PairingStatus::waiting);
        QCOMPARE(p.controller->state().session->code, QStringLiteral("BBB222"));
    }

    void disposedWhileAskingForACode()
    {
        Pairing p;
        p.service.enqueue(kStart, started("ps-1", "AAA111", 300).withDelay(200));
        p.build();
        // Makes sure the request is out before the disposal, which then falls between the request
        // and its answer 200 ms later.
        QTRY_COMPARE(p.service.requestsTo(kStart).size(), std::size_t(1));
        p.controller->dispose();
        // Waits twice as long as the reply is delayed, so the late code has come in and must leave
        // the status alone.
        QTest::qWait(400);
        QCOMPARE(p.status(), PairingStatus::requesting);
        p.time.advance(10min);
        QCOMPARE(p.polls(), 0);
        QCOMPARE(p.status(), PairingStatus::requesting);
    }

    // A disposal during the record's write leaves the record stored and no token.
    void disposedWhileStoringTheRecord()
    {
        Pairing p;
        p.service.enqueue(kStart, started("ps-1", "AAA111", 300));
        p.service.enqueue(kPoll, claimed());
        // Stops the record's write halfway, which gives the test a point at which to dispose the
        // controller.
        p.secure.holdKey = SecurePairedDeviceStore::kItemKey;
        p.build();
        QTRY_COMPARE(p.status(), PairingStatus::waiting);
        p.time.advance(2s);
        QTRY_VERIFY(p.secure.holding());
        p.published.clear();
        p.controller->dispose();
        // The held write completes although the controller is disposed, but nothing that would
        // follow it, neither the token write nor a status change, may happen.
        p.secure.release();
        QTRY_VERIFY(p.hasStoredRecord());
        // Allows a wrongly continued token write time to appear before its absence is checked.
        QTest::qWait(50);
        QCOMPARE(p.storedToken(), std::nullopt);
        QCOMPARE(p.tokens.currentToken(), std::nullopt);
        QVERIFY(p.published.empty());
    }

    // Destroying the controller while a poll is in flight: the late answer is dropped.
    void destroyedWhilePolling()
    {
        Pairing p;
        p.service.enqueue(kStart, started("ps-1", "AAA111", 300));
        p.service.enqueue(kPoll, claimed().withDelay(200));
        p.build();
        QTRY_COMPARE(p.status(), PairingStatus::waiting);
        p.time.advance(2s);
        QTRY_COMPARE(p.polls(), 1);
        // From here on the controller is null, so the checks below look at the store and the token
        // controller instead of status().
        p.controller.reset();
        // Outlasts the reply's delay of 200 ms, so the claim comes back with no controller left to
        // store it.
        QTest::qWait(400);
        QVERIFY(p.secure.log.isEmpty());
        QCOMPARE(p.tokens.currentToken(), std::nullopt);
    }
};

// Supplies main(). The .moc include has to follow the class, as the generated code needs its full
// definition.
QAVI_TEST_GUILESS_MAIN(TestPairingController)
#include "tst_pairing_controller.moc"
