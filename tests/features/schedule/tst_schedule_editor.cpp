// The schedule editor against the fake service through the real repository: read-only devices,
// validation before any call, saves, conflicts that keep the draft, edits made during a save,
// refreshes on a return to the foreground and server copies offered by the own schedule.

#include "core/async/spawn.h"
#include "core/network/connect_error.h"
#include "core/platform/app_lifecycle.h"
#include "features/schedule/data/schedule_editor.h"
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

// Replies are queued and requests are counted under these procedure paths, so a queued read can't
// be mistaken for the answer to a save, and a test can prove that nothing was sent to one of the
// two.
const QString kGet = QStringLiteral("/qavi.music.v1.ScheduleService/GetSchedule");
const QString kSet = QStringLiteral("/qavi.music.v1.ScheduleService/SetSchedule");
const QString kDevice = QStringLiteral("dev-1");

// Builds the schedule as the service would send it. The entry count and the device id vary by
// test; the zone and the enabled flag stay fixed so that tests can compare against known values.
v1::Schedule wireSchedule(qint64 version, int entries = 1, const std::string &deviceId = "dev-1")
{
    v1::Schedule schedule;
    schedule.set_device_id(deviceId);
    schedule.set_enabled(true);
    schedule.set_timezone("Asia/Ho_Chi_Minh");
    schedule.set_version(version);
    for (int i = 0; i < entries; ++i) {
        auto *entry = schedule.add_entries();
        // Entry i gets day bit i alone: three entries have masks 1, 2 and 4. They share the same
        // hours but no day, so they never overlap. This holds for up to seven entries, one for
        // each day of the week.
        entry->set_dow_mask(1 << i);
        // Times are minutes since midnight: 480 is 08:00 and 1080 is 18:00.
        entry->set_start_minute(480);
        entry->set_end_minute(1080);
        entry->set_channel_id("c" + std::to_string(i + 1));
        // The name is filled in so that the test of a renamed source schedule starts from an entry
        // that has one.
        entry->set_source_schedule_name("Weekdays");
    }
    return schedule;
}

FakeReply getReply(qint64 version, int entries = 1)
{
    v1::GetScheduleResponse response;
    *response.mutable_schedule() = wireSchedule(version, entries);
    return FakeReply::message(response);
}

FakeReply setReply(qint64 version, int entries)
{
    v1::SetScheduleResponse response;
    *response.mutable_schedule() = wireSchedule(version, entries);
    return FakeReply::message(response);
}

// The default channel c9 differs from the c1, c2 and c3 that the tests load from the service, so
// an added entry is not equal to a loaded one. The source schedule name stays empty.
ScheduleEntry entry(int mask, int start, int end, const QString &channel = QStringLiteral("c9"))
{
    return ScheduleEntry{mask, start, end, channel, {}};
}

// Wires a real editor and repository to the fake service. The order of the members matters: the
// transport needs the service's address, the repository needs the transport, and the editor keeps
// pointers to the repository and the lifecycle. The editor is declared last and therefore
// destroyed first, while what it points to still exists.
struct Fixture {
    InstalledLogger log;
    FakeConnectService service;
    FakeApiTransport transport{service.baseUrl()};
    ScheduleRepository repository{transport};
    AppLifecycle lifecycle;
    // Starts out as the device being edited, so a successful save counts as a change to the own
    // schedule. The editor gets a callback that reads this field when it is called, so a test may
    // change it after the fixture is built.
    std::optional<QString> paired = kDevice;
    int ownRefreshes = 0;
    std::unique_ptr<ScheduleEditor> editor;

    explicit Fixture(const QString &deviceId = kDevice)
    {
        ScheduleEditor::Dependencies deps;
        deps.repository = &repository;
        deps.lifecycle = &lifecycle;
        // Both callbacks capture this, so a Fixture has to stay at the address where it was
        // constructed.
        deps.pairedDeviceId = [this] { return paired; };
        deps.refreshOwnSchedule = [this] { ++ownRefreshes; };
        editor = std::make_unique<ScheduleEditor>(deviceId, deps,
                                                  log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
    }
    // Dereferences without a check. Use it only once a build or a refresh has produced data; after
    // a failed first load there is nothing to refer to.
    const ScheduleEditorData &data() const { return *editor->data(); }
    // Queues the reply before building, because build() sends its request as soon as it runs.
    // Tests that count reads must add this one: after built(), one GetSchedule request is already
    // recorded.
    void built(qint64 version = 5, int entries = 1)
    {
        service.enqueue(kGet, getReply(version, entries));
        await(editor->build());
    }
};

} // namespace

