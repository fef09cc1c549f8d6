/*
 * Drives the diagnostics controllers, gate, card and confirm dialog against a coordinator built
 * from fakes, and checks both the statuses and what reaches the correlation. A press or a remote
 * request goes through a controller to the coordinator, and the fake correlation's preset answer
 * decides whether the send ends as sent, queued or failed. A remote request first passes the
 * request controller, which asks for a confirmation unless standing consent is given. Tests set
 * that answer and the consent before they act, then let the event loop run until the status or
 * dialog count settles. Screenshots are saved along the way, in English and Vietnamese.
 */
#include "core/theme/app_theme.h"
#include "features/health/health_fakes.h"
#include "features/health/presentation/diagnostics_screens.h"
#include "features/settings/presentation/privacy_policy_link.h"
#include "support/task_probe.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// A failed QVERIFY here returns from this helper only: the test is marked as failed, but the
// calling slot carries on.
void save(QWidget &widget, const QString &name)
{
    // Delivers pending layout and paint events first, so the picture shows the widget's current
    // state.
    QCoreApplication::processEvents();
    QVERIFY(!saveScreenshot(widget, name).isNull());
}

// The factory keeps its own copy of the texts but only a pointer to `opened`, so that vector must
// outlive the links made from it. A click is recorded and reported as handled instead of starting
// a browser.
PrivacyLinkFactory privacyLink(const AppLocalizations &l10n, std::vector<QUrl> *opened)
{
    return [l10n, opened](QWidget *parent) -> QWidget * {
        return new PrivacyPolicyLink(l10n, [opened](const QUrl &url) {
            opened->push_back(url);
            return true;
        }, privacyPolicyUrl(), parent);
    };
}

// Counts visible dialogs only, because a closed dialog can stay a child of the window until it is
// deleted.
QList<DiagnosticsConfirmDialog *> openDialogs(QWidget &root)
{
    QList<DiagnosticsConfirmDialog *> open;
    for (auto *dialog : root.findChildren<DiagnosticsConfirmDialog *>())
        if (dialog->isVisible())
            open.append(dialog);
    return open;
}

// The controllers of one app over a coordinator of fakes.
struct Screens {
    // Run ids differ from run to run.
    CoordinatorRig rig{QStringLiteral("device-1"), nullptr, distinctRandom()};
    // Declared before the controllers because `upload` takes its logger from here and `requests`
    // refers to `upload`. Members are destroyed in reverse, so neither controller outlives what it
    // uses.
    InstalledLogger installed;
    // Read through a lambda at the time of asking, so a test may change it after construction.
    bool standing = false;
    // The lambda captures `this`, so a Screens object must stay where it was built and not be
    // copied or moved.
    DiagnosticsUploadController upload{[this]() -> Task<HealthDiagnosticsCoordinator *> { co_return rig.coordinator.get(); },
                                       ScopedAppLogger(installed.logger, installed.logger.defaultProvenance())};
    DiagnosticsRequestController requests{upload, [this] { return standing; }};
    std::vector<QUrl> opened;
};

} // namespace

