// The schedule screens as venue staff use them: the own schedule screen and its editor body over
// the real editor against the fake service, the slot cards, the entry form sheet and its library
// picker, and the add-to-schedule flow. Screenshots of each screen in both languages go to the
// test artifacts.

#include "features/schedule/data/repository_channel_library.h"
#include "features/schedule/presentation/actions/add_channel_to_schedule_action.h"
#include "features/schedule/presentation/schedule_entry_card.h"
#include "features/schedule/presentation/schedule_style.h"
#include "features/schedule/presentation/schedule_texts.h"
#include "schedule_screens_world.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimeZone>
#include <QToolButton>

#include <ctime>

using namespace qavi;
using namespace qavi::test;

// The tests pass both types through QVariant: the language as a column of the data tables, the
// entry as the argument of the form's submitted signal.
Q_DECLARE_METATYPE(qavi::AppLanguage)
Q_DECLARE_METATYPE(qavi::ScheduleEntry)

namespace {

// Slots of 15 minutes that start every 20, so they never touch. With 64 of them the last runs from
// 1260 to 1275, which is 21:15, and leaves the late evening free. More than 72 would run past
// midnight.
std::vector<WireEntry> mondaySlots(int count)
{
    std::vector<WireEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back({1, i * 20, i * 20 + 15, "ch-" + std::to_string(i), ""});
    return entries;
}

// Fills the open form and submits it.
void submitForm(ScheduleWorld &w, int dayMask, QTime start, QTime end, const QString &channelId = {},
                const QString &channelName = {})
{
    // The form is opened by a coroutine that the caller has spawned, so it may need some turns of
    // the event loop to appear.
    QTRY_VERIFY(w.form());
    ScheduleEntryForm *form = w.form();
    // A click toggles a day. The mask is therefore what ends up chosen only if the form had no
    // days set before; on an edited slot these clicks would switch its days off.
    for (int day = 0; day < 7; ++day) {
        if ((dayMask >> day) & 1)
            QTest::mouseClick(form->dayButton(day), Qt::LeftButton);
    }
    form->setStart(start);
    form->setEnd(end);
    // Without a channel id the form keeps the channel it already has.
    if (!channelId.isEmpty())
        form->setChannel(channelId, channelName);
    QVERIFY(form->submitButton()->isEnabled());
    QTest::mouseClick(form->submitButton(), Qt::LeftButton);
    // Lets the flow that waits for the form continue before the caller looks at the result.
    QCoreApplication::processEvents();
}

// Drags from near the right edge of the card in four equal steps and lets go at the end point. A
// distance of 140 moves the pointer by 35, 70, 105 and 140 pixels, so the card sees a drag and not
// one jump.
void swipeLeft(QWidget *card, int distance)
{
    const QPoint from(card->width() - 10, card->height() / 2);
    QTest::mousePress(card, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 4; ++step) {
        // The moves are built by hand so that they say which button is held: none caused the move,
        // but the left one is down. The card can tell a drag from a hovering pointer by that.
        QMouseEvent move(QEvent::MouseMove, QPointF(from.x() - distance * step / 4, from.y()),
                         card->mapToGlobal(QPointF(from.x() - distance * step / 4, from.y())), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(card, &move);
    }
    QTest::mouseRelease(card, Qt::LeftButton, {}, QPoint(from.x() - distance, from.y()));
}

} // namespace

// Each test builds a ScheduleWorld, queues the replies of the fake service, opens the screen and
// then works the real widgets. Flows that wait for a sheet or dialog are spawned, so that the test
// can go on to operate it; flows that end by themselves are awaited. Texts are compared literally,
// so a changed translation shows up here.
class TestScheduleScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::loadBundledFonts();
        qRegisterMetaType<qavi::ScheduleEntry>();
        // The tests expect a computer on UTC. The zone line compares the schedule's offset with
        // the local one, so its result would otherwise depend on the machine. tzset() makes the C
        // library read the changed variable.
        qputenv("TZ", "UTC");
        tzset();
    }

    void withoutPairedDeviceOnlyProgressShows()
    {
        ScheduleWorld w;
        w.paired.set(std::nullopt);
        w.open();
        // No device id and an empty one, set further down, both count as not paired: progress
        // shows, no section is built and nothing is asked of the service.
        QVERIFY(w.screen->showsProgressOnly());
        QVERIFY(!w.screen->section());
        QCOMPARE(w.service.requestsTo(kGetSchedule).size(), std::size_t(0));
        w.paired.set(QString());
        QVERIFY(w.screen->showsProgressOnly());
        // Pairing shows the schedule.
        w.service.enqueue(kGetSchedule, getReply(5, venueWeek()));
        // The reply is queued before this line because setting the device id is what builds the
        // section and starts the load.
        w.paired.set(kDevice);
        w.settle();
        QVERIFY(!w.screen->showsProgressOnly());
        QCOMPARE(w.screen->section()->shown(), ScheduleSection::Shown::editor);
    }

    void aReadOnlyScheduleShowsOnlyTheNotice_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("en") << AppLanguage::en;
        QTest::newRow("vi") << AppLanguage::vi;
    }
    void aReadOnlyScheduleShowsOnlyTheNotice()
    {
        QFETCH(AppLanguage, language);
        ScheduleWorld w(language);
        // The same refusal that makes the editor read-only. It must lead to the notice and not to
        // the message for a failed load.
        w.service.enqueue(kGetSchedule, FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("not yours")));
        w.open();
        w.settle();
        ScheduleSection *section = w.screen->section();
        QCOMPARE(section->shown(), ScheduleSection::Shown::readOnly);
        QVERIFY(section->readOnlyNotice()->isVisible());
        QCOMPARE(section->readOnlyNotice()->message(),
                 language == AppLanguage::en
                     ? QStringLiteral("You don't have permission to manage this device's schedule right now.")
                     : QStringLiteral("Bạn không có quyền quản lý lịch phát của thiết bị này ngay bây giờ."));
        // No switch, slots or buttons.
        QVERIFY(!section->body());
        QVERIFY(w.window->findChildren<QCheckBox *>().isEmpty());
        saveShot(*w.window, QStringLiteral("schedule-read-only-") + languageCode(language));
    }

    void aFailedLoadShowsTheMutedMessage()
    {
        ScheduleWorld w;
        w.service.enqueue(kGetSchedule, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        w.open();
        w.settle();
        // An error other than permissionDenied gives the failed state, which is separate from the
        // read-only one.
        QCOMPARE(w.screen->section()->shown(), ScheduleSection::Shown::failed);
    }

    void theScheduleScreenShowsTheWeek_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QStringList>("days");
        QTest::addColumn<QString>("overnight");
        QTest::newRow("en") << AppLanguage::en
                            << QStringList{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}
                            << QStringLiteral("Overnight — ends the next day");
        QTest::newRow("vi") << AppLanguage::vi << QStringList{"T2", "T3", "T4", "T5", "T6", "T7", "CN"}
                            << QStringLiteral("Qua đêm — kết thúc ngày hôm sau");
    }
    void theScheduleScreenShowsTheWeek()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QStringList, days);
        QFETCH(QString, overnight);
        ScheduleWorld w(language);
        // Channel names come from two sources. These three are found in the library's playlists,
        // while the night channel is left out here and gets its name from the lookup prepared
        // below.
        w.library.playlists.set(ScheduleChannelLibrary::Playlists::data(
            {playlist("ch-morning", "Morning Café Jazz"), playlist("ch-lunch", "Lunch Bossa Nova"),
             playlist("ch-weekend", "Weekend Acoustic Brunch")}));
        w.channelNames.insert(QStringLiteral("ch-night"), QStringLiteral("Late Night Lounge"));
        w.openWith(venueWeek(), 5, true, "Asia/Ho_Chi_Minh");
        ScheduleEditorBody *body = w.body();
        QVERIFY(body);
        QCOMPARE(body->cards().size(), 4);
        QVERIFY(body->enabledSwitch()->isChecked());
        // A freshly loaded schedule is clean, so there is nothing to save yet.
        QVERIFY(!body->saveButton()->isEnabled());
        QVERIFY(!body->banner()->isVisible());
        // The computer runs on UTC, the schedule in Vietnam: its times are the zone's.
        QVERIFY(body->zoneLabel()->isVisible());
        QVERIFY(body->zoneLabel()->text().contains(u"Asia/Ho_Chi_Minh"));

        ScheduleEntryCard *night = body->cards().at(3);
        // The slot ends at 02:00, earlier on the clock than it starts, and that is what marks it
        // as overnight. The moon and the line below the times must appear together.
        QCOMPARE(night->timesLabel()->text(), QStringLiteral("22:00–02:00"));
        QVERIFY(night->moonIcon()->isVisible());
        QVERIFY(night->overnightLabel()->isVisible());
        QCOMPARE(night->overnightLabel()->text(), overnight);
        QStringList chips;
        for (QLabel *chip : night->dayChips())
            chips << chip->text();
        // The night slot plays on every day, so its chips also show the order of the week and the
        // short day names in each language.
        QCOMPARE(chips, days);
        QCOMPARE(night->channel().name, QStringLiteral("Late Night Lounge"));

        ScheduleEntryCard *morning = body->cards().at(0);
        QCOMPARE(morning->timesLabel()->text(), QStringLiteral("07:00–11:00"));
        QVERIFY(!morning->moonIcon()->isVisible());
        QVERIFY(!morning->overnightLabel()->isVisible());
        QCOMPARE(morning->dayChips().size(), 5);
        QCOMPARE(morning->channel().name, QStringLiteral("Morning Café Jazz"));
        // The line for the source schedule belongs to slots that carry such a name. The first card
        // has one and the second has not, so both sides are covered.
        QVERIFY(morning->sourceLabel()->isVisible());
        QVERIFY(!body->cards().at(1)->sourceLabel()->isVisible());
        saveShot(*w.window, QStringLiteral("schedule-screen-") + languageCode(language));
    }

    void anEmptyScheduleInvitesTheFirstSlot()
    {
        ScheduleWorld w;
        w.openWith({}, 1, false, "UTC");
        QVERIFY(w.body()->emptyLabel()->isVisible());
        QCOMPARE(w.body()->emptyLabel()->text(), QStringLiteral("No slots yet — add one to start scheduling."));
        // The schedule is on UTC like the computer, so there is no difference to point out.
        QVERIFY(!w.body()->zoneLabel()->isVisible());
        QVERIFY(!w.body()->enabledSwitch()->isChecked());
        QTest::mouseClick(w.body()->enabledSwitch(), Qt::LeftButton);
        QVERIFY(w.data().enabled);
        // The switch is part of the draft: turning it on makes an otherwise empty schedule dirty
        // and allows it to be saved.
        QVERIFY(w.body()->saveButton()->isEnabled());
        saveShot(*w.window, QStringLiteral("schedule-empty-en"));
    }

    void zoneLineFollowsTheOffsets_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<bool>("differs");
        // A missing or unknown zone gives no offset to compare, so no line is shown rather than a
        // wrong one.
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("unknown") << QStringLiteral("Mars/Olympus_Mons") << false;
        QTest::newRow("same offset") << QStringLiteral("UTC") << false;
        // The comparison is between offsets and not names: this zone is at UTC+0 like the
        // computer, so the times on the cards already agree with the local clock.
        QTest::newRow("same offset, other name") << QStringLiteral("Africa/Abidjan") << false;
        QTest::newRow("other offset") << QStringLiteral("Asia/Ho_Chi_Minh") << true;
    }
    void zoneLineFollowsTheOffsets()
    {
        QFETCH(QString, zone);
        QFETCH(bool, differs);
        // A fixed moment, because the offset of a zone can change over the year and the answer
        // holds for a given time.
        const QDateTime now(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
        QCOMPARE(zoneTimezoneDiffersFromDevice(zone, now), differs);
    }

    void clockTexts_data()
    {
        QTest::addColumn<int>("minute");
        QTest::addColumn<QString>("text");
        QTest::newRow("midnight") << 0 << QStringLiteral("00:00");
        QTest::newRow("last minute") << 1439 << QStringLiteral("23:59");
        // 485 is 8 * 60 + 5. Both parts need a leading zero, which the row tests.
        QTest::newRow("morning") << 485 << QStringLiteral("08:05");
    }
    void clockTexts()
    {
        QFETCH(int, minute);
        QFETCH(QString, text);
        QCOMPARE(ScheduleTexts::clock(minute), text);
    }

    // The refusal comes from the limit alone. The new slot is on Sunday from 22:00 to 23:00, while
    // the existing 64 are on Monday, so neither its times nor an overlap could be the reason.
    void aSixtyFifthSlotIsRefused()
    {
        ScheduleWorld w;
        w.openWith(mondaySlots(64));
        QCOMPARE(w.body()->cards().size(), 64);
        // addOrEdit() waits until its form is closed. Awaiting it here would block the test before
        // it could fill in the form.
        spawn(w.body()->addOrEdit(), QStringLiteral("test"));
        submitForm(w, 1 << 6, QTime(22, 0), QTime(23, 0), QStringLiteral("ch-x"), QStringLiteral("X"));
        QTRY_COMPARE(w.body()->errorLine(), QStringLiteral("A schedule can have at most 64 slots."));
        QCOMPARE(w.data().entries.size(), 64);
        // A refused slot is not left in the draft, so the schedule is still clean and has nothing
        // to save.
        QVERIFY(!w.data().dirty());
    }

    void anEditThatOverlapsKeepsTheOldValues()
    {
        ScheduleWorld w;
        w.openWith(venueWeek());
        const ScheduleEntry before = w.data().entries.at(1);
        // With an index the form opens on that slot, here the second one, with its values filled
        // in.
        spawn(w.body()->addOrEdit(1), QStringLiteral("test"));
        QTRY_VERIFY(w.form());
        ScheduleEntryForm *form = w.form();
        QVERIFY(form->isEditing());
        QCOMPARE(form->titleLabel()->text(), QStringLiteral("Play schedule"));
        QCOMPARE(form->submitButton()->text(), QStringLiteral("Update"));
        // An edited slot shows its channel id until another channel is picked.
        QCOMPARE(form->channelLabel()->toolTip(), QStringLiteral("ch-lunch"));
        // 10:00 lies inside the morning slot, which lasts until 11:00, so the edited lunch slot
        // now overlaps it on the days they share.
        form->setStart(QTime(10, 0));
        QTest::mouseClick(form->submitButton(), Qt::LeftButton);
        QTRY_COMPARE(w.body()->errorLine(),
                     QStringLiteral("These slots overlap on the same day — adjust the times before saving."));
        QCOMPARE(w.data().entries.at(1), before);
        // A valid edit clears the line and replaces the slot in place.
        spawn(w.body()->addOrEdit(1), QStringLiteral("test"));
        // Waits for a form other than the first, which may still exist for a moment after it was
        // submitted.
        QTRY_VERIFY(w.form() && w.form() != form);
        w.form()->setStart(QTime(11, 30));
        QTest::mouseClick(w.form()->submitButton(), Qt::LeftButton);
        QTRY_VERIFY(w.body()->errorLine().isEmpty());
        // 11:30 is 11 * 60 + 30 = 690. The slot keeps its index and the number of slots stays at
        // four, so it was replaced and not added again.
        QCOMPARE(w.data().entries.at(1).startMinute, 690);
        QCOMPARE(w.data().entries.size(), 4);
        QVERIFY(w.body()->saveButton()->isEnabled());
    }

    // A newer copy from the service replaces the clean draft while the form is open: the edit
    // lands on the slot that was opened wherever it now is, and nowhere when that slot is gone.
    void anEditFollowsItsSlotIntoANewerCopy_data()
    {
        QTest::addColumn<QList<ScheduleEntry>>("newer");
        QTest::addColumn<QList<ScheduleEntry>>("expected");
        // The screen opens with a and b, and b at index 1 is the one being edited. In the first
        // row b has moved to index 2, where the edit must land; in the second it no longer exists.
        // Writing to the remembered index 1 would change a in both rows.
        const ScheduleEntry a{1, 60, 120, QStringLiteral("ch-a"), {}};
        const ScheduleEntry b{1, 600, 660, QStringLiteral("ch-b"), {}};
        const ScheduleEntry c{2, 60, 120, QStringLiteral("ch-c"), {}};
        const ScheduleEntry edited{1, 600, 690, QStringLiteral("ch-b"), {}};
        QTest::newRow("moved") << QList<ScheduleEntry>{c, a, b} << QList<ScheduleEntry>{c, a, edited};
        QTest::newRow("gone") << QList<ScheduleEntry>{c, a} << QList<ScheduleEntry>{c, a};
    }
    void anEditFollowsItsSlotIntoANewerCopy()
    {
        QFETCH(QList<ScheduleEntry>, newer);
        QFETCH(QList<ScheduleEntry>, expected);
        ScheduleWorld w;
        w.openWith({{1, 60, 120, "ch-a", ""}, {1, 600, 660, "ch-b", ""}});
        spawn(w.body()->addOrEdit(1), QStringLiteral("test"));
        QTRY_VERIFY(w.form());
        DeviceSchedule copy;
        copy.enabled = true;
        copy.version = 6;
        copy.timezone = QStringLiteral("UTC");
        copy.entries = newer;
        // The draft is clean while the form is open, since nothing has been submitted, so the
        // newer copy replaces it under the open form.
        w.editor().syncFromServerCopy(copy);
        QCOMPARE(w.data().entries, newer);
        // Changes b from 600 to 660 into 600 to 690, the value called edited in the table.
        w.form()->setEnd(QTime(11, 30));
        QTest::mouseClick(w.form()->submitButton(), Qt::LeftButton);
        QTRY_VERIFY(!w.form());
        QCOMPARE(w.data().entries, expected);
        // An edit whose slot has gone is dropped without an error line, and the newer copy stays
        // as it came.
        QVERIFY(w.body()->errorLine().isEmpty());
    }

    void savingDisablesSaveAndReportsTheOutcome()
    {
        ScheduleWorld w;
        w.openWith(venueWeek());
        QVERIFY(!w.body()->saveButton()->isEnabled());
        w.editor().removeEntryAt(0);
        QVERIFY(w.body()->saveButton()->isEnabled());
        // The reply repeats the schedule without its first slot, which is what the draft holds
        // after the removal.
        auto remaining = venueWeek();
        remaining.erase(remaining.begin());
        w.service.enqueue(kSetSchedule, setReply(6, remaining));
        QTest::mouseClick(w.body()->saveButton(), Qt::LeftButton);
        // While the save runs.
        QVERIFY(w.data().saving);
        QVERIFY(!w.body()->saveButton()->isEnabled());
        QVERIFY(w.body()->savingIndicator()->isVisible());
        QTRY_VERIFY(!w.data().saving);
        // Disabled again, now for another reason: the draft equals what was stored, so there is
        // nothing to save.
        QVERIFY(!w.body()->saveButton()->isEnabled());
        QTRY_VERIFY(w.message());
        QCOMPARE(w.message()->text(), QStringLiteral("Schedule saved"));
        // A success needs no answer from the user, so the message goes away by itself.
        QVERIFY(!w.message()->staysUntilDismissed());
    }

    void aServerRefusalShowsItsLine()
    {
        ScheduleWorld w(AppLanguage::vi);
        w.openWith(venueWeek());
        w.editor().setEnabled(false);
        w.service.enqueue(kSetSchedule, FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("no")));
        await(w.body()->save());
        // The line is the app's own text in the chosen language; the text sent by the service is
        // not shown.
        QCOMPARE(w.body()->errorLine(), QStringLiteral("Bạn không có quyền quản lý lịch phát của thiết bị này ngay bây giờ."));
        QVERIFY(w.data().dirty());
    }

    void aVersionConflictOffersOnlyReload_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<bool>("reload");
        QTest::newRow("en, reload") << AppLanguage::en << true;
        QTest::newRow("vi, dismissed") << AppLanguage::vi << false;
    }
    void aVersionConflictOffersOnlyReload()
    {
        QFETCH(AppLanguage, language);
        QFETCH(bool, reload);
        ScheduleWorld w(language);
        w.openWith(venueWeek());
        w.editor().removeEntryAt(3);
        const auto draft = w.data().entries;
        w.service.enqueue(kSetSchedule, FakeReply::error(ConnectCode::failedPrecondition, QStringLiteral("version")));
        // save() waits for the answer to the conflict dialog, so it is spawned and the test goes
        // on to press the button.
        spawn(w.body()->save(), QStringLiteral("test"));
        QTRY_VERIFY(w.dialogButton(QStringLiteral("DialogConfirm")));
        // The dialog has one button. There is no choice to overwrite the other edit; it can be
        // closed without reloading, which the second row covers.
        QVERIFY(!w.dialogButton(QStringLiteral("DialogCancel")));
        QCOMPARE(w.overlay()->findChild<QLabel *>(QStringLiteral("DialogText"))->text(),
                 language == AppLanguage::en
                     ? QStringLiteral("This schedule was edited from another device. Reload it before saving your changes.")
                     : QStringLiteral("Lịch đã được sửa từ máy khác. Hãy tải lại trước khi lưu thay đổi của bạn."));
        // A conflict is reported by the dialog alone and not a second time in the line under the
        // slots.
        QVERIFY(w.body()->errorLine().isEmpty());
        saveShot(*w.window, QStringLiteral("schedule-conflict-") + languageCode(language));
        if (reload) {
            w.service.enqueue(kGetSchedule, getReply(9, venueWeek()));
            QTest::mouseClick(w.dialogButton(QStringLiteral("DialogConfirm")), Qt::LeftButton);
            // The first read is from opening the screen, the second from the reload. The reload
            // takes the service's copy although the draft is dirty, since the user has just agreed
            // to it.
            QTRY_COMPARE(w.service.requestsTo(kGetSchedule).size(), std::size_t(2));
            w.settle();
            QTRY_COMPARE(w.data().serverVersion, qint64(9));
            QVERIFY(!w.data().dirty());
        } else {
            // Closing the dialog without its button leaves the draft as it was and sends no read.
            // The user can then still look at the changes or copy them down.
            w.overlay()->dismiss();
            flushDeletes();
            QCOMPARE(w.data().entries, draft);
            QVERIFY(w.data().dirty());
            QCOMPARE(w.service.requestsTo(kGetSchedule).size(), std::size_t(1));
        }
    }

    void refreshingWithUnsavedChangesAsksBeforeDiscarding()
    {
        ScheduleWorld w;
        w.openWith(venueWeek());
        w.editor().removeEntryAt(0);
        const auto draft = w.data().entries;
        // The refresh ends while its message is still open. Whether to discard the draft is
        // decided later, by the button in the message.
        await(w.screen->refresh());
        ActionSnackBar *message = w.message();
        QVERIFY(message);
        QCOMPARE(message->text(), QStringLiteral("You have unsaved changes — reloading will discard them."));
        // Unsaved work depends on the answer, so this message must not time out.
        QVERIFY(message->staysUntilDismissed());
        QCOMPARE(message->actionButton()->text(), QStringLiteral("Reload"));
        saveShot(*w.window, QStringLiteral("schedule-unsaved-refresh-en"));
        // Closing the message keeps the draft.
        QTest::mouseClick(message->closeButton(), Qt::LeftButton);
        // Closed widgets are deleted later by the event loop. Clearing them out here keeps the
        // next lookup from finding the old message.
        flushDeletes();
        QCOMPARE(w.data().entries, draft);
        QCOMPARE(w.service.requestsTo(kGetSchedule).size(), std::size_t(1));
        // Only "Reload" discards it.
        await(w.screen->refresh());
        QVERIFY(w.message());
        w.service.enqueue(kGetSchedule, getReply(5, venueWeek()));
        QTest::mouseClick(w.message()->actionButton(), Qt::LeftButton);
        QTRY_COMPARE(w.service.requestsTo(kGetSchedule).size(), std::size_t(2));
        w.settle();
        QTRY_VERIFY(!w.data().dirty());
        // All four slots are back: the reload has replaced the draft from which one had been
        // removed.
        QCOMPARE(w.data().entries.size(), 4);
    }

    void refreshingACleanScheduleLoadsOrSaysItFailed()
    {
        ScheduleWorld w(AppLanguage::vi);
        w.openWith(venueWeek());
        // With a clean draft a refresh loads without asking. Success is visible in the slots
        // themselves, so no message appears; the failure below does get one, because the old slots
        // stay on the screen and would look up to date.
        w.service.enqueue(kGetSchedule, getReply(7, mondaySlots(2)));
        await(w.screen->refresh());
        QCOMPARE(w.data().serverVersion, qint64(7));
        QVERIFY(!w.message());
        w.service.enqueue(kGetSchedule, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        await(w.screen->refresh());
        QVERIFY(w.message());
        QCOMPARE(w.message()->text(), QStringLiteral("Không tải được lịch phát — kiểm tra kết nối và thử lại."));
        QVERIFY(!w.message()->staysUntilDismissed());
    }

    void deletingAsksFirstFromTheSwipeAndTheMenu()
    {
        ScheduleWorld w;
        w.openWith(venueWeek());
        ScheduleEntryCard *card = w.body()->cards().at(0);
        // A short swipe does nothing.
        swipeLeft(card, 40);
        QCoreApplication::processEvents();
        QVERIFY(!w.overlay());
        swipeLeft(card, 140);
        QTRY_VERIFY(w.dialogButton(QStringLiteral("DialogConfirm")));
        QCOMPARE(w.dialogButton(QStringLiteral("DialogConfirm"))->text(), QStringLiteral("Delete"));
        saveShot(*w.window, QStringLiteral("schedule-delete-confirm-en"));
        QTest::mouseClick(w.dialogButton(QStringLiteral("DialogCancel")), Qt::LeftButton);
        flushDeletes();
        QCOMPARE(w.data().entries.size(), 4);
        // After "Cancel" the card must be back in view, though it had been dragged aside.
        QVERIFY(card->isVisible());
        // The menu's "Delete" asks the same way; "Delete" removes the slot.
        ScheduleCardMenu *menu = w.body()->cards().at(2)->openMenu();
        QTest::mouseClick(menu->deleteButton(), Qt::LeftButton);
        QTRY_VERIFY(w.dialogButton(QStringLiteral("DialogConfirm")));
        QTest::mouseClick(w.dialogButton(QStringLiteral("DialogConfirm")), Qt::LeftButton);
        // The slot is taken out of the draft and nothing is sent yet; the schedule becomes dirty
        // and the removal waits for a save like any other edit.
        QTRY_COMPARE(w.data().entries.size(), 3);
        QCOMPARE(w.body()->cards().size(), 3);
        QVERIFY(w.data().dirty());
    }

    void aSlotWhoseChannelIsGoneCannotBePlayedButCanBeEdited()
    {
        ScheduleWorld w;
        // Prepares two ways of lacking a name: the lunch channel no longer exists, and the morning
        // channel exists but its name is empty.
        w.goneChannels << QStringLiteral("ch-lunch");
        w.channelNames.insert(QStringLiteral("ch-morning"), QString());
        w.openWith(venueWeek());
        ScheduleEntryCard *gone = w.body()->cards().at(1);
        QVERIFY(gone->channel().missing);
        // The id stays part of the text, so that staff can still tell which channel the slot
        // meant.
        QCOMPARE(gone->channel().name, QStringLiteral("ch-lunch · No longer available"));
        ScheduleCardMenu *menu = gone->openMenu();
        QVERIFY(!menu->playNowButton()->isEnabled());
        menu->close();
        // A channel without a name shows its id; a channel still loading too, and both can play.
        QCOMPARE(w.body()->cards().at(0)->channel(), (ScheduleChannelDisplay{QStringLiteral("ch-morning"), false}));
        QCOMPARE(w.body()->cards().at(2)->channel(), (ScheduleChannelDisplay{QStringLiteral("ch-weekend"), false}));
        // A click on the card itself opens the edit form. That must work for a slot whose channel
        // has gone, because picking another channel is the way to repair it.
        QTest::mouseClick(gone, Qt::LeftButton, {}, QPoint(30, 30));
        QTRY_VERIFY(w.form());
        QVERIFY(w.form()->isEditing());
    }

    void playNowGoesThroughTheLocalActionGate()
    {
        ScheduleWorld w;
        w.openWith(venueWeek());
        ScheduleCardMenu *menu = w.body()->cards().at(3)->openMenu();
        QVERIFY(menu->playNowButton()->isEnabled());
        QTest::mouseClick(menu->playNowButton(), Qt::LeftButton);
        // The counter shows that the action passed through the gate once before anything played.
        // Calling the player directly would give the same slot in playedNow but leave this at 0.
        QTRY_COMPARE(w.gatedActions, 1);
        QCOMPARE(w.playedNow.size(), 1);
        QCOMPARE(w.playedNow.first().channelId, QStringLiteral("ch-night"));
    }

    void theUpdatedElsewhereBannerReloads()
    {
        ScheduleWorld w(AppLanguage::vi);
        w.openWith(venueWeek());
        // Makes the draft dirty first. On a clean draft the newer copy would be taken at once and
        // there would be no banner.
        w.editor().removeEntryAt(0);
        DeviceSchedule newer;
        newer.enabled = true;
        newer.version = 8;
        newer.timezone = QStringLiteral("UTC");
        newer.entries = {ScheduleEntry{1, 60, 120, QStringLiteral("ch-a"), {}}};
        w.editor().syncFromServerCopy(newer);
        QVERIFY(w.data().serverHasNewerVersion);
        QVERIFY(w.body()->banner()->isVisible());
        QCOMPARE(w.body()->banner()->reloadButton()->text(), QStringLiteral("Tải lại"));
        saveShot(*w.window, QStringLiteral("schedule-updated-elsewhere-vi"));
        // The reload asks the service again and does not use the copy that raised the banner, so
        // the reply has to be queued.
        w.service.enqueue(kGetSchedule, getReply(8, {{1, 60, 120, "ch-a", ""}}));
        QTest::mouseClick(w.body()->banner()->reloadButton(), Qt::LeftButton);
        w.settle();
        QTRY_VERIFY(!w.data().serverHasNewerVersion);
        QTRY_VERIFY(!w.body()->banner()->isVisible());
        QCOMPARE(w.body()->cards().size(), 1);
    }

    // ---- entry form sheet ----

    void aNewSlotOpensEmptyAndDisabled_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("en") << AppLanguage::en;
        QTest::newRow("vi") << AppLanguage::vi;
    }
    void aNewSlotOpensEmptyAndDisabled()
    {
        QFETCH(AppLanguage, language);
        ScheduleWorld w(language);
        w.openWith(venueWeek());
        QTest::mouseClick(w.body()->addButton(), Qt::LeftButton);
        QTRY_VERIFY(w.form());
        ScheduleEntryForm *form = w.form();
        QCOMPARE(form->dowMask(), 0);
        // A new slot proposes 08:00 to 18:00 but no day and no channel. The two missing choices
        // keep the button disabled.
        QCOMPARE(form->startField()->timeText(), QStringLiteral("08:00"));
        QCOMPARE(form->endField()->timeText(), QStringLiteral("18:00"));
        QVERIFY(form->channelId().isEmpty());
        QCOMPARE(form->channelLabel()->toolTip(),
                 language == AppLanguage::en ? QStringLiteral("Choose a channel") : QStringLiteral("Chọn một kênh"));
        QVERIFY(!form->submitButton()->isEnabled());
        QCOMPARE(form->submitButton()->text(),
                 language == AppLanguage::en ? QStringLiteral("Add slot") : QStringLiteral("Thêm khung giờ"));
        QVERIFY(!form->overnightRow()->isVisible());
        // The picker will read the library afresh.
        QTRY_COMPARE(w.library.invalidations, 1);
        // Composed but not yet submitted, for the picture.
        form->toggleDay(0);
        form->toggleDay(2);
        form->toggleDay(4);
        form->setStart(QTime(22, 0));
        form->setEnd(QTime(2, 0));
        form->setChannel(QStringLiteral("ch-night"), QStringLiteral("Late Night Lounge"));
        saveShot(*w.window, QStringLiteral("schedule-form-") + languageCode(language));
        // Tapping the backdrop closes it with nothing.
        QTest::mouseClick(w.overlay(), Qt::LeftButton, {}, QPoint(10, 10));
        flushDeletes();
        QVERIFY(!w.form());
        QCOMPARE(w.data().entries.size(), 4);
        // The form keeps its values to itself until it is submitted, so closing it leaves even a
        // filled-in slot without effect on the draft.
        QVERIFY(!w.data().dirty());
    }

    void theFormsValidityAndOvernightLine()
    {
        ScheduleWorld w;
        w.open();
        // The form is used without any services, which shows that its rules for validity and
        // overnight slots need nothing from outside.
        ScheduleEntryForm form(ScheduleFormServices{}, ScheduleFormArgs{});
        form.show();
        form.setChannel(QStringLiteral("ch-1"), QString());
        // A channel with an empty name is shown by its id and still counts as chosen.
        QCOMPARE(form.channelLabel()->toolTip(), QStringLiteral("ch-1"));
        QVERIFY(!form.isValid());
        form.toggleDay(3);
        QVERIFY(form.isValid());
        // The second toggle of the same day takes it out again, so the mask is back to 0 and the
        // form is invalid once more.
        form.toggleDay(3);
        QCOMPARE(form.dowMask(), 0);
        QVERIFY(!form.isValid());
        form.toggleDay(6);
        form.setStart(QTime(23, 0));
        form.setEnd(QTime(1, 0));
        // 23:00 to 01:00 ends earlier on the clock than it starts: that is a valid slot lasting
        // into the next day.
        QVERIFY(form.isOvernight());
        QVERIFY(form.overnightRow()->isVisible());
        QVERIFY(form.submitButton()->isEnabled());
        form.setStart(QTime(9, 0));
        form.setEnd(QTime(9, 0));
        // Equal times are neither overnight nor valid. They mean a slot of no length, not one of
        // 24 hours.
        QVERIFY(!form.isOvernight());
        QVERIFY(!form.submitButton()->isEnabled());
    }

    void anEditedSlotLosesItsSourceName()
    {
        ScheduleEntryForm form(ScheduleFormServices{},
                               ScheduleFormArgs{ScheduleEntry{5, 600, 700, QStringLiteral("ch-1"), QStringLiteral("Weekdays")},
                                                {}, {}, {}, {}});
        QSignalSpy submitted(&form, &ScheduleEntryForm::submitted);
        form.submit();
        QCOMPARE(submitted.size(), 1);
        const auto entry = submitted.first().first().value<ScheduleEntry>();
        QCOMPARE(entry, (ScheduleEntry{5, 600, 700, QStringLiteral("ch-1"), {}}));
        // Needs a check of its own, since equality of entries ignores the source name and the
        // comparison above would pass with "Weekdays" still in place. An edited slot no longer
        // matches the schedule it came from.
        QVERIFY(entry.sourceScheduleName.isEmpty());
    }

    void theTimeChooserReplacesOnlyWhenPicked()
    {
        ScheduleWorld w;
        w.open();
        ScheduleFormServices services;
        // Captured by reference by the chooser below, so the test can change the answer between
        // two clicks: first a time, then nothing, as when the chooser is cancelled.
        std::optional<QTime> answer = QTime(6, 45);
        services.pickTime = [&answer](QWidget *, QString, QTime) -> Task<std::optional<QTime>> { co_return answer; };
        auto *form = new ScheduleEntryForm(services, ScheduleFormArgs{}, w.window.get());
        // The form is placed by hand here and not by its sheet, so it is given at least 520 by 420
        // pixels for its fields to be clickable.
        form->setGeometry(QRect(QPoint(0, 0), form->sizeHint().expandedTo(QSize(520, 420))));
        form->raise();
        form->show();
        QTest::mouseClick(form->startField(), Qt::LeftButton);
        QTRY_COMPARE(form->startField()->timeText(), QStringLiteral("06:45"));
        answer.reset();
        QTest::mouseClick(form->endField(), Qt::LeftButton);
        // There is no change to wait for, so the events are processed once to give a wrong change
        // the chance to appear before the check.
        QCoreApplication::processEvents();
        QCOMPARE(form->endField()->timeText(), QStringLiteral("18:00"));
    }

    void theBuiltInTimeChooser()
    {
        ScheduleWorld w;
        w.open();
        // The outer level tells whether the chooser has closed, the inner one whether a time was
        // chosen.
        std::optional<std::optional<QTime>> result;
        auto run = [&]() -> Task<> {
            result = co_await showScheduleTimePicker(w.window.get(), AppLocalizations(AppLanguage::en),
                                                     QStringLiteral("Start"), QTime(8, 0));
        };
        spawn(run(), QStringLiteral("test"));
        QTRY_VERIFY(w.overlay());
        auto *hour = w.overlay()->findChild<QSpinBox *>(QStringLiteral("HourSpin"));
        auto *minute = w.overlay()->findChild<QSpinBox *>(QStringLiteral("MinuteSpin"));
        // The chooser opens at the time it was given, so confirming without a change would keep
        // it.
        QCOMPARE(hour->value(), 8);
        hour->setValue(21);
        minute->setValue(30);
        saveShot(*w.window, QStringLiteral("schedule-time-chooser-en"));
        QTest::mouseClick(w.overlay()->findChild<QPushButton *>(QStringLiteral("TimeOk")), Qt::LeftButton);
        QTRY_VERIFY(result.has_value());
        QCOMPARE(*result, std::optional(QTime(21, 30)));
    }

    // A sheet still open when its screen goes away (the device signed out, the window closed) ends
    // its caller's wait as cancelled; before, the caller stayed suspended for good.
    void aSheetWhoseScreenGoesAwayEndsItsWait_data()
    {
        QTest::addColumn<QString>("sheet");
        for (const char *sheet : {"slot form", "channel picker", "time chooser", "dialog"})
            QTest::newRow(sheet) << QString::fromLatin1(sheet);
    }
    void aSheetWhoseScreenGoesAwayEndsItsWait()
    {
        QFETCH(QString, sheet);
        ScheduleWorld w;
        w.open();
        QWidget *anchor = w.window.get();
        const AppLocalizations l10n(AppLanguage::en);
        // Held in a named variable because the coroutine goes on using the lambda's captures after
        // it has been suspended; it has to live until the probe is finished.
        const auto opened = [&]() -> Task<> {
            if (sheet == u"slot form")
                co_await showScheduleEntryFormSheet(anchor, w.services().formServices(l10n), ScheduleFormArgs{});
            else if (sheet == u"channel picker")
                co_await showLibraryChannelPicker(anchor, w.services().formServices(l10n), QString());
            else if (sheet == u"time chooser")
                co_await showScheduleTimePicker(anchor, l10n, QStringLiteral("Start"), QTime(8, 0));
            else
                co_await showScheduleDialog(anchor, QStringLiteral("Delete this slot?"), QString(), QStringLiteral("Delete"),
                                            QStringLiteral("Cancel"), true);
        };
        // The probe keeps the outcome of the task, so the test can look at the exception instead
        // of having it thrown into the test.
        TaskProbe<> probe(opened());
        QTRY_VERIFY(w.overlay());
        QVERIFY(!probe.done());
        // Destroys the window with the sheet still in it, with no button pressed and no dismissal.
        w.window.reset();
        // No event loop runs in between, so the wait has to end while the window is being
        // destroyed and not at some later turn.
        QVERIFY(probe.failed());
        // Going away is reported as a cancellation and not as an empty answer. The caller is
        // unwound and does not carry on with a screen that no longer exists.
        QVERIFY_THROWS_EXCEPTION(OperationCancelled, std::rethrow_exception(probe.error()));
    }

    // ---- library picker ----

    void thePickerListsTheLibrary_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("en") << AppLanguage::en;
        QTest::newRow("vi") << AppLanguage::vi;
    }
    void thePickerListsTheLibrary()
    {
        QFETCH(AppLanguage, language);
        ScheduleWorld w(language);
        w.openWith(venueWeek());
        // Four playlists for four cases: an ordinary one, one with a count of 0, the one already
        // chosen in the form, and one whose name is too long for its row.
        w.library.playlists.set(ScheduleChannelLibrary::Playlists::data(
            {playlist("ch-morning", "Morning Café Jazz"), playlist("ch-empty", "New Year Countdown (draft)", 0),
             playlist("ch-lunch", "Lunch Bossa Nova"),
             playlist("ch-long", "A very long playlist name that cannot possibly fit on one line of the picker row")}));
        QTest::mouseClick(w.body()->addButton(), Qt::LeftButton);
        QTRY_VERIFY(w.form());
        ScheduleEntryForm *form = w.form();
        form->setChannel(QStringLiteral("ch-lunch"), QStringLiteral("Lunch Bossa Nova"));
        form->pickChannel();
        QTRY_VERIFY(w.live<LibraryChannelPicker>());
        LibraryChannelPicker *picker = w.live<LibraryChannelPicker>();
        QCOMPARE(picker->shown(), LibraryChannelPicker::Shown::list);
        QCOMPARE(picker->rows().size(), 4);
        // The playlist with a count of 0 is listed but disabled, so staff can see that it exists
        // and yet not schedule it.
        QVERIFY(!picker->rows().at(1)->isEnabled());
        QCOMPARE(picker->rows().at(2)->property("selected").toBool(), true);
        // The panel takes 70 percent of the window's height, cut down to a whole pixel just as the
        // cast here does.
        QCOMPARE(w.overlay()->panel()->height(), int(w.window->height() * 0.7));
        saveShot(*w.window, QStringLiteral("schedule-picker-") + languageCode(language));
        // The empty playlist cannot be chosen.
        QTest::mouseClick(picker->rows().at(1), Qt::LeftButton);
        QCoreApplication::processEvents();
        // The click on the disabled row must not close the picker. Events were processed first, so
        // a late close would have been noticed.
        QVERIFY(w.live<LibraryChannelPicker>());
        QTest::mouseClick(picker->rows().at(0), Qt::LeftButton);
        QTRY_VERIFY(!w.live<LibraryChannelPicker>());
        // The picker's result is passed on to the form that opened it. The form takes both id and
        // name, so it can show the name without looking it up.
        QTRY_COMPARE(form->channelId(), QStringLiteral("ch-morning"));
        QCOMPARE(form->channelName(), QStringLiteral("Morning Café Jazz"));
    }

    void thePickerStates()
    {
        ScheduleWorld w;
        w.open();
        w.library.playlists.set(ScheduleChannelLibrary::Playlists::loading());
        // The same picker is kept through all the states: it follows the library's value and
        // changes what it shows each time a new one is set.
        LibraryChannelPicker picker(w.library, AppLocalizations(AppLanguage::en), QString());
        QCOMPARE(picker.shown(), LibraryChannelPicker::Shown::loading);
        w.library.playlists.set(ScheduleChannelLibrary::Playlists::error(QStringLiteral("down")));
        QCOMPARE(picker.shown(), LibraryChannelPicker::Shown::failed);
        w.library.playlists.set(ScheduleChannelLibrary::Playlists::data({}));
        // An empty list is a state of its own, separate from loading and failed, because it alone
        // offers the way to the library.
        QCOMPARE(picker.shown(), LibraryChannelPicker::Shown::empty);
        QVERIFY(picker.goToLibraryButton());
        QCOMPARE(picker.goToLibraryButton()->text(), QStringLiteral("Go to Library"));
    }

    void anEmptyLibraryLeadsToTheLibrary()
    {
        ScheduleWorld w(AppLanguage::vi);
        w.open();
        std::optional<std::optional<Playlist>> result;
        auto run = [&]() -> Task<> {
            result = co_await showLibraryChannelPicker(w.window.get(), w.services().formServices(AppLocalizations(AppLanguage::vi)),
                                                       QString());
        };
        spawn(run(), QStringLiteral("test"));
        QTRY_VERIFY(w.live<LibraryChannelPicker>());
        QPushButton *go = w.live<LibraryChannelPicker>()->goToLibraryButton();
        QCOMPARE(go->text(), QStringLiteral("Đi tới Thư viện"));
        saveShot(*w.window, QStringLiteral("schedule-picker-empty-vi"));
        QTest::mouseClick(go, Qt::LeftButton);
        QTRY_VERIFY(result.has_value());
        // Going to the library ends the picker with nothing chosen, so the form that waits for it
        // keeps its channel.
        QVERIFY(!result->has_value());
        QCOMPARE(w.libraryVisits, 1);
    }

    void theLibraryOffersNamedPlaylistsAndFetchesAgainOnDemand()
    {
        RecordingChannels channels;
        channels.library = {playlist("ch-1", "Morning"), playlist("ch-2", QString()), playlist("ch-3", "Evening", 0)};
        RepositoryChannelLibrary library(channels);
        // Creating the library fetches nothing; the first call of pickerPlaylists() does. Screens
        // that never open the picker therefore cause no request.
        QCOMPARE(channels.libraryCalls, 0);
        const auto &playlists = library.pickerPlaylists();
        QTRY_VERIFY(playlists.value().hasData());
        QCOMPARE(channels.libraryCalls, 1);
        std::vector<QString> ids;
        for (const Playlist &p : *playlists.value().valueOrPrevious())
            ids.push_back(p.id);
        // The playlist without a name is left out, since a row could not show what it is. The one
        // with a count of 0 stays in the list, and the picker disables it.
        QCOMPARE(ids, (std::vector<QString>{QStringLiteral("ch-1"), QStringLiteral("ch-3")}));
        // A failed fetch is the picker's failure; the next one recovers.
        channels.failLibrary = true;
        // invalidate() fetches again while somebody holds the value. The reference taken above
        // stays in use and shows the failure and then the recovery.
        library.invalidate();
        QTRY_VERIFY(playlists.value().hasError());
        channels.failLibrary = false;
        library.invalidate();
        QTRY_VERIFY(playlists.value().hasData());
        // The first fetch, the one that failed and the one that recovered; a failure is not tried
        // again without being asked.
        QCOMPARE(channels.libraryCalls, 3);
        // No override is different from an override with false: the first says nothing was changed
        // here, the second that the playlist was taken out of the library.
        QCOMPARE(library.savedOverride(QStringLiteral("ch-9")), std::nullopt);
        library.setSavedOverride(QStringLiteral("ch-9"), true);
        QCOMPARE(library.savedOverride(QStringLiteral("ch-9")), std::optional(true));
    }

    // ---- add to schedule ----

    void routesAndDevicesOfTheFlow()
    {
        // Without a device route the own schedule is meant; with one, the schedule belongs below
        // that device's route.
        QCOMPARE(scheduleRouteFor(std::nullopt), QStringLiteral("/schedule"));
        QCOMPARE(scheduleRouteFor(QStringLiteral("/devices/d-9")), QStringLiteral("/devices/d-9/schedule"));
        // A device named by the route comes before the paired one. The paired device is the
        // fallback, and an empty paired id counts as none.
        QCOMPARE(scheduleDeviceIdOf(QStringLiteral("d-9"), QStringLiteral("dev-1")), std::optional<QString>("d-9"));
        QCOMPARE(scheduleDeviceIdOf(std::nullopt, QStringLiteral("dev-1")), std::optional<QString>("dev-1"));
        QCOMPARE(scheduleDeviceIdOf(std::nullopt, QString()), std::nullopt);
    }

    void addToSchedule_data()
    {
        QTest::addColumn<bool>("inLibrary");
        QTest::addColumn<bool>("dirty");
        QTest::addColumn<int>("saveFailure");   // 0: none; else a ConnectCode
        QTest::addColumn<bool>("overlaps");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("action");
        // The venue's week has four slots. Five means that the new one is in the draft or stored,
        // four that it was taken out again.
        QTest::addColumn<int>("entriesAfter");
        // True where the flow must take the playlist back out of the library: it had put it there
        // itself and the schedule save then failed.
        QTest::addColumn<bool>("unsaved");
        QTest::newRow("in library, clean, saved") << true << false << 0 << false << QStringLiteral("Added to schedule")
                                                  << QStringLiteral("View schedule") << 5 << false;
        QTest::newRow("saved now, clean, saved")
            << false << false << 0 << false << QStringLiteral("Saved to your library and added to schedule")
            << QStringLiteral("View schedule") << 5 << false;
        // With unsaved changes present the flow adds its slot to them and sends nothing, because
        // saving would also store edits that the user has not confirmed.
        QTest::newRow("in library, dirty")
            << true << true << 0 << false << QStringLiteral("Added to your unsaved schedule changes — press Save to apply")
            << QString() << 5 << false;
        QTest::newRow("saved now, dirty")
            << false << true << 0 << false
            << QStringLiteral("Saved to your library. Added to your unsaved schedule changes — press Save to apply")
            << QString() << 5 << false;
        // The overlapping slot stays in the draft, hence five, so that its times can be corrected
        // on the schedule screen that the action opens.
        QTest::newRow("overlap on a clean schedule")
            << false << false << 0 << true
            << QStringLiteral("These slots overlap on the same day — adjust the times before saving.")
            << QStringLiteral("Open schedule") << 5 << false;
        // A refused save undoes both steps, the slot in the draft and the new library entry. In
        // the next row the playlist was in the library before, so that entry must stay.
        QTest::newRow("permission, saved now: rolled back")
            << false << false << int(ConnectCode::permissionDenied)
            << false << QStringLiteral("You don't have permission to manage this device's schedule right now.") << QString()
            << 4 << true;
        QTest::newRow("version conflict, in library")
            << true << false << int(ConnectCode::failedPrecondition) << false
            << QStringLiteral("This schedule was edited from another device. Reload it before saving your changes.")
            << QString() << 4 << false;
    }
    void addToSchedule()
    {
        QFETCH(bool, inLibrary);
        QFETCH(bool, dirty);
        QFETCH(int, saveFailure);
        QFETCH(bool, overlaps);
        QFETCH(QString, text);
        QFETCH(QString, action);
        QFETCH(int, entriesAfter);
        QFETCH(bool, unsaved);
        ScheduleWorld w;
        w.openWith(venueWeek());
        if (dirty) {
            // Removes the night slot and adds an equal one, which leaves the schedule clean; the
            // switch below then makes it dirty. The number of slots is thus still four when the
            // flow starts.
            w.editor().removeEntryAt(3);
            w.editor().addEntry(ScheduleEntry{127, 1320, 120, QStringLiteral("ch-night"), {}});
            QVERIFY(!w.data().dirty());
            w.editor().setEnabled(false);
            QVERIFY(w.data().dirty());
        }
        // The browsing screen that starts the flow, and goes away meanwhile.
        auto *caller = new QWidget(w.window.get());
        caller->show();
        int openedSchedule = 0;
        AddToScheduleServices services;
        services.l10n = AppLocalizations(AppLanguage::en);
        services.editors = w.editors.get();
        services.library = &w.library;
        services.channels = &w.channels;
        services.form = w.services().formServices(services.l10n);
        services.openSchedule = [&openedSchedule] { ++openedSchedule; };
        services.logger = w.log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
        Playlist channel = playlist(QStringLiteral("ch-new"), QStringLiteral("Sunset Rooftop"), 30, inLibrary);
        bool ended = false;
        auto run = [&]() -> Task<> {
            // The last two values are the proposed times: 1020 is 17:00 and 1140 is 19:00, as the
            // form's fields show further down.
            co_await addChannelToSchedule(caller, services, kDevice, channel, 1020, 1140);
            ended = true;
        };
        spawn(run(), QStringLiteral("test"));
        QTRY_VERIFY(w.form());
        ScheduleEntryForm *form = w.form();
        QCOMPARE(form->channelLabel()->toolTip(), QStringLiteral("Sunset Rooftop"));
        QCOMPARE(form->startField()->timeText(), QStringLiteral("17:00"));
        QCOMPARE(form->endField()->timeText(), QStringLiteral("19:00"));
        if (saveFailure != 0)
            w.service.enqueue(kSetSchedule, FakeReply::error(ConnectCode(saveFailure), QStringLiteral("no")));
        else if (!dirty && !overlaps) {
            auto saved = venueWeek();
            saved.push_back({1, 1020, 1140, "ch-new", ""});
            w.service.enqueue(kSetSchedule, setReply(6, saved));
        }
        // Monday from 17:00 to 19:00 is free in the venue's week, so without the change below the
        // slot is valid.
        form->toggleDay(0);
        if (overlaps)
            form->setStart(QTime(8, 0));
        QTest::mouseClick(form->submitButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(ended, 5000);
        QVERIFY(w.message());
        QCOMPARE(w.message()->text(), text);
        QCOMPARE(w.message()->actionButton() ? w.message()->actionButton()->text() : QString(), action);
        QCOMPARE(w.data().entries.size(), entriesAfter);
        // The playlist is saved to the library only if it was not there already.
        QCOMPARE(w.channels.saved, inLibrary ? QStringList() : QStringList{QStringLiteral("ch-new")});
        QCOMPARE(w.channels.unsaved, unsaved ? QStringList{QStringLiteral("ch-new")} : QStringList());
        if (unsaved)
            QCOMPARE(w.library.overrides.value(QStringLiteral("ch-new")), false);
        if (dirty) {
            // With a dirty draft the flow opens the schedule by itself, since the user has to
            // press Save there. That is why this row expects no action in the message.
            QCOMPARE(openedSchedule, 1);
            QCOMPARE(w.service.requestsTo(kSetSchedule).size(), std::size_t(0));
            QVERIFY(w.data().dirty());
        }
        if (overlaps) {
            QCOMPARE(w.service.requestsTo(kSetSchedule).size(), std::size_t(0));
            saveShot(*w.window, QStringLiteral("schedule-add-overlap-en"));
            QTest::mouseClick(w.message()->actionButton(), Qt::LeftButton);
            // For an overlap the schedule opens only when the message's action is pressed: the
            // count is 1 after the click and belongs to it.
            QCOMPARE(openedSchedule, 1);
        }
    }

    void aPinnedDraftOutlivesTheFlowUntilItsMessageCloses()
    {
        ScheduleWorld w;
        // The schedule screen is not opened in this test, so the flow itself has to load the
        // editor, and this reply answers that load.
        w.service.enqueue(kGetSchedule, getReply(5, venueWeek()));
        auto *caller = new QWidget(w.window.get());
        w.window->show();
        caller->show();
        AddToScheduleServices services;
        services.editors = w.editors.get();
        services.library = &w.library;
        services.channels = &w.channels;
        services.form = w.services().formServices(services.l10n);
        bool ended = false;
        auto run = [&]() -> Task<> {
            co_await addChannelToSchedule(caller, services, kDevice, playlist(QStringLiteral("ch-morning"), QStringLiteral("Morning")));
            ended = true;
        };
        spawn(run(), QStringLiteral("test"));
        QTRY_VERIFY_WITH_TIMEOUT(w.form(), 5000);
        w.form()->toggleDay(0);
        // The form's proposed times on Monday overlap the venue's slots, so the flow ends without
        // saving and leaves the new slot in the draft.
        QTest::mouseClick(w.form()->submitButton(), Qt::LeftButton);
        QTRY_VERIFY(ended);
        flushDeletes();
        // No screen holds the editor: only the message keeps the draft with the new slot.
        std::weak_ptr<ScheduleEditor> editor = w.editors->find(kDevice);
        QVERIFY(!editor.expired());
        QCOMPARE(editor.lock()->data()->entries.size(), 5);
        QVERIFY(editor.lock()->data()->dirty());
        w.message()->dismiss();
        flushDeletes();
        // Once the message has gone nobody holds the editor, so it is released together with its
        // unsaved draft.
        QVERIFY(!w.editors->find(kDevice));
    }

    void closingTheFormEndsTheFlowWithoutSaving()
    {
        ScheduleWorld w;
        w.openWith(venueWeek());
        auto *caller = new QWidget(w.window.get());
        caller->show();
        AddToScheduleServices services;
        services.editors = w.editors.get();
        services.library = &w.library;
        services.channels = &w.channels;
        services.form = w.services().formServices(services.l10n);
        bool ended = false;
        auto run = [&]() -> Task<> {
            // The playlist is marked as not in the library, so a flow that saved it before the
            // form was submitted would be caught below.
            co_await addChannelToSchedule(caller, services, kDevice, playlist(QStringLiteral("ch-new"), QStringLiteral("New"), 3, false));
            ended = true;
        };
        spawn(run(), QStringLiteral("test"));
        QTRY_VERIFY(w.form());
        w.overlay()->dismiss();
        QTRY_VERIFY(ended);
        // The library is changed only after the form is submitted; closing the form must leave
        // nothing to undo.
        QVERIFY(w.channels.saved.isEmpty());
        QCOMPARE(w.data().entries.size(), 4);
        QCOMPARE(w.service.requestsTo(kSetSchedule).size(), std::size_t(0));
        QVERIFY(!w.message());
    }

    void aReadOnlyOrFailedEditorEndsTheFlow_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("read-only") << int(ConnectCode::permissionDenied)
                                   << QStringLiteral("You don't have permission to manage this device's schedule right now.");
        QTest::newRow("failed") << int(ConnectCode::unavailable)
                                << QStringLiteral("Couldn't load the schedule — check your connection and try again.");
    }
    void aReadOnlyOrFailedEditorEndsTheFlow()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        ScheduleWorld w;
        // The editor's load is answered with the error under test, before the form could be
        // opened.
        w.service.enqueue(kGetSchedule, FakeReply::error(ConnectCode(code), QStringLiteral("no")));
        auto *caller = new QWidget(w.window.get());
        w.window->show();
        // No form or library services are set, since the flow has to end before it needs either.
        AddToScheduleServices services;
        services.editors = w.editors.get();
        services.channels = &w.channels;
        bool ended = false;
        auto run = [&]() -> Task<> {
            co_await addChannelToSchedule(caller, services, kDevice, playlist(QStringLiteral("ch-new"), QStringLiteral("New")));
            ended = true;
        };
        spawn(run(), QStringLiteral("test"));
        QTRY_VERIFY_WITH_TIMEOUT(ended, 5000);
        QVERIFY(!w.form());
        QVERIFY(w.message());
        QCOMPARE(w.message()->text(), text);
        flushDeletes();
        // There is no draft to protect in these cases, so the message does not keep the editor
        // alive and it is released when the flow ends.
        QVERIFY(!w.editors->find(kDevice));
    }

    void aFailedLibrarySaveAddsNothing()
    {
        ScheduleWorld w;
        w.openWith(venueWeek());
        // The library save comes before any change to the draft. When it fails the flow stops
        // there, so there is no slot to take back and no schedule request.
        w.channels.failSave = true;
        auto *caller = new QWidget(w.window.get());
        AddToScheduleServices services;
        services.editors = w.editors.get();
        services.library = &w.library;
        services.channels = &w.channels;
        bool ended = false;
        auto run = [&]() -> Task<> {
            co_await addChannelToSchedule(caller, services, kDevice, playlist(QStringLiteral("ch-new"), QStringLiteral("New"), 3, false));
            ended = true;
        };
        spawn(run(), QStringLiteral("test"));
        QTRY_VERIFY(w.form());
        // Any day will do here; it merely completes the form so that it can be submitted.
        w.form()->toggleDay(1);
        QTest::mouseClick(w.form()->submitButton(), Qt::LeftButton);
        QTRY_VERIFY(ended);
        QCOMPARE(w.data().entries.size(), 4);
        // The failed library save is reported with the general text for an unavailable schedule.
        QCOMPARE(w.message()->text(), QStringLiteral("Couldn't load the schedule — check your connection and try again."));
        QCOMPARE(w.service.requestsTo(kSetSchedule).size(), std::size_t(0));
    }

    void aFailedRollbackIsOnlyLogged()
    {
        ScheduleWorld w;
        w.openWith(venueWeek());
        w.channels.failUnsave = true;
        auto *caller = new QWidget(w.window.get());
        AddToScheduleServices services;
        services.editors = w.editors.get();
        services.library = &w.library;
        services.channels = &w.channels;
        services.form = w.services().formServices(services.l10n);
        services.logger = w.log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
        // Makes the schedule save fail after the playlist was put into the library, which starts
        // the rollback that is set to fail as well.
        w.service.enqueue(kSetSchedule, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        bool ended = false;
        // Evenings are free on Tuesdays.
        auto run = [&]() -> Task<> {
            co_await addChannelToSchedule(caller, services, kDevice, playlist(QStringLiteral("ch-new"), QStringLiteral("New"), 3, false));
            ended = true;
        };
        spawn(run(), QStringLiteral("test"));
        QTRY_VERIFY(w.form());
        w.form()->toggleDay(1);
        // Tuesday from 19:00 to 21:00 collides with no slot, so validation passes and the flow
        // gets as far as the request.
        w.form()->setStart(QTime(19, 0));
        w.form()->setEnd(QTime(21, 0));
        QTest::mouseClick(w.form()->submitButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(ended, 5000);
        // The slot is taken out of the draft again even though the library part of the rollback
        // fails; the two are undone independently.
        QCOMPARE(w.data().entries.size(), 4);
        bool logged = false;
        // Searches all records by tag and text, since other parts of the flow may write to the
        // same log.
        for (const LogRecord &record : w.log.sink.records)
            logged = logged || (record.tag == u"schedule.add" && record.message == u"library save rollback failed");
        QVERIFY(logged);
        // The user is told about the failed save, which is what matters to them, and not about the
        // failed rollback.
        QCOMPARE(w.message()->text(), QStringLiteral("Couldn't load the schedule — check your connection and try again."));
    }
};

// Uses the main for tests with widgets, as this class shows real windows and clicks in them.
QAVI_TEST_MAIN(TestScheduleScreens)
#include "tst_schedule_screens.moc"
