// The schedule repository against the fake service: reads, saves, version conflicts as values and
// answers that name another device.

#include "core/network/connect_error.h"
#include "features/schedule/data/schedule_repository.h"
#include "qavi/music/v1/schedule.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;

namespace {

const QString kGet = QStringLiteral("/qavi.music.v1.ScheduleService/GetSchedule");
const QString kSet = QStringLiteral("/qavi.music.v1.ScheduleService/SetSchedule");
const QString kDevice = QStringLiteral("dev-1");

// The device id is a parameter so that a test can have the answer name a device other than the one
// it asked about.
v1::Schedule wireSchedule(const std::string &deviceId, qint64 version)
{
    v1::Schedule schedule;
    schedule.set_id("sched-1");
    schedule.set_device_id(deviceId);
    schedule.set_enabled(true);
    schedule.set_timezone("Asia/Ho_Chi_Minh");
    schedule.set_version(version);
    auto *entry = schedule.add_entries();
    // 31 is 1 + 2 + 4 + 8 + 16, the five lowest day bits: Monday to Friday, with Monday as bit 0.
    entry->set_dow_mask(31);
    entry->set_start_minute(480);
    entry->set_end_minute(1080);
    entry->set_channel_id("c1");
    entry->set_source_schedule_name("Weekdays");
    return schedule;
}

// Read and save responses are separate types that both carry a schedule, so one template serves
// for both.
template<typename Response>
FakeReply answerWith(const std::string &deviceId, qint64 version)
{
    Response response;
    *response.mutable_schedule() = wireSchedule(deviceId, version);
    return FakeReply::message(response);
}

// A local draft with values that must not reach the service: its zone, its own version 41 and a
// source schedule name. The second entry runs from 1320 to 360, which is 22:00 to 06:00 the next
// morning.
DeviceSchedule localSchedule()
{
    return DeviceSchedule{false, 41, QStringLiteral("Europe/Paris"),
                          {ScheduleEntry{1, 600, 660, QStringLiteral("c1"), QStringLiteral("From the dashboard")},
                           ScheduleEntry{64, 1320, 360, QStringLiteral("c2"), {}}}};
}

// Declared in the order of dependence: the service provides the address for the transport, and the
// repository works through the transport.
struct Fixture {
    FakeConnectService service;
    FakeApiTransport transport{service.baseUrl()};
    ScheduleRepository repository{transport};
};

} // namespace