// Each slot builds its own Screens, so no status, queue entry or recorded submission carries over
// between tests.
class TestDiagnosticsScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void supportRequestWithStandingConsentSendsAtOnce()
    {
        Screens screens;
        screens.standing = true;
        QList<DiagnosticsUploadStatus> seen;
        // Connected before the request, since the change to `sending` would otherwise be missed
        // and `seen.first()` would hold a later status.
        connect(&screens.upload, &DiagnosticsUploadController::statusChanged, this,
                [&](DiagnosticsUploadStatus status) { seen.append(status); });
        screens.requests.handleRemoteRequest();
        // Checked without waiting: with standing consent the prompt must not be raised even
        // briefly.
        QCOMPARE(screens.requests.prompt(), DiagnosticsRequestPrompt::none);
        QTRY_COMPARE(screens.upload.status(), DiagnosticsUploadStatus::sent);
        QCOMPARE(seen.first(), DiagnosticsUploadStatus::sending);
        QCOMPARE(screens.rig.correlation.submitted.size(), std::size_t(1));
        QCOMPARE(screens.rig.correlation.submitted[0].trigger, DiagnosticsTrigger::remote);
        QCOMPARE(screens.rig.correlation.submitted[0].run.consentBasis, HealthConsentBasis::standingTelemetry);
    }

    void gateAsksOnceAndOnlyWhenShown()
    {
        Screens screens;
        const auto l10n = lookupAppLocalizations(u"en");
        auto *content = new QLabel(QStringLiteral("shell"));
        DiagnosticsGate gate(screens.requests, l10n, content, privacyLink(l10n, &screens.opened));
        gate.resize(800, 600);
        // Two requests arrive while the gate is hidden. They must leave one waiting prompt and,
        // once the gate is shown, one dialog rather than two.
        screens.requests.handleRemoteRequest();
        screens.requests.handleRemoteRequest();
        // Runs the event loop for a moment, so a dialog opened by a posted event would be caught
        // by the check that none is open.
        QTest::qWait(20);
        QVERIFY(openDialogs(gate).isEmpty());
        QCOMPARE(screens.requests.prompt(), DiagnosticsRequestPrompt::awaitingConfirm);
        gate.show();
        QTRY_COMPARE(openDialogs(gate).size(), 1);
        // A further request while the dialog is up must not stack a second one on top.
        screens.requests.handleRemoteRequest();
        QTest::qWait(20);
        QCOMPARE(openDialogs(gate).size(), 1);
        auto *dialog = openDialogs(gate).first();
        // The venue must press a button: Escape does nothing.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QCOMPARE(openDialogs(gate).size(), 1);
        save(*dialog, QStringLiteral("diagnostics-support-request-en"));
        // Declining clears the prompt and leaves the upload idle with nothing submitted. It does
        // not block later requests, as the next part shows.
        dialog->cancelButton()->click();
        QTRY_COMPARE(screens.requests.prompt(), DiagnosticsRequestPrompt::none);
        QCOMPARE(screens.upload.status(), DiagnosticsUploadStatus::idle);
        QVERIFY(screens.rig.correlation.submitted.empty());

        // Allowed: sent as a remote request.
        screens.requests.handleRemoteRequest();
        QTRY_COMPARE(openDialogs(gate).size(), 1);
        openDialogs(gate).first()->confirmButton()->click();
        QTRY_COMPARE(screens.upload.status(), DiagnosticsUploadStatus::sent);
        QCOMPARE(screens.rig.correlation.submitted.back().trigger, DiagnosticsTrigger::remote);
    }

    void queuedThenSent()
    {
        Screens screens;
        // This answer makes the send end as `queued`, so the controller goes on watching the run
        // id for delivery.
        screens.rig.correlation.answer = {HealthBundleCorrelationStatus::retryScheduled, std::nullopt};
        QStringList announced;
        connect(&screens.upload, &DiagnosticsUploadController::deliveredQueuedRunId, this,
                [&](const QString &runId) { announced.append(runId); });
        TaskProbe<std::optional<DiagnosticsUploadStatus>> send(screens.upload.send(DiagnosticsTrigger::user, QStringLiteral("note")));
        QTRY_VERIFY(send.done());
        // The outer dereference opens the probe's result and the inner one the send's own
        // optional, which is empty when a send is ignored.
        QCOMPARE(**send.value(), DiagnosticsUploadStatus::queued);
        const QString runId = *screens.upload.queuedRunId();
        QCOMPARE(*screens.rig.correlation.submitted.back().note, QStringLiteral("note"));

        const auto l10n = lookupAppLocalizations(u"vi");
        SendDiagnosticsCard card(screens.upload, l10n);
        card.resize(520, 140);
        card.show();
        QVERIFY(card.noteLabel()->text().startsWith(QStringLiteral("Đã lưu trên máy")));
        // The entry must carry the id the controller is watching. With another id, the upload mark
        // below would not concern the queued send.
        auto entry = sampleEntry(runId, HealthDiagnosticTrigger::userRequest, HealthConsentBasis::oneShotDiagnostics);
        await(screens.rig.queue.enqueue(entry));
        await(screens.rig.queue.markHealthUploaded(runId));
        // Compared directly after the two awaits, so the queue's change must already have reached
        // the controller by then. The card follows the same change, and the run id is announced
        // exactly once.
        QCOMPARE(screens.upload.status(), DiagnosticsUploadStatus::sent);
        QCOMPARE(announced, QStringList{runId});
        QVERIFY(screens.upload.wasQueuedRunDelivered(runId));
        QCOMPARE(card.noteLabel()->text(), QStringLiteral("Đã gửi cho bộ phận hỗ trợ kỹ thuật của QAVI."));
    }

    void sendWhileSendingIsIgnored()
    {
        Screens screens;
        // Holds back the coordinator lookup, which keeps the first send at `sending` for as long
        // as the test needs.
        auto ready = std::make_shared<Promise<void>>();
        DiagnosticsUploadController upload([&screens, ready]() -> Task<HealthDiagnosticsCoordinator *> {
            co_await ready->future();
            co_return screens.rig.coordinator.get();
        }, std::nullopt);
        TaskProbe<std::optional<DiagnosticsUploadStatus>> first(upload.send(DiagnosticsTrigger::user));
        QCOMPARE(upload.status(), DiagnosticsUploadStatus::sending);
        // A second send during the first finishes at once with an empty optional. It neither waits
        // for the first nor queues behind it.
        TaskProbe<std::optional<DiagnosticsUploadStatus>> second(upload.send(DiagnosticsTrigger::remote));
        QVERIFY(second.done() && !second.value()->has_value());
        // Lets the first send go on; the single submission below shows that the second left
        // nothing behind.
        ready->setValue();
        QTRY_VERIFY(first.done());
        QCOMPARE(**first.value(), DiagnosticsUploadStatus::sent);
        QCOMPARE(screens.rig.correlation.submitted.size(), std::size_t(1));
    }

    void deliveredBeforeTheWatchStarts()
    {
        Screens screens;
        screens.rig.correlation.answer = {HealthBundleCorrelationStatus::retryScheduled, std::nullopt};
        // The queue sends the run (health and bundle) before the controller starts watching it.
        screens.rig.correlation.onSubmit = [&screens](const HealthDiagnosticRun &run) -> Task<> {
            // Takes the run through its whole life in the queue inside the submit. When the
            // controller gets its `retryScheduled` answer the entry is already gone, and no later
            // queue change would announce the delivery.
            HealthDiagnosticQueueEntry entry;
            entry.run = run;
            co_await screens.rig.queue.enqueue(entry);
            co_await screens.rig.queue.markHealthUploaded(run.runId);
            co_await screens.rig.queue.remove(run.runId);
        };
        QStringList first;
        // Seventeen runs are one more than the controller keeps: run 0 is pushed out and run 1
        // becomes the oldest still known. The ids must differ for this, which is why the rig draws
        // from `distinctRandom`.
        for (int i = 0; i < 17; ++i) {
            // The correlation still answers `retryScheduled`; the status is `sent` only because
            // the delivery that already happened is noticed.
            QCOMPARE(*await(screens.upload.send(DiagnosticsTrigger::user)), DiagnosticsUploadStatus::sent);
            first.append(screens.rig.correlation.submitted.back().run.runId);
            QVERIFY(screens.upload.wasQueuedRunDelivered(first.back()));
        }
        // The controller remembers the newest 16.
        QVERIFY(!screens.upload.wasQueuedRunDelivered(first.front()));
        QVERIFY(screens.upload.wasQueuedRunDelivered(first.at(1)));
    }

    void notAdmittedFails()
    {
        Screens screens;
        // Once suspended, the coordinator no longer admits runs, so the send must end as `failed`
        // and leave a log record instead of waiting.
        await(screens.rig.coordinator->suspendAndDrain());
        QCOMPARE(*await(screens.upload.send(DiagnosticsTrigger::user)), DiagnosticsUploadStatus::failed);
        QVERIFY(screens.installed.sink.hasTag(QStringLiteral("reporting.diagnostics")));
    }

    void cardInBothLanguages()
    {
        // A fresh Screens per language, so the second pass starts from `idle` again and not from
        // the first pass's failure.
        for (const char16_t *code : {u"en", u"vi"}) {
            Screens screens;
            const auto l10n = lookupAppLocalizations(code);
            QWidget window;
            auto *layout = new QVBoxLayout(&window);
            auto *card = new SendDiagnosticsCard(screens.upload, l10n, privacyLink(l10n, &screens.opened));
            layout->addWidget(card);
            window.resize(560, 180);
            window.show();
            const QString language = l10n.localeName();
            save(window, u"diagnostics-card-idle-" + language);
            QCOMPARE(card->sendButton()->text(), l10n.pick(u"Send", u"Gửi"));
            // The card's button only opens the dialog; sending starts with the dialog's confirm
            // button.
            card->sendButton()->click();
            QTRY_COMPARE(openDialogs(window).size(), 1);
            auto *dialog = openDialogs(window).first();
            dialog->resize(520, 420);
            save(*dialog, u"diagnostics-user-request-" + language);
            QCOMPARE(dialog->confirmButton()->text(), l10n.pick(u"Send report", u"Gửi báo cáo"));
            // Escape cancels this one: nothing is sent.
            QTest::keyClick(dialog, Qt::Key_Escape);
            QTRY_VERIFY(openDialogs(window).isEmpty());
            QCOMPARE(screens.upload.status(), DiagnosticsUploadStatus::idle);
            card->sendButton()->click();
            QTRY_COMPARE(openDialogs(window).size(), 1);
            openDialogs(window).first()->confirmButton()->click();
            QTRY_COMPARE(screens.upload.status(), DiagnosticsUploadStatus::sent);
            save(window, u"diagnostics-card-sent-" + language);
            // From here the correlation drops the bundle, which the card must show as a failure
            // even though the previous send succeeded.
            screens.rig.correlation.answer = {HealthBundleCorrelationStatus::dropped, std::nullopt};
            card->sendButton()->click();
            QTRY_COMPARE(openDialogs(window).size(), 1);
            openDialogs(window).first()->confirmButton()->click();
            QTRY_COMPARE(screens.upload.status(), DiagnosticsUploadStatus::failed);
            QCOMPARE(card->noteLabel()->text(), l10n.pick(u"Could not send — check the network connection and try again.",
                                                          u"Không gửi được — vui lòng kiểm tra kết nối mạng và thử lại."));
            save(window, u"diagnostics-card-failed-" + language);

            // The support dialog in this language too.
            DiagnosticsConfirmDialog support(DiagnosticsDialogTexts::supportRequest(l10n), privacyLink(l10n, &screens.opened),
                                             false);
            support.resize(520, 460);
            support.show();
            save(support, u"diagnostics-support-request-dialog-" + language);
        }
    }
};

// The screenshots show the screens in the program's own theme and font.
QAVI_TEST_THEMED_MAIN(TestDiagnosticsScreens)
#include "tst_diagnostics_screens.moc"
