// A person's "Send error report" over the health code as the program wires it (the queue, the
// coordinator, the uploaders and the bundle correlation), against the fake reporting service on
// 127.0.0.1. Every gateway frame publishes a connected snapshot and so starts a pending flush; a
// flush that meets the person's own send must leave the bundle to it.

#include "features/health/data/health_wiring.h"
#include "features/health/health_fakes.h"
#include "features/health/presentation/diagnostics_controllers.h"
#include "qavi/music/v1/analytics.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QtTest>

using namespace qavi;
using namespace qavi::test;

namespace {

const QString kReportPath = QStringLiteral("/qavi.music.v1.ReportingService/ReportHealthDiagnosticRun");
const QString kBundlePath = QStringLiteral("/qavi.music.v1.ReportingService/UploadDiagnosticsBundle");

// The step of the person's send at which a gateway frame starts a flush.
enum class Step { none, reading, compressing, sending, marking };

// One paired device's health code over real parts, a manual clock and the fake service.
struct Device {
    FakeConnectService service;
    FakeApiTransport api{service.baseUrl()};
    ManualTime time;
    ClockHealthClock clock{time};
    std::shared_ptr<MemoryQueueStorage::State> storage = std::make_shared<MemoryQueueStorage::State>();
    std::shared_ptr<HealthDiagnosticQueue> queue =
        std::make_shared<HealthDiagnosticQueue>(clock, std::make_unique<MemoryQueueStorage>(storage));
    Promise<void> queueReady;
    HealthDiagnosticsWiring wiring{queue, queueReady.future(), nullptr, QStringLiteral("device-1")};
    ManualGatewayFeed gateway;
    QObject context;
    HealthDiagnosticsCoordinator *coordinator = nullptr;
    std::function<void()> whileReading;
    int reads = 0;

    Device()
    {
        music::v1::UploadDiagnosticsBundleResponse bundle;
        bundle.set_bundle_id("bundle-1");
        service.setDefault(kReportPath, FakeReply::message(music::v1::ReportHealthDiagnosticRunResponse()));
        service.setDefault(kBundlePath, FakeReply::message(bundle));
        gateway.snapshot.state = GatewayConnectionState::connected;
        queueReady.setValue();

        HealthDiagnosticsWiring::Inputs inputs;
        inputs.deviceId = QStringLiteral("device-1");
        // The venue declined standing telemetry: only the person's one-off send goes out.
        inputs.standingConsent = [] { return false; };
        inputs.reportingTransport = &api;
        inputs.provenance = LogProvenance::device(QStringLiteral("host"), QStringLiteral("device-1"));
        inputs.logChunks = [this]() -> Task<std::vector<QByteArray>> {
            ++reads;
            if (const auto once = std::exchange(whileReading, nullptr))
                once();
            co_return std::vector<QByteArray>{QByteArray("first line\n"), QByteArray("second line\n")};
        };
        inputs.gateway = &gateway;
        inputs.probes = passingProbes();
        inputs.scheduler = &time;
        inputs.systemClock = &time;
        coordinator = await(wiring.build(std::move(inputs)));
    }
    ~Device() { await(wiring.dispose()); }

    // A gateway frame: a connected snapshot, which starts a pending flush.
    void frame() { gateway.publish(gateway.snapshot); }

    // Starts a flush at `step` of the next send.
    void flushAt(Step step)
    {
        switch (step) {
        case Step::none:
            return;
        case Step::reading:
            // Inside the reading, before the send first waits for anything.
            whileReading = [this] { frame(); };
            return;
        case Step::compressing:
            // Posted while the logs are read, so it runs once the reading has handed them to the
            // compression and before the compressed bytes come back.
            whileReading = [this] { QMetaObject::invokeMethod(&context, [this] { frame(); }, Qt::QueuedConnection); };
            return;
        case Step::sending:
        case Step::marking:
            service.setResponder(kBundlePath, [this, step](const RecordedRequest &) {
                // Clearing the responder ends this callable and its captures: only locals after it.
                Device *const self = this;
                const Step at = step;
                self->service.setResponder(kBundlePath, {});
                if (at == Step::sending) {
                    self->frame();
                } else {
                    // The next write of the queue is the bundle's mark as uploaded.
                    self->storage->beforeWrite = [self]() -> Task<> {
                        const auto device = self;
                        device->storage->beforeWrite = {};
                        device->frame();
                        co_return;
                    };
                }
                music::v1::UploadDiagnosticsBundleResponse bundle;
                bundle.set_bundle_id("bundle-1");
                return FakeReply::message(bundle).withDelay(50);
            });
            return;
        }
    }
};

} // namespace

Q_DECLARE_METATYPE(Step)

class TestDiagnosticsSend : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One press sends one run and one bundle, and the card says it was sent, whatever step of the
    // send a pending flush starts at.
    void onePressSendsOneBundle_data()
    {
        QTest::addColumn<Step>("step");
        QTest::newRow("no flush") << Step::none;
        QTest::newRow("reading") << Step::reading;
        QTest::newRow("compressing") << Step::compressing;
        QTest::newRow("sending") << Step::sending;
        QTest::newRow("marking") << Step::marking;
    }
    void onePressSendsOneBundle()
    {
        QFETCH(Step, step);
        Device device;
        QVERIFY(device.coordinator);
        InstalledLogger installed;
        DiagnosticsUploadController upload(
            [&device]() -> Task<HealthDiagnosticsCoordinator *> { co_return device.coordinator; },
            ScopedAppLogger(installed.logger, installed.logger.defaultProvenance()));
        device.flushAt(step);

        const auto status = await(upload.send(DiagnosticsTrigger::user, QStringLiteral("the music stopped")));
        QVERIFY(status);
        QCOMPARE(diagnosticsUploadStatusName(*status), diagnosticsUploadStatusName(DiagnosticsUploadStatus::sent));
        // The flush started meanwhile has ended too; nothing more goes out after it.
        await(device.coordinator->flushPending());
        drainEvents();

        QCOMPARE(device.service.requestsTo(kReportPath).size(), std::size_t(1));
        const auto bundles = device.service.requestsTo(kBundlePath);
        QCOMPARE(bundles.size(), std::size_t(1));
        music::v1::UploadDiagnosticsBundleRequest request;
        QVERIFY(request.ParseFromString(bundles.front().message().toStdString()));
        QCOMPARE(request.trigger(), std::string("user"));
        QCOMPARE(request.note(), std::string("the music stopped"));
        QCOMPARE(device.reads, 1);
        QVERIFY(device.queue->entries().empty());
    }
};

QAVI_TEST_GUILESS_MAIN(TestDiagnosticsSend)
#include "tst_diagnostics_send.moc"
