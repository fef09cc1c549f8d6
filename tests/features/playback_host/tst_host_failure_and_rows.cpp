/*
 * Checks how a playback host's errors and device facts become what its roster shows. Errors of
 * many types, some nested, are sorted into presentation failure kinds, and a failure that already
 * has a kind must pass through untouched. Runtime inputs, output routes and volumes are each
 * reduced to a view, a fact or a number, and hostRosterRow joins these into one row whose status
 * is derived from them. The functions are called directly with values built here, so no server or
 * running device is involved. Many table rows set two conflicting facts at once and thereby fix
 * which one wins.
 */
#include "core/async/errors.h"
#include "core/network/connect_error.h"
#include "core/network/transport_failure.h"
#include "features/playback_host/application/host_failure_classifier.h"
#include "features/playback_host/application/host_roster_rows.h"
#include "features/playback_host/data/device_provisioning_coordinator.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "features/playback_host/host_records_fixtures.h"
#include "support/test_main.h"

#include <QTest>

#include <system_error>

using namespace qavi;

// QFETCH and addColumn store values by meta type, so each custom column type is declared here, at
// global scope. The exception_ptr column lets one table hold errors of unrelated classes.
Q_DECLARE_METATYPE(std::exception_ptr)
Q_DECLARE_METATYPE(qavi::HostPresentationFailureKind)
Q_DECLARE_METATYPE(qavi::HostRuntimeViewInputs)
Q_DECLARE_METATYPE(qavi::DeviceRuntimeView)
Q_DECLARE_METATYPE(qavi::HostDeviceOutput)
Q_DECLARE_METATYPE(std::optional<qavi::OutputRouteState>)

