// The single player's own schedule page as the program builds it: the real router and root view
// over a paired device on the fake service. The page shows the paired device's schedule, loaded
// with the device's credential, and its way to the library stays among the single player's routes.

#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/app_pages.h"
#include "app/startup/presentation/app_root.h"
#include "app/startup/presentation/main_window.h"
#include "core/router/app_router.h"
#include "core/router/presentation/router_view.h"
#include "features/schedule/data/schedule_editor.h"
#include "features/schedule/presentation/own_schedule_screen.h"
#include "features/schedule/presentation/schedule_section.h"
#include "qavi/music/v1/schedule.pb.h"
#include "paired_player_rig.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QTest>

using namespace qavi;
namespace v1 = qavi::music::v1;

namespace {

// Names the call both where the fake's answer is registered and where the recorded requests are
// filtered, so the two cannot drift apart.
const QString kGetSchedule = QStringLiteral("/qavi.music.v1.ScheduleService/GetSchedule");

// The device id and the "Device" credential of a schedule request.
QString askedBy(const test::RecordedRequest &request)
{
    // Joins the id from the message body and the whole authorization header with one space, so a
    // single comparison proves that both came in the same request.
    v1::GetScheduleRequest asked;
    asked.ParseFromString(request.message().toStdString());
    return QString::fromStdString(asked.device_id()) + u' ' + QString::fromUtf8(request.header("authorization"));
}

} // namespace

class TestSinglePlayerPages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theSchedulePageShowsThePairedDevicesSchedule()
    {
        test::PairedPlayerRig player;
        // Echoes the asked id back, so the editor's device id checked below comes from the page's
        // own request and not from a constant in the fake.
        player.service.setResponder(kGetSchedule, [](const test::RecordedRequest &request) {
            v1::GetScheduleRequest asked;
            asked.ParseFromString(request.message().toStdString());
            v1::GetScheduleResponse answer;
            answer.mutable_schedule()->set_device_id(asked.device_id());
            answer.mutable_schedule()->set_enabled(true);
            answer.mutable_schedule()->set_timezone("UTC");
            answer.mutable_schedule()->set_version(1);
            return test::FakeReply::message(answer);
        });
        QVERIFY(player.pair());
        MainWindow window;
        auto *root = new AppRoot(*player.process, nullptr, appScreens(*player.process));
        window.setRoot(root);
        window.resize(1100, 720);
        window.show();

        // Pairing and building the root may already have sent requests; counting from here leaves
        // them out.
        const std::size_t before = player.service.requests().size();
        root->router().go(QStringLiteral("/schedule"));
        auto *screen = root->routerView().currentPage()->findChild<OwnScheduleScreen *>();
        // findChild looks at descendants and not at the object itself, so the cast covers a page
        // that is itself the screen.
        if (!screen)
            screen = qobject_cast<OwnScheduleScreen *>(root->routerView().currentPage());
        QVERIFY(screen);
        // The answer arrives through the event loop, hence the retrying checks until the editor
        // replaces the progress view.
        QTRY_VERIFY(!screen->showsProgressOnly());
        QTRY_COMPARE(screen->section()->shown(), ScheduleSection::Shown::editor);
        QCOMPARE(screen->section()->editor()->deviceId(), QStringLiteral("dev-1"));
        QStringList asked;
        const auto &requests = player.service.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            if (requests[i].path == kGetSchedule)
                asked << askedBy(requests[i]);
        }
        QVERIFY(asked.contains(QStringLiteral("dev-1 Device qdv_token")));

        screen->services().goToLibrary();
        // Compared without a retry: the route must have changed by the time goToLibrary() returns.
        QCOMPARE(root->router().location(), QStringLiteral("/library"));

        // Teardown order matters: the root leaves the window, pending deleteLater() calls are
        // carried out without returning to the event loop, and then the device scopes shut down
        // while the rig still exists.
        window.setRoot(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        test::await(player.process->deviceScopes().shutdown());
    }
};

QAVI_TEST_MAIN(TestSinglePlayerPages)
#include "tst_single_player_pages.moc"