// Each test makes its own Fixture, queues the replies it expects to be asked for, drives the
// editor and then checks three things: the outcome returned, the editor's data, and the requests
// that reached the service. An edited draft is held next to the server's copy, and dirty() follows
// from comparing the two.
class TestScheduleEditor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void loadsTheServerCopyAsDraft()
    {
        Fixture f;
        f.built(5);
        QCOMPARE(f.data().serverVersion, qint64(5));
        QCOMPARE(f.data().timezone, QStringLiteral("Asia/Ho_Chi_Minh"));
        // The draft starts as a copy of the server's entries; this equality is what makes a fresh
        // editor clean.
        QCOMPARE(f.data().entries, f.data().serverEntries);
        QVERIFY(!f.data().dirty());
        QVERIFY(!f.data().isReadOnly);
    }

    // A refusal with permissionDenied is not a load failure. It gives data in a read-only form, on
    // which edits have no effect and for which save() answers from the editor itself without
    // asking the service.
    void aDeniedDeviceOpensReadOnly()
    {
        Fixture f;
        f.service.enqueue(kGet, FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("not yours")));
        await(f.editor->build());
        QCOMPARE(f.data(), ScheduleEditorData::readOnly(kDevice));
        f.editor->addEntry(entry(1, 0, 60));
        f.editor->setEnabled(true);
        // Compares the whole value again after two edits, so a change to any compared field would
        // show, not just a new entry or a flipped switch.
        QCOMPARE(f.data(), ScheduleEditorData::readOnly(kDevice));
        QVERIFY(!f.data().dirty());
        QCOMPARE(await(f.editor->save()), std::optional(ScheduleSaveErrorKind::permissionDenied));
        QCOMPARE(f.service.requestsTo(kSet).size(), std::size_t(0));
    }

    // Any other load error leaves the editor in its failure state with no data. A save then has
    // nothing to send and answers unavailable, while refreshIfClean() still loads, since there is
    // no draft it could overwrite.
    void otherLoadFailuresBecomeTheFailureState()
    {
        Fixture f;
        f.service.enqueue(kGet, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        await(f.editor->build());
        QVERIFY(f.editor->state().hasError());
        QCOMPARE(await(f.editor->save()), std::optional(ScheduleSaveErrorKind::unavailable));
        // A return to the foreground loads again.
        f.service.enqueue(kGet, getReply(6));
        QCOMPARE(await(f.editor->refreshIfClean()), ScheduleRefreshOutcome::refreshed);
        QCOMPARE(f.data().serverVersion, qint64(6));
    }

    void validationFailsBeforeAnyCall_data()
    {
        QTest::addColumn<QList<ScheduleEntry>>("entries");
        QTest::addColumn<ScheduleSaveErrorKind>("kind");
        // One more than the 64 allowed. Each entry lasts ten minutes and starts twenty after the
        // one before, so the last runs from 1280 to 1290, still within the day. Nothing is too
        // short or overlapping, which leaves the count as the one rule broken.
        QList<ScheduleEntry> sixtyFive;
        for (int i = 0; i < 65; ++i)
            sixtyFive << entry(1, i * 20, i * 20 + 10);
        QTest::newRow("65 entries") << sixtyFive << ScheduleSaveErrorKind::tooManyEntries;
        QTest::newRow("4 minutes") << QList<ScheduleEntry>{entry(1, 0, 4)} << ScheduleSaveErrorKind::invalidEntry;
        QTest::newRow("mask 0") << QList<ScheduleEntry>{entry(0, 0, 60)} << ScheduleSaveErrorKind::invalidEntry;
        // Both entries are on the same day and share the minutes from 30 to 60. Each would be
        // valid alone, so the overlap has a kind of its own.
        QTest::newRow("overlap") << QList<ScheduleEntry>{entry(1, 0, 60), entry(1, 30, 90)}
                                 << ScheduleSaveErrorKind::overlap;
    }
    void validationFailsBeforeAnyCall()
    {
        QFETCH(QList<ScheduleEntry>, entries);
        QFETCH(ScheduleSaveErrorKind, kind);
        Fixture f;
        // Starts from an empty schedule so that the draft holds exactly the row's entries. A
        // loaded entry from 480 to 1080 on day bit 0 would overlap some of the 65 and change the
        // result.
        f.built(5, 0);
        for (const auto &e : entries)
            f.editor->addEntry(e);
        QCOMPARE(f.editor->validateDraft(), std::optional(kind));
        QCOMPARE(await(f.editor->save()), std::optional(kind));
        // The refusal must leave the editor usable: no save is marked as running, the invalid
        // draft is still there to be corrected, and no request was sent.
        QVERIFY(!f.data().saving);
        QCOMPARE(f.data().entries, entries);
        QCOMPARE(f.service.requestsTo(kSet).size(), std::size_t(0));
    }

    void aSaveSendsTheDraftWithTheServerVersionAndRefreshesTheOwnSchedule()
    {
        Fixture f;
        f.built(5);
        // The new entry lies inside the hours of the loaded one, but on day bit 1 instead of bit
        // 0, so validation lets it through.
        f.editor->addEntry(entry(2, 600, 660, QStringLiteral("c2")));
        QVERIFY(f.data().dirty());
        // The second entry of this reply runs from 480 to 1080, while 600 to 660 was sent. The
        // editor being clean afterwards therefore means that draft and server copy were brought
        // into line by the save, not that they happened to match.
        f.service.enqueue(kSet, setReply(6, 2));
        QCOMPARE(await(f.editor->save()), std::nullopt);
        QCOMPARE(f.data().serverVersion, qint64(6));
        QVERIFY(!f.data().dirty());
        QVERIFY(!f.data().saving);
        QCOMPARE(f.ownRefreshes, 1);
        v1::SetScheduleRequest sent;
        QVERIFY(sent.ParseFromString(f.service.requestsTo(kSet).at(0).message().toStdString()));
        // The request carries the version the draft was based on, 5, and not the next one. The
        // service compares it with what it has stored, which is how an edit from elsewhere is
        // noticed.
        QCOMPARE(sent.expected_version(), 5);
        QCOMPARE(sent.entries_size(), 2);
    }

    void savingAnotherDevicesScheduleLeavesTheOwnScheduleAlone()
    {
        Fixture f;
        // The edited device is still dev-1 but the paired one is now another, so a successful save
        // gives no reason to refresh the own schedule.
        f.paired = QStringLiteral("dev-other");
        f.built(5);
        f.editor->setEnabled(false);
        f.service.enqueue(kSet, setReply(6, 1));
        QCOMPARE(await(f.editor->save()), std::nullopt);
        QCOMPARE(f.ownRefreshes, 0);
    }

    void aConflictKeepsTheDraft()
    {
        Fixture f;
        f.built(5);
        f.editor->addEntry(entry(2, 600, 660));
        // Copied before the save, so the comparison below is with the draft as it was and not with
        // whatever the editor holds later.
        const auto draft = f.data().entries;
        f.service.enqueue(kSet, FakeReply::error(ConnectCode::failedPrecondition, QStringLiteral("version")));
        QCOMPARE(await(f.editor->save()), std::optional(ScheduleSaveErrorKind::versionConflict));
        QCOMPARE(f.data().entries, draft);
        QVERIFY(f.data().dirty());
        QVERIFY(!f.data().saving);
        // The own schedule is refreshed after a successful save only; a conflict has stored
        // nothing.
        QCOMPARE(f.ownRefreshes, 0);
    }

    void serviceFailuresMapToKinds_data()
    {
        // The code travels as an int so that 0 can stand for a reply without any Connect code.
        // That row is answered with a plain HTTP 502, as a proxy would, and must end as
        // unavailable too.
        QTest::addColumn<int>("code");
        QTest::addColumn<ScheduleSaveErrorKind>("kind");
        QTest::newRow("invalid argument") << int(ConnectCode::invalidArgument)
                                          << ScheduleSaveErrorKind::serverInvalidArgument;
        QTest::newRow("permission denied") << int(ConnectCode::permissionDenied)
                                           << ScheduleSaveErrorKind::permissionDenied;
        QTest::newRow("unavailable") << int(ConnectCode::unavailable) << ScheduleSaveErrorKind::unavailable;
        QTest::newRow("deadline exceeded") << int(ConnectCode::deadlineExceeded) << ScheduleSaveErrorKind::unavailable;
        QTest::newRow("no connect code") << 0 << ScheduleSaveErrorKind::unavailable;
    }
    void serviceFailuresMapToKinds()
    {
        QFETCH(int, code);
        QFETCH(ScheduleSaveErrorKind, kind);
        Fixture f;
        f.built(5);
        f.editor->setEnabled(false);
        f.service.enqueue(kSet, code ? FakeReply::error(ConnectCode(code), QStringLiteral("no"))
                                     : FakeReply::http(502, "bad gateway"));
        QCOMPARE(await(f.editor->save()), std::optional(kind));
        QVERIFY(!f.data().saving);
        QVERIFY(!f.data().enabled); // the draft stays
    }

    // The repository throws when an answer names a device other than the one asked about. The
    // editor turns that exception into the unavailable kind, so callers of save() get a value here
    // as well.
    void anAnswerForAnotherDeviceIsUnavailable()
    {
        Fixture f;
        f.built(5);
        f.editor->setEnabled(false);
        v1::SetScheduleResponse response;
        *response.mutable_schedule() = wireSchedule(6, 1, "dev-2");
        f.service.enqueue(kSet, FakeReply::message(response));
        QCOMPARE(await(f.editor->save()), std::optional(ScheduleSaveErrorKind::unavailable));
    }

    void editsMadeDuringASaveSurviveIt()
    {
        Fixture f;
        f.built(5);
        f.editor->setEnabled(false);
        // The delay holds the save open long enough for an edit to be made while it is running.
        f.service.enqueue(kSet, FakeReply::error(ConnectCode::failedPrecondition, QStringLiteral("v")).withDelay(200));
        // Two levels are needed: the outer one is empty until save() has returned, and the inner
        // one is empty when the save succeeded.
        std::optional<std::optional<ScheduleSaveErrorKind>> outcome;
        // The lambda has a name because a coroutine reads its captures through the lambda object.
        // A temporary would be gone by the time the coroutine resumes after the delayed reply.
        auto saving = [&]() -> Task<> { outcome = co_await f.editor->save(); };
        spawn(saving(), QStringLiteral("test"));
        // No event loop has run since spawn(), so this also shows that the coroutine starts at
        // once and marks the save as running before it first waits.
        QVERIFY(f.data().saving);
        f.editor->addEntry(entry(4, 0, 60));
        // The edit must not clear the saving mark, or the screen would offer a second save while
        // the first is still on its way.
        QVERIFY(f.data().saving);
        QVERIFY(QTest::qWaitFor([&] { return outcome.has_value(); }, 5000));
        QCOMPARE(*outcome, std::optional(ScheduleSaveErrorKind::versionConflict));
        QVERIFY(!f.data().saving);
        // The loaded entry plus the one added during the save. The failed save must not put back
        // the draft as it was when the request was sent.
        QCOMPARE(f.data().entries.size(), 2);
        QVERIFY(!f.data().enabled);
    }

    void returningToTheForeground()
    {
        Fixture f;
        f.built(5);
        // Clean: takes the server's copy.
        f.service.enqueue(kGet, getReply(7, 2));
        // The signal returns nothing that could be awaited, so the test waits until the new
        // version appears.
        Q_EMIT f.lifecycle.resumed();
        QVERIFY(QTest::qWaitFor([&] { return f.data().serverVersion == 7; }, 5000));
        QCOMPARE(f.data().entries.size(), 2);
        // Dirty: keeps the edits and asks nothing.
        f.editor->removeEntryAt(1);
        const auto asked = f.service.requestsTo(kGet).size();
        // A dirty draft is recognised before any request is made, which is why the count of reads
        // stays the same.
        QCOMPARE(await(f.editor->refreshIfClean()), ScheduleRefreshOutcome::dirtyDraft);
        QCOMPARE(f.service.requestsTo(kGet).size(), asked);
        QCOMPARE(f.data().entries.size(), 1);
        // An older copy than the one held does not replace it.
        f.editor->addEntry(f.data().serverEntries.at(1));
        // Adding the removed entry back at the end restores the server's list exactly. The editor
        // is clean again because dirty() compares contents and does not remember that edits were
        // made.
        QVERIFY(!f.data().dirty());
        f.service.enqueue(kGet, getReply(6, 1));
        // The outcome is refreshed because the load worked, although version 6 is not taken over
        // the held version 7. The outcome tells about the request, not about a change in the data.
        QCOMPARE(await(f.editor->refreshIfClean()), ScheduleRefreshOutcome::refreshed);
        QCOMPARE(f.data().serverVersion, qint64(7));
        // A failed load answers failed and keeps the state.
        f.service.enqueue(kGet, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        QCOMPARE(await(f.editor->refreshIfClean()), ScheduleRefreshOutcome::failed);
        QCOMPARE(f.data().serverVersion, qint64(7));
    }

    // A refresh that started on a clean draft and answers after staff began editing gives way to
    // the edits: the draft and the version it is based on stay.
    void aRefreshLandingAfterEditingBeganKeepsTheDraft()
    {
        Fixture f;
        f.built(5);
        // Version 7 with three entries differs from the expected result in both version and count,
        // so taking it by mistake could not go unseen.
        f.service.enqueue(kGet, getReply(7, 3).withDelay(200));
        std::optional<ScheduleRefreshOutcome> outcome;
        auto refreshing = [&]() -> Task<> { outcome = co_await f.editor->refreshIfClean(); };
        spawn(refreshing(), QStringLiteral("test"));
        // The refresh is still waiting for its delayed reply here, so the edit below falls between
        // the request and the answer.
        QVERIFY(!outcome);
        f.editor->addEntry(entry(4, 0, 60));
        QVERIFY(f.data().dirty());
        QVERIFY(QTest::qWaitFor([&] { return outcome.has_value(); }, 5000));
        QCOMPARE(*outcome, ScheduleRefreshOutcome::dirtyDraft);
        // One read from built() and one from the refresh. The second proves that the draft was
        // clean when the refresh began, so the dirtyDraft outcome comes from a second check after
        // the answer arrived.
        QCOMPARE(f.service.requestsTo(kGet).size(), std::size_t(2));
        QCOMPARE(f.data().serverVersion, qint64(5));
        QCOMPARE(f.data().entries.size(), 2);
        QCOMPARE(f.data().entries.at(1), entry(4, 0, 60));
        QVERIFY(f.data().dirty());
    }

    // Walks one editor through the three cases in order: a copy with the same version is ignored,
    // a newer copy meets a dirty draft and only raises a flag, and the same newer copy replaces
    // the draft once it is clean.
    void serverCopiesFromTheOwnSchedule()
    {
        Fixture f;
        f.built(5);
        // Has the held version 5 but other entries, so that ignoring it can be told apart from
        // taking it.
        DeviceSchedule same{true, 5, QStringLiteral("Asia/Ho_Chi_Minh"), {entry(1, 0, 60)}};
        f.editor->syncFromServerCopy(same);
        QCOMPARE(f.data().serverVersion, qint64(5)); // same version: ignored
        QVERIFY(f.data().entries != same.entries);

        f.editor->setEnabled(false);
        DeviceSchedule newer{true, 8, QStringLiteral("Asia/Ho_Chi_Minh"), {entry(1, 0, 60)}};
        f.editor->syncFromServerCopy(newer);
        QVERIFY(f.data().serverHasNewerVersion); // dirty: the draft stays
        QCOMPARE(f.data().serverVersion, qint64(5));
        QVERIFY(!f.data().enabled);

        // Switching back to the server's value undoes the only edit, which makes the draft clean
        // without a reload.
        f.editor->setEnabled(true);
        QVERIFY(!f.data().dirty());
        f.editor->syncFromServerCopy(newer);
        // Comparing the whole value also covers the flag for a newer version, which must not
        // outlast the adoption of that version.
        QCOMPARE(f.data(), ScheduleEditorData::forSchedule(kDevice, newer));
    }

    // Equality of entries leaves out the source schedule name, so replacing an entry with one that
    // differs in that name alone is no edit.
    void aRenamedSourceScheduleIsNotAnEdit()
    {
        Fixture f;
        f.built(5);
        auto renamed = f.data().entries.at(0);
        renamed.sourceScheduleName = QStringLiteral("Another name");
        f.editor->updateEntryAt(0, renamed);
        QVERIFY(!f.data().dirty());
        f.editor->updateEntryAt(3, renamed); // out of range: ignored
        f.editor->removeEntryAt(-1);
        QCOMPARE(f.data().entries.size(), 1);
    }
};

// The .moc file has to be included below because the class with Q_OBJECT is declared in a source
// file and not in a header.
QAVI_TEST_GUILESS_MAIN(TestScheduleEditor)
#include "tst_schedule_editor.moc"