// These tests fix the contract the editor builds on. A version conflict on a save comes back as a
// value, other service errors arrive as exceptions with their code, and an answer about another
// device is an exception of its own type.
class TestScheduleRepository : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void getMapsTheDevicesSchedule()
    {
        Fixture f;
        f.service.enqueue(kGet, answerWith<v1::GetScheduleResponse>("dev-1", 12));
        const auto schedule = await(f.repository.getSchedule(kDevice));
        QVERIFY(schedule.enabled);
        QCOMPARE(schedule.version, qint64(12));
        QCOMPARE(schedule.timezone, QStringLiteral("Asia/Ho_Chi_Minh"));
        QCOMPARE(schedule.entries.size(), 1);
        // Passes with an empty source name because equality of entries ignores that field. The
        // name is therefore checked separately on the next line.
        QCOMPARE(schedule.entries[0], (ScheduleEntry{31, 480, 1080, QStringLiteral("c1"), {}}));
        QCOMPARE(schedule.entries[0].sourceScheduleName, QStringLiteral("Weekdays"));
        v1::GetScheduleRequest sent;
        // Parses the body that was actually sent, so the check covers the request on the wire and
        // not just the arguments of the call.
        QVERIFY(sent.ParseFromString(f.service.requestsTo(kGet).at(0).message().toStdString()));
        QCOMPARE(sent.device_id(), "dev-1");
    }

    void anAnswerForAnotherDeviceFails_data()
    {
        QTest::addColumn<bool>("save");
        QTest::newRow("get") << false;
        // By the time the answer arrives the service may have stored the schedule, so this
        // exception does not mean that a save had no effect.
        QTest::newRow("set, although the service may have stored it") << true;
    }
    void anAnswerForAnotherDeviceFails()
    {
        QFETCH(bool, save);
        Fixture f;
        bool mismatch = false;
        try {
            if (save) {
                f.service.enqueue(kSet, answerWith<v1::SetScheduleResponse>("dev-2", 42));
                await(f.repository.setSchedule(kDevice, localSchedule(), 41));
            } else {
                f.service.enqueue(kGet, answerWith<v1::GetScheduleResponse>("dev-2", 12));
                await(f.repository.getSchedule(kDevice));
            }
        } catch (const ScheduleResponseIdentityMismatch &) {
            mismatch = true;
        }
        QVERIFY(mismatch);
    }

    void anAnswerWithoutAScheduleIsAMismatch()
    {
        // An empty answer names no device at all.
        Fixture f;
        f.service.enqueue(kGet, FakeReply::message(v1::GetScheduleResponse()));
        // In protobuf an unset string reads as empty. Without a schedule the device id is
        // therefore empty, differs from dev-1 and is reported like a wrong device.
        QCOMPARE(failureOf(f.repository.getSchedule(kDevice)), QStringLiteral("schedule answer names another device"));
    }

    void setSendsEntriesEnabledAndTheExpectedVersionOnly()
    {
        Fixture f;
        f.service.enqueue(kSet, answerWith<v1::SetScheduleResponse>("dev-1", 42));
        // This is 2^53 + 1, the first whole number that a double cannot hold; it would turn into
        // ...992 on the way. It also differs from the schedule's own version 41, which shows that
        // the argument is what gets sent.
        const auto result = await(f.repository.setSchedule(kDevice, localSchedule(), 9007199254740993LL));
        QVERIFY(std::holds_alternative<ScheduleSaveSuccess>(result));
        const auto &stored = std::get<ScheduleSaveSuccess>(result).schedule;
        QCOMPARE(stored.version, qint64(42));
        // The result is the copy the service stored, with its zone and version. The local draft
        // said Europe/Paris and 41.
        QCOMPARE(stored.timezone, QStringLiteral("Asia/Ho_Chi_Minh"));

        v1::SetScheduleRequest sent;
        QVERIFY(sent.ParseFromString(f.service.requestsTo(kSet).at(0).message().toStdString()));
        QCOMPARE(sent.device_id(), "dev-1");
        QCOMPARE(sent.enabled(), false);
        QCOMPARE(sent.expected_version(), 9007199254740993LL);
        QCOMPARE(sent.entries_size(), 2);
        QCOMPARE(sent.entries(0).dow_mask(), 1);
        QCOMPARE(sent.entries(0).start_minute(), 600);
        QCOMPARE(sent.entries(0).end_minute(), 660);
        QCOMPARE(sent.entries(0).channel_id(), "c1");
        QCOMPARE(sent.entries(1).channel_id(), "c2");
        // The overnight entry is sent as it is, with an end that is smaller than its start, and
        // not split at midnight.
        QCOMPARE(sent.entries(1).end_minute(), 360);
        // No source schedule name reaches the service.
        for (const auto &entry : sent.entries())
            QVERIFY(entry.source_schedule_name().empty());
    }

    void aVersionConflictIsAValue()
    {
        Fixture f;
        f.service.enqueue(kSet, FakeReply::error(ConnectCode::failedPrecondition, QStringLiteral("version mismatch")));
        const auto result = await(f.repository.setSchedule(kDevice, localSchedule(), 41));
        // The service's failedPrecondition becomes an ordinary result, so a caller handles a
        // conflict without catching anything.
        QCOMPARE(result, ScheduleSaveResult(ScheduleSaveConflict{}));
    }

    void otherFailuresPassUnchanged_data()
    {
        QTest::addColumn<bool>("save");
        QTest::addColumn<int>("code");
        QTest::newRow("set: permission denied") << true << int(ConnectCode::permissionDenied);
        QTest::newRow("set: invalid argument") << true << int(ConnectCode::invalidArgument);
        QTest::newRow("set: unavailable") << true << int(ConnectCode::unavailable);
        // The same code that means a conflict on a save has no such meaning on a read, so there it
        // must pass through as a ConnectError.
        QTest::newRow("get: failed precondition is no conflict") << false << int(ConnectCode::failedPrecondition);
        QTest::newRow("get: not found") << false << int(ConnectCode::notFound);
    }
    void otherFailuresPassUnchanged()
    {
        QFETCH(bool, save);
        QFETCH(int, code);
        Fixture f;
        f.service.enqueue(save ? kSet : kGet, FakeReply::error(ConnectCode(code), QStringLiteral("refused")));
        // Stays empty when nothing is thrown, which makes the comparison at the end fail. A call
        // that wrongly succeeds is thus caught too.
        std::optional<ConnectCode> failed;
        try {
            if (save)
                await(f.repository.setSchedule(kDevice, localSchedule(), 41));
            else
                await(f.repository.getSchedule(kDevice));
        } catch (const ConnectError &error) {
            failed = error.code();
            QCOMPARE(error.message(), QStringLiteral("refused"));
        }
        QCOMPARE(failed, std::optional<ConnectCode>(ConnectCode(code)));
    }

    void aTransportFailurePassesToTheCaller()
    {
        // Nothing listens on the address any more.
        std::unique_ptr<FakeConnectService> service = std::make_unique<FakeConnectService>();
        FakeApiTransport transport{service->baseUrl()};
        // The service existed just long enough to supply a real address. Destroying it before the
        // call makes the connection itself fail, so there is no Connect error code to go by.
        service.reset();
        ScheduleRepository repository{transport};
        const QString failure = failureOf(repository.setSchedule(kDevice, localSchedule(), 41));
        // Checks merely that the call failed, because the wording of a connection error depends on
        // the network layer and the system.
        QVERIFY(failure != u"<no failure>");
    }
};

QAVI_TEST_GUILESS_MAIN(TestScheduleRepository)
#include "tst_schedule_repository.moc"