namespace {

// std::make_exception_ptr stores the error under its static type E. Pass the concrete class: a
// reference to a base would be sliced to that base and classified as such.
template<typename E>
std::exception_ptr errorOf(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// A service error carrying `cause` as its nested cause, the way the clients throw it.
std::exception_ptr serviceErrorCausedBy(ConnectCode code, std::exception_ptr cause)
{
    // std::throw_with_nested takes its cause from the exception being handled at that moment, so
    // the cause has to be thrown and caught first. It must not be null, as rethrowing a null
    // pointer is undefined.
    try {
        try {
            std::rethrow_exception(cause);
        } catch (...) {
            std::throw_with_nested(ConnectError(code, QStringLiteral("call failed")));
        }
    } catch (...) {
        // The pointer keeps the combined exception alive after both handlers end. It can itself be
        // passed in as a cause, which is how a chain of several levels is built.
        return std::current_exception();
    }
    // Not reached, since the inner handler always throws; it gives the function a return value on
    // its formal last path.
    return nullptr;
}

std::exception_ptr socketError()
{
    return errorOf(TransportFailure(QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused")));
}

// The views are compared by pointer, so an address is enough and no real scope is built. The
// static makes every call return the same address. The pointer must never be dereferenced, because
// an int lies behind it.
DeviceScope *fakeContainer()
{
    static int storage;
    return reinterpret_cast<DeviceScope *>(&storage);
}

// Builds a route bound to the USB speakers with the given presence. The verified endpoint is a
// separate argument, so a route can be bound to one endpoint and verified on another, or not
// verified at all.
OutputRouteState route(EndpointPresence presence, std::optional<QString> verifiedEndpoint)
{
    const EndpointId endpoint = EndpointId::parse(QStringLiteral("alsa_output.usb-speakers"));
    OutputRouteState state{OutputBinding{PlaybackHostDeviceId::parse(QStringLiteral("device-1")), endpoint},
                           RoutingGeneration{3}, EndpointAvailability{endpoint, presence}, std::nullopt, std::nullopt,
                           std::nullopt};
    if (verifiedEndpoint)
        state.verification = EndpointVerification{EndpointId::parse(*verifiedEndpoint)};
    return state;
}

} // namespace

class TestHostFailureAndRows : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The table covers transport errors, service codes with and without a nested cause,
    // provisioning exceptions and values that are no std::exception. Neighbouring rows often
    // differ in one detail, which shows what decides the kind.
    void classification_data()
    {
        using K = HostPresentationFailureKind;
        using C = ConnectCode;
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<HostPresentationFailureKind>("kind");

        QTest::newRow("socket error") << socketError() << K::networkUnavailable;
        QTest::newRow("TLS failure") << errorOf(TransportFailure(QNetworkReply::SslHandshakeFailedError, QStringLiteral("handshake")))
                                     << K::networkUnavailable;
        QTest::newRow("HTTP protocol failure") << errorOf(TransportFailure(QNetworkReply::ProtocolFailure, QStringLiteral("bad")))
                                               << K::networkUnavailable;
        QTest::newRow("time-out") << errorOf(TimeoutError()) << K::networkUnavailable;
        QTest::newRow("failed socket call") << errorOf(std::system_error(std::make_error_code(std::errc::connection_reset)))
                                            << K::networkUnavailable;
        QTest::newRow("unavailable without a network cause") << errorOf(ConnectError(C::unavailable, QStringLiteral("down")))
                                                             << K::networkUnavailable;
        QTest::newRow("deadline exceeded") << errorOf(ConnectError(C::deadlineExceeded, QString())) << K::networkUnavailable;
        // The code internal says nothing about the network by itself; the socket error beneath it
        // decides. The same code over a plain runtime_error, below, stays unknown.
        QTest::newRow("internal over a socket error") << serviceErrorCausedBy(C::internal, socketError()) << K::networkUnavailable;
        // The time-out lies two levels down, so looking at the direct cause alone would miss it.
        // The search has to follow the whole chain.
        QTest::newRow("internal over internal over a time-out")
            << serviceErrorCausedBy(C::internal, serviceErrorCausedBy(C::internal, errorOf(TimeoutError())))
            << K::networkUnavailable;
        QTest::newRow("internal over a plain error")
            << serviceErrorCausedBy(C::internal, errorOf(std::runtime_error("x"))) << K::unknown;
        QTest::newRow("unauthenticated") << errorOf(ConnectError(C::unauthenticated, QString())) << K::authenticationDenied;
        // A network cause outranks the service code: permissionDenied means authenticationDenied
        // on its own, but networkUnavailable when a socket error is nested in it. The search for a
        // cause must therefore come before the mapping of codes.
        QTest::newRow("permission denied over a socket error")
            << serviceErrorCausedBy(C::permissionDenied, socketError()) << K::networkUnavailable;
        QTest::newRow("permission denied") << errorOf(ConnectError(C::permissionDenied, QString())) << K::authenticationDenied;
        // resourceExhausted covers several situations, so the message text tells them apart. These
        // two texts mean a rate limit, the device limit text means a quota, and any other text
        // stays unknown.
        QTest::newRow("provisioning rate limited")
            << errorOf(ConnectError(C::resourceExhausted, QStringLiteral("device: provisioning rate limited"))) << K::rateLimited;
        QTest::newRow("too many pairing attempts")
            << errorOf(ConnectError(C::resourceExhausted, QStringLiteral("device: too many pairing attempts"))) << K::rateLimited;
        QTest::newRow("zone at device limit, resource exhausted")
            << errorOf(ConnectError(C::resourceExhausted, QStringLiteral("device: zone at device limit"))) << K::quotaExceeded;
        // The right text under another code is not enough; code and text must both match.
        QTest::newRow("zone at device limit, failed precondition")
            << errorOf(ConnectError(C::failedPrecondition, QStringLiteral("device: zone at device limit"))) << K::unknown;
        // The text must match exactly. One trailing blank turns quotaExceeded into unknown, so
        // trimming or a prefix test would break this row.
        QTest::newRow("zone at device limit with a trailing blank")
            << errorOf(ConnectError(C::resourceExhausted, QStringLiteral("device: zone at device limit "))) << K::unknown;
        QTest::newRow("resource exhausted, other message")
            << errorOf(ConnectError(C::resourceExhausted, QStringLiteral("quota"))) << K::unknown;
        QTest::newRow("unimplemented") << errorOf(ConnectError(C::unimplemented, QString())) << K::unsupported;
        QTest::newRow("not found") << errorOf(ConnectError(C::notFound, QString())) << K::unknown;
        QTest::newRow("operation store unreadable") << errorOf(ProvisioningOperationStoreException()) << K::recoveryRequired;
        QTest::newRow("already completed") << errorOf(ProvisioningAlreadyCompletedException()) << K::recoveryRequired;
        QTest::newRow("recovery required") << errorOf(ProvisioningRecoveryRequiredException()) << K::recoveryRequired;
        QTest::newRow("modern provisioning unsupported") << errorOf(ModernProvisioningUnsupportedException()) << K::unsupported;
        QTest::newRow("credential persistence") << errorOf(ProvisioningCredentialPersistenceException()) << K::unknown;
        QTest::newRow("plain error") << errorOf(std::runtime_error("boom")) << K::unknown;
        // A thrown int has no what() and is not caught as std::exception, so the classifier needs
        // a path for foreign types.
        QTest::newRow("not an exception") << std::make_exception_ptr(42) << K::unknown;
        // A null exception_ptr must be recognised before any rethrow, which would be undefined for
        // it.
        QTest::newRow("no error") << std::exception_ptr() << K::unknown;
    }

    void classification()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(HostPresentationFailureKind, kind);
        QCOMPARE(classifyHostPresentationFailure(error), kind);
        const HostPresentationFailure wrapped = toHostPresentationFailure(error);
        QCOMPARE(wrapped.kind(), kind);
        // Comparing exception pointers compares identity, so the wrapper must keep the very object
        // it was given, not a rebuilt copy with the same content.
        QCOMPARE(wrapped.cause(), error);
    }

    // The socket error inside would classify as networkUnavailable, so keeping customerMismatch
    // shows that the existing kind wins. The cause stays the socket error; a second wrapping would
    // make it the outer failure instead.
    void aHostFailurePassesUnchanged()
    {
        const auto cause = socketError();
        const auto failure = errorOf(HostPresentationFailure(HostPresentationFailureKind::customerMismatch, cause));
        const HostPresentationFailure passed = toHostPresentationFailure(failure);
        QCOMPARE(passed.kind(), HostPresentationFailureKind::customerMismatch);
        QCOMPARE(passed.cause(), cause);
    }

    void runtimeView_data()
    {
        QTest::addColumn<HostRuntimeViewInputs>("inputs");
        QTest::addColumn<DeviceRuntimeView>("view");
        // Every row starts with a container and the skip reason outputAbsent, and its edit changes
        // the rest. Rows that expect another view thus also show that those two defaults do not
        // leak into it.
        const auto with = [](auto edit) {
            HostRuntimeViewInputs inputs;
            inputs.container = fakeContainer();
            inputs.skipReason = DeviceStartupSkipReason::outputAbsent;
            edit(inputs);
            return inputs;
        };
        // Pending removal beats even a ready and watched runtime, and its own reason replaces the
        // outputAbsent set by default.
        QTest::newRow("pending removal over a running runtime") << with([](auto &i) {
            i.pendingRemoval = true;
            i.state = DeviceRuntimeReady{};
            i.watched = true;
        }) << DeviceRuntimeView(DeviceRuntimeNotStartedView{DeviceStartupSkipReason::pendingRemoval});
        // Revocation is checked before the runtime state; otherwise this row would show the
        // stopping view.
        QTest::newRow("revoked while stopping") << with([](auto &i) {
            i.descriptorRevoked = true;
            i.state = DeviceRuntimeStopping{};
        }) << DeviceRuntimeView(DeviceRuntimeRevokedView{});
        // Being in the starting set overrides a state that still says stopped, so a restart shows
        // as starting at once.
        QTest::newRow("in the starting set while stopped") << with([](auto &i) {
            i.starting = true;
            i.state = DeviceRuntimeStopped{};
        }) << DeviceRuntimeView(DeviceRuntimeStartingView{});
        QTest::newRow("ready and watched") << with([](auto &i) {
            i.state = DeviceRuntimeReady{};
            i.watched = true;
        }) << DeviceRuntimeView(DeviceRuntimeRunningView{fakeContainer()});
        // A ready runtime counts as running only when it is watched. The result is a not-started
        // view without a reason: the default outputAbsent is dropped here, unlike in the idle row
        // further down.
        QTest::newRow("ready, not watched") << with([](auto &i) { i.state = DeviceRuntimeReady{}; })
                                            << DeviceRuntimeView(DeviceRuntimeNotStartedView{std::nullopt});
        QTest::newRow("stopped") << with([](auto &i) { i.state = DeviceRuntimeStopped{}; })
                                 << DeviceRuntimeView(DeviceRuntimeStoppedView{});
        QTest::newRow("stopping and watched") << with([](auto &i) {
            i.state = DeviceRuntimeStopping{};
            i.watched = true;
        }) << DeviceRuntimeView(DeviceRuntimeStoppingView{});
        QTest::newRow("failed") << with([](auto &i) { i.state = DeviceRuntimeFailed{std::make_exception_ptr(1)}; })
                                << DeviceRuntimeView(DeviceRuntimeFailedView{});
        QTest::newRow("starting") << with([](auto &i) { i.state = DeviceRuntimeStarting{}; })
                                  << DeviceRuntimeView(DeviceRuntimeStartingView{});
        // The edit is empty, so the state keeps its initial value. This is the case in which the
        // skip reason is passed on to the view.
        QTest::newRow("idle with a skip reason") << with([](auto &) {})
                                                 << DeviceRuntimeView(DeviceRuntimeNotStartedView{DeviceStartupSkipReason::outputAbsent});
        QTest::newRow("idle without a reason") << with([](auto &i) { i.skipReason = std::nullopt; })
                                               << DeviceRuntimeView(DeviceRuntimeNotStartedView{std::nullopt});
    }

    void runtimeView()
    {
        QFETCH(HostRuntimeViewInputs, inputs);
        QFETCH(DeviceRuntimeView, view);
        // The view is compared as a whole, so both its kind and its content count: the reason of a
        // not-started view or the container address of a running one.
        QCOMPARE(hostRuntimeView(inputs), view);
    }

    void outputFact_data()
    {
        QTest::addColumn<std::optional<OutputRouteState>>("route");
        QTest::addColumn<HostDeviceOutput>("fact");
        QTest::addColumn<std::optional<QString>>("label");
        const QString speakers = QStringLiteral("alsa_output.usb-speakers");
        QTest::newRow("no route") << std::optional<OutputRouteState>() << HostDeviceOutput::unbound << std::optional<QString>();
        // Absence wins over an earlier verification. The label is still expected, because it
        // follows from the binding and not from the presence.
        QTest::newRow("endpoint missing, verified") << std::optional(route(EndpointPresence::missing, speakers))
                                                    << HostDeviceOutput::missing << std::optional<QString>(QStringLiteral("USB speakers"));
        // A present endpoint without verification counts as returned, not present, so being
        // plugged in is not yet enough.
        QTest::newRow("came back, not verified") << std::optional(route(EndpointPresence::present, std::nullopt))
                                                 << HostDeviceOutput::returned << std::optional<QString>(QStringLiteral("USB speakers"));
        // A verification counts only for the bound endpoint. This one names the HDMI output, so
        // the result is the same as with no verification, and the label still names the bound USB
        // speakers.
        QTest::newRow("present, verified on another endpoint")
            << std::optional(route(EndpointPresence::present, QStringLiteral("alsa_output.hdmi")))
            << HostDeviceOutput::returned << std::optional<QString>(QStringLiteral("USB speakers"));
        QTest::newRow("present and verified") << std::optional(route(EndpointPresence::present, speakers))
                                              << HostDeviceOutput::present << std::optional<QString>(QStringLiteral("USB speakers"));
    }

    void outputFact()
    {
        QFETCH(std::optional<OutputRouteState>, route);
        QFETCH(HostDeviceOutput, fact);
        QFETCH(std::optional<QString>, label);
        QCOMPARE(hostOutputFact(route), fact);
        // The listing is passed as a lookup from endpoint id to label. It knows just the bound
        // speakers, so asking it for the verified HDMI endpoint would give no label and fail that
        // row.
        const auto listed = [](const EndpointId &id) -> std::optional<QString> {
            if (id.text() == u"alsa_output.usb-speakers")
                return QStringLiteral("USB speakers");
            return std::nullopt;
        };
        QCOMPARE(hostOutputLabel(route, listed), label);
        // An endpoint that no listing has seen has no label.
        QCOMPARE(hostOutputLabel(route, [](const EndpointId &) { return std::optional<QString>(); }), std::nullopt);
    }

    void volume_data()
    {
        QTest::addColumn<std::optional<double>>("level");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<int>("percent");
        // Mute wins over the level: 0.8 would be 80 percent, but the row shows 0.
        QTest::newRow("muted") << std::optional<double>(0.8) << true << 0;
        QTest::newRow("no volume (runtime not ready)") << std::optional<double>() << false << 100;
        // Without a level the mute flag is ignored and the default of 100 applies, so the level
        // has to be tested before the flag.
        QTest::newRow("no volume, muted flag without a volume") << std::optional<double>() << true << 100;
        QTest::newRow("0.126") << std::optional<double>(0.126) << false << 13;
        // 0.125 is exact in binary, so this is a true tie at 12.5. It must give 13; rounding
        // halves to the even number would give 12. The rows for 0.126 and 0.124 lie on either side
        // of the tie.
        QTest::newRow("0.125, a half rounds up") << std::optional<double>(0.125) << false << 13;
        QTest::newRow("0.124") << std::optional<double>(0.124) << false << 12;
        QTest::newRow("silent") << std::optional<double>(0.0) << false << 0;
        QTest::newRow("full") << std::optional<double>(1.0) << false << 100;
    }

    void volume()
    {
        QFETCH(std::optional<double>, level);
        QFETCH(bool, muted);
        QFETCH(int, percent);
        // The value takes two steps: hostVolumeLevel merges level and mute into one optional
        // level, then hostRosterRow turns that into a percentage. The other arguments are neutral
        // and have no bearing on the number.
        const HostDeviceView row = hostRosterRow(test::sampleDescriptor(QStringLiteral("device-1")), hostVolumeLevel(level, muted),
                                                 std::nullopt, HostDeviceOutput::present, std::nullopt, false, false,
                                                 false, DeviceRuntimeStartingView{});
        QCOMPARE(row.volumePercent, percent);
    }

    void rowCarriesTheDescriptorAndTheFacts()
    {
        // Of the three flags in a row, the first is pending removal and is false; playing and the
        // failed output retry are both true. Their order is easy to mix up, as the compiler
        // accepts any arrangement of bools.
        const HostDeviceView row = hostRosterRow(
            test::sampleDescriptor(QStringLiteral("device-1")), 0.5, QStringLiteral("Blue in Green"),
            HostDeviceOutput::present, QStringLiteral("USB speakers"), false, true, true,
            DeviceRuntimeRunningView{fakeContainer()});
        QCOMPARE(row.deviceId, QStringLiteral("device-1"));
        QCOMPARE(row.deviceName, QStringLiteral("Bar"));
        QCOMPARE(row.zoneName, QStringLiteral("Main floor"));
        QCOMPARE(row.branchName, QStringLiteral("District 1"));
        QCOMPARE(row.outputLabel, std::optional<QString>(QStringLiteral("USB speakers")));
        QCOMPARE(row.nowPlayingTitle, std::optional<QString>(QStringLiteral("Blue in Green")));
        QCOMPARE(row.volumePercent, 50);
        QVERIFY(row.playing);
        QVERIFY(row.outputRetryFailed);
        QVERIFY(!row.pendingRemoval);
        // The status is playing although outputRetryFailed is set too, so a failed retry does not
        // hide playback while the output is present.
        QCOMPARE(row.status(), HostDeviceStatus::playing);
    }

    // Feeds the result of hostRuntimeView into the row, joining two steps that the tables test
    // apart. The watched flag is left at its initial value, which makes the ready runtime count as
    // not started.
    void readyRuntimeNotWatchedShowsNotStarted()
    {
        HostRuntimeViewInputs inputs;
        inputs.state = DeviceRuntimeReady{};
        inputs.container = fakeContainer();
        const HostDeviceView row = hostRosterRow(test::sampleDescriptor(QStringLiteral("device-1")), std::nullopt,
                                                 std::nullopt, HostDeviceOutput::present, std::nullopt, false, false,
                                                 false, hostRuntimeView(inputs));
        QCOMPARE(row.runtime, DeviceRuntimeView(DeviceRuntimeNotStartedView{std::nullopt}));
        // A not-started runtime without a reason reads as pendingOutput, even though the output
        // itself is given as present.
        QCOMPARE(row.status(), HostDeviceStatus::pendingOutput);
        // The missing level is handed straight to hostRosterRow, without hostVolumeLevel, so the
        // fallback to 100 must be applied by the row itself.
        QCOMPARE(row.volumePercent, 100);
    }
};

// The .moc include has to follow the class definition, because the generated code refers to the
// complete class.
QAVI_TEST_GUILESS_MAIN(TestHostFailureAndRows)
#include "tst_host_failure_and_rows.moc"
