// The start-up of the program as a playback host over real parts: the data folder in a temporary
// folder, the keyring of the private D-Bus session (its own service name, so nothing is shared
// with other tests), the fake service on 127.0.0.1 and virtual time; the outputs are scripted.

#include "app/host/host_bootstrap.h"
#include "app/scope/process_scope.h"
#include "core/network/authorized_api_transport.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_store.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/preferences_store.h"
#include "core/storage/qtkeychain_secure_store.h"
#include "features/playback_host/account/host_account_refresh_store.h"
#include "features/playback_host/account/host_account_sessions.h"
#include "features/playback_host/coordinator/host_coordinator.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/host_setup_draft_store.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "features/playback_host/domain/checksum_envelope.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/storage/host_manifest_store.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/settings/data/playback_settings.h"
#include "support/fake_connect_service.h"
#include "support/fake_connect_service_accounts.h"
#include "support/manual_time.h"
#include "support/scripted_endpoint_source.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include "../../features/playback_host/host_records_fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace qavi;
using namespace qavi::test;

namespace {

// The leak check looks for this text as a substring of each authorization header, so it must not
// occur inside a staff token the fake service hands out.
const QString kSingleToken = QStringLiteral("dev_single_player_token_7f3a");
// The keyring item of the host's provisioning record (its scope is the host's).
const QString kOperationItem = SecureProvisioningOperationStore::kItemPrefix + u"host";
// A well-formed UUIDv4: the third group starts with 4. The damaged operation records reuse it so
// that their only fault is the one their row names; the row about the id itself changes 4e6a to
// 1e6a and nothing else.
const QString kOperationId = QStringLiteral("5b0e7c1a-3d2f-4e6a-9b8c-7d6e5f4a3b2c");
// Kept as raw text and later compared as raw text, so even a rewrite of the same pairing with
// other spacing or member order would fail the test.
const QString kSinglePairing = QStringLiteral("{\"deviceId\":\"single-1\",\"deviceName\":\"Counter\"}");

// One host program over one data folder and keyring; a restart builds a new one over the same.
struct HostProgram {
    // Builds the process scope first, because the bootstrap takes it by reference. The time,
    // lifecycle and keyring are passed in from the caller and must outlive this object; that is
    // what lets a second program continue from the state the first one left.
    HostProgram(const QString &folder, ManualTime &time, AppLifecycle &lifecycle, SecureStore &keyring,
                const QUrl &service)
    {
        // One virtual clock fills both time slots, so everything that runs on either of them moves
        // only when the test moves it.
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.secureStore = &keyring;
        overrides.apiBaseUrl = service;
        overrides.deviceTokens = &parts.deviceTokens();
        overrides.deviceTokenController = &parts.tokenController(time);
        overrides.pairedDevices = &parts.pairedDevices(time);
        // Named after the GStreamer sink that discards what it receives, so no sound device is
        // needed.
        overrides.player.output = {QStringLiteral("fakesink"), QString()};
        process = std::make_unique<ProcessScope>(AppPaths::under(folder), std::move(overrides));
        auto source = std::make_unique<ScriptedEndpointSource>();
        // Two scripted outputs, which is the number the tests expect the inventory to list after
        // start-up. Players in this file are bound to pulse/desk, so that id has to stay in the
        // list.
        source->endpoints = {{EndpointId::parse(QStringLiteral("pulse/desk")), QStringLiteral("Desk speakers"), true},
                             {EndpointId::parse(QStringLiteral("pulse/patio")), QStringLiteral("Patio"), false}};
        // The callback finishes at once and ignores its arguments. The spaces around the computer
        // name are deliberate: the tests expect plain "bar-computer", which proves that the name
        // passes through the trimming on its way in.
        bootstrap = std::make_unique<HostBootstrap>(HostBootstrap::Inputs{
            *process, keyring, nullptr, std::move(source),
            [](QStringList) -> Task<> { co_return; }, QStringLiteral("  bar-computer  ")});
    }
    ~HostProgram()
    {
        // Shutdown is asynchronous and a destructor cannot suspend, so it is awaited here to its
        // end while the process scope and the parts still exist. Leaving it to the members'
        // destructors would skip this step.
        if (bootstrap)
            await(bootstrap->shutdown());
    }

    // The declaration order matters. Members are destroyed in reverse, so the bootstrap goes
    // before the process it refers to, and the process before the parts its overrides point into.
    HostModeProcessParts parts;
    std::unique_ptr<ProcessScope> process;
    std::unique_ptr<HostBootstrap> bootstrap;
};

// Everything that survives a restart of the program: folder, clock, fake service and keyring. A
// test creates a Rig, plants files or keyring items, and then calls start(); start-up reads what
// was planted, so planting after start() would not be seen by that program.
struct Rig {
    QTemporaryDir dir;
    ManualTime time;
    AppLifecycle lifecycle;
    FakeConnectService service;
    FakeAccountService accounts{service};
    // The random UUID gives each Rig its own keyring service, so tests that run side by side or
    // were cut short earlier cannot see each other's items.
    QtKeychainSecureStore keyring{u"Qavi BGM host bootstrap test " + QUuid::createUuid().toString(QUuid::WithoutBraces)};
    // Declared last because it uses all the members above; it stays null until start() is called.
    std::unique_ptr<HostProgram> program;

    Rig()
    {
        // The single player's pairing, as a single-player run of the program left it.
        await(keyring.write(SecureDeviceTokenStore::kItemKey, kSingleToken));
        await(keyring.write(SecurePairedDeviceStore::kItemKey, kSinglePairing));
    }
    // The temporary folder deletes itself, but keyring items would stay in the session's keyring,
    // so they are removed one by one. A test that makes the host store a new item has to add it
    // here.
    ~Rig()
    {
        // The program must be shut down before the items are removed, or a host that is still
        // running could write one of them again.
        program.reset();
        await(keyring.remove(SecureDeviceTokenStore::kItemKey));
        await(keyring.remove(SecurePairedDeviceStore::kItemKey));
        // These are removed whether or not the test wrote them, so the clean-up need not know
        // which test ran.
        await(keyring.remove(SecureHostAccountRefreshStore::kItem));
        await(keyring.remove(SecureHostInstallationIdentityStore::kItem));
        await(keyring.remove(kOperationItem));
    }

    // Derived through the same AppPaths::under call as the program's own paths, so files planted
    // here land where the program looks for them.
    QString appSupport() const { return AppPaths::under(dir.path()).appSupport; }
    // Starts the program, or restarts it when one is running. The returned reference points into
    // the current program and is dangling after the next start().
    HostBootstrap &start()
    {
        // The old program is ended before the new one is built. With the assignment below alone,
        // the new one would be constructed while the old one still lived, and two hosts would
        // share one folder and keyring.
        program.reset();
        program = std::make_unique<HostProgram>(dir.path(), time, lifecycle, keyring, service.baseUrl());
        await(program->bootstrap->start());
        return *program->bootstrap;
    }
};

// The surface as one word, for comparing.
QString surfaceText(const HostSurface &surface)
{
    if (std::holds_alternative<HostSurfaceUnconfigured>(surface))
        return QStringLiteral("unconfigured");
    if (std::holds_alternative<HostSurfaceRunning>(surface))
        return QStringLiteral("running");
    if (std::holds_alternative<HostSurfaceUpgradeResuming>(surface))
        return QStringLiteral("upgrade resuming");
    // The three other surfaces are handled above, so recovery is what remains. If the variant held
    // yet another alternative, std::get would throw and the test would fail loudly.
    switch (std::get<HostSurfaceRecoveryRequired>(surface).reason) {
    case HostRecoveryReason::manifest:
        return QStringLiteral("recovery: manifest");
    case HostRecoveryReason::upgrade:
        return QStringLiteral("recovery: upgrade");
    case HostRecoveryReason::provisioning:
        return QStringLiteral("recovery: provisioning");
    case HostRecoveryReason::routing:
        return QStringLiteral("recovery: routing");
    }
    // Reached only for a reason the switch does not list. The empty text equals no expected
    // surface, so the comparison fails.
    return QString();
}

// A setup draft as a confirmed setup writes it.
HostSetupDraft sampleDraft()
{
    // Valid in every field, with a customer name outside ASCII, so a damaged draft made from it is
    // rejected for the damage alone.
    HostSetupDraft draft;
    draft.customerId = QStringLiteral("cust-1");
    draft.customerName = QStringLiteral("Quán Cà Phê");
    draft.location = HostLocationOption{QStringLiteral("zone-1"), QStringLiteral("branch-1"), QStringLiteral("District 1"),
                                        QStringLiteral("zone-1"), QStringLiteral("Lounge"), 0, 1, std::nullopt};
    draft.deviceName = QStringLiteral("Lounge player");
    draft.endpointId = QStringLiteral("pulse/desk");
    return draft;
}

// Takes the object by value, so the caller's copy keeps its old member.
Json withMember(Json object, const char *key, const char *value)
{
    object[key] = value;
    return object;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // QVERIFY leaves only this helper when it fails; the failure is recorded, but the calling test
    // carries on.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A player that is set up: descriptor and manifest 1, its output bound.
void setUpPlayer(Rig &rig)
{
    // The manifest and the routing folder both live under host, and the binding must name the same
    // device id, "a", as the descriptor. Both are written by the real stores, so start-up reads
    // genuine records.
    const QString host = rig.appSupport() + u"/host";
    HostManifestStore manifests{HostGenerationFiles(host)};
    const std::vector<DeviceRuntimeDescriptor> descriptors{sampleDescriptor(QStringLiteral("a"), 1, QStringLiteral("a"))};
    await(manifests.commit(descriptors, manifestOf(1, descriptors)));
    OutputRoutingBindingRepository bindings(host + u"/routing", rig.time);
    OutputRoutingStore routing(rig.time);
    const auto endpoint = EndpointId::parse(QStringLiteral("pulse/desk"));
    // Bindings are saved as a snapshot of a routing store, so the device is first given its output
    // in memory and the result is then written.
    routing.reserve({PlaybackHostDeviceId::parse(QStringLiteral("a")), endpoint}, {endpoint, EndpointPresence::present});
    await(bindings.save(routing.snapshot()));
}

// Damages one record the way `damage` names ("<record>: <how>").
void damageRecord(Rig &rig, const QString &damage)
{
    const QString draftPath = hostSetupDraftPath(rig.appSupport());
    // Writes the text straight to the keyring, past the identity store, so that text the store
    // itself might refuse can be planted.
    const auto identity = [&rig](const QByteArray &json) {
        await(rig.keyring.write(SecureHostInstallationIdentityStore::kItem, QString::fromUtf8(json)));
    };
    // Like the operation id, a proper UUIDv4 (4c9e); the row for a wrong id uses 1c9e in its
    // place. The row for a long name uses 129 bytes, one more than the 128 that hostComputerName
    // keeps.
    const QByteArray id = "\"id\":\"0f8e6d4c-2b1a-4c9e-8d7f-6e5d4c3b2a19\"";
    // Base64 without padding: 30 bytes fill ten groups of four characters and the last two bytes
    // take three more, 43 in all. The padded row adds the "=" that makes it 44.
    const QByteArray secret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3"; // 32 bytes
    // Each draft row reaches a different check. The checksum row adds a space after each comma, so
    // the text is still JSON but no longer the text that was written. The payload row changes a
    // member first and seals it afterwards, so the checksum fits and only the content is wrong.
    // The unreadable row puts a folder at the file's path, which fails to open as a file even for
    // a user whom permissions do not stop. A name that matches no branch fails the test instead of
    // leaving the record undamaged.
    if (damage == u"draft: empty object")
        writeFile(draftPath, "{}");
    else if (damage == u"draft: not JSON")
        writeFile(draftPath, "{\"payload\":");
    else if (damage == u"draft: checksum")
        writeFile(draftPath, hostSetupDraftFileText(sampleDraft()).replace(",", ", "));
    else if (damage == u"draft: payload rule")
        writeFile(draftPath, host::checksumEnvelopeText(withMember(sampleDraft().toJson(), "usage_mode", "Single")));
    else if (damage == u"draft: unreadable")
        QVERIFY(QDir().mkpath(draftPath));
    else if (damage == u"operation: not JSON")
        await(rig.keyring.write(kOperationItem, QStringLiteral("{\"operationId\":")));
    else if (damage == u"operation: no kind")
        await(rig.keyring.write(kOperationItem, u"{\"operationId\":\"" + kOperationId
                                                    + u"\",\"phase\":\"prepared\",\"platform\":\"linux\",\"appVersion\":\"0.15.1\"}"));
    else if (damage == u"operation: phase in capitals")
        await(rig.keyring.write(kOperationItem, u"{\"operationId\":\"" + kOperationId
                                                    + u"\",\"kind\":\"pairing\",\"phase\":\"Prepared\",\"platform\":\"linux\",\"appVersion\":\"0.15.1\"}"));
    else if (damage == u"operation: not a UUIDv4")
        await(rig.keyring.write(kOperationItem, QStringLiteral("{\"operationId\":\"5b0e7c1a-3d2f-1e6a-9b8c-7d6e5f4a3b2c\",\"kind\":"
                                                               "\"pairing\",\"phase\":\"prepared\",\"platform\":\"linux\","
                                                               "\"appVersion\":\"0.15.1\"}")));
    else if (damage == u"identity: not JSON")
        identity("{\"id\":");
    else if (damage == u"identity: secret padded")
        identity("{" + id + ",\"name\":\"front-desk\",\"secret\":\"" + secret + "=\"}");
    else if (damage == u"identity: secret of 31 bytes")
        identity("{" + id + ",\"name\":\"front-desk\",\"secret\":\"" + secret.left(41) + "\"}");
    else if (damage == u"identity: id not a UUIDv4")
        identity("{\"id\":\"0f8e6d4c-2b1a-1c9e-8d7f-6e5d4c3b2a19\",\"name\":\"front-desk\",\"secret\":\"" + secret + "\"}");
    else if (damage == u"identity: name too long")
        identity("{" + id + ",\"name\":\"" + QByteArray(129, 'n') + "\",\"secret\":\"" + secret + "\"}");
    else if (damage == u"identity: secret not text")
        identity("{" + id + ",\"name\":\"front-desk\",\"secret\":5}");
    else
        QFAIL(qPrintable(u"unknown damage " + damage));
}

} // namespace

// Tests of host start-up through the real bootstrap. Qt Test runs each slot that has a _data
// companion once per row, and each start-up test builds its own Rig, so no test or row depends on
// what another left behind.
class TestHostBootstrap : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Host mode never reads, uses or changes the single player's pairing: the process's general
    // transport has no token, a sign-in's calls carry the staff token only, and both keyring items
    // stay as they were.
    void theSinglePlayersPairingIsLeftAlone()
    {
        Rig rig;
        HostBootstrap &host = rig.start();
        // The single player's pairing is already in the keyring here, so this also shows that it
        // does not count as a player of the host.
        QCOMPARE(surfaceText(host.coordinator().surface()), QStringLiteral("unconfigured"));
        QCOMPARE(host.computerName(), QStringLiteral("bar-computer"));
        QVERIFY(!rig.program->process->connectTransport().credential());

        await(host.accountSessions().authenticate(rig.accounts.email, rig.accounts.password));
        // Without a recorded request the loop below would pass without having checked anything.
        QVERIFY(!rig.service.requests().empty());
        for (const RecordedRequest &request : rig.service.requests())
            QVERIFY2(!request.header("authorization").contains(kSingleToken.toUtf8()), qPrintable(request.path));

        // Read only after the sign-in, so the check covers both start-up and the calls that
        // followed. A removed item would read as an empty optional and fail as well.
        QCOMPARE(await(rig.keyring.read(SecureDeviceTokenStore::kItemKey)), std::optional<QString>(kSingleToken));
        QCOMPARE(await(rig.keyring.read(SecurePairedDeviceStore::kItemKey)), std::optional<QString>(kSinglePairing));
    }

    // What start-up finds beside the manifest decides the surface.
    void startUpFacts_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("surface");
        // Matches none of the branches in the test, so the program starts over an untouched
        // folder.
        QTest::newRow("nothing") << QString() << QStringLiteral("unconfigured");
        QTest::newRow("damaged binding files") << QStringLiteral("bindings") << QStringLiteral("recovery: routing");
        QTest::newRow("setup draft") << QStringLiteral("draft") << QStringLiteral("recovery: provisioning");
        QTest::newRow("damaged manifest") << QStringLiteral("manifest") << QStringLiteral("recovery: manifest");
    }
    void startUpFacts()
    {
        QFETCH(QString, left);
        QFETCH(QString, surface);
        Rig rig;
        const QString host = rig.appSupport() + u"/host";
        if (left == u"bindings") {
            // Saved by the real repository first, so the files have the names and number that it
            // uses and the test need not know them.
            OutputRoutingBindingRepository bindings(host + u"/routing", rig.time);
            OutputRoutingStore routing(rig.time);
            const auto endpoint = EndpointId::parse(QStringLiteral("pulse/desk"));
            routing.reserve({PlaybackHostDeviceId::parse(QStringLiteral("a")), endpoint},
                            {endpoint, EndpointPresence::present});
            await(bindings.save(routing.snapshot()));
            // Every file is cut to broken JSON, so no intact copy is left to fall back on. No
            // manifest exists in this row: damaged bindings ask for recovery even without a
            // player.
            for (const QString &name : QDir(host + u"/routing").entryList(QDir::Files)) {
                QFile file(host + u"/routing/" + name);
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write("{\"damaged\":");
            }
        } else if (left == u"draft") {
            HostSetupDraft draft;
            draft.customerId = QStringLiteral("cust-1");
            draft.customerName = QStringLiteral("Quán Cà Phê");
            draft.location = HostLocationOption{QStringLiteral("zone-1"), QStringLiteral("branch-1"),
                                                QStringLiteral("District 1"), QStringLiteral("zone-1"),
                                                QStringLiteral("Lounge"), 0, 1, std::nullopt};
            draft.deviceName = QStringLiteral("Lounge player");
            draft.endpointId = QStringLiteral("pulse/desk");
            // This draft is intact. Its presence without a finished setup is enough for the
            // provisioning recovery; the damaged drafts are covered by the test further down.
            await(HostSetupDraftStore(hostSetupDraftPath(rig.appSupport()), rig.time).write(draft));
        } else if (left == u"manifest") {
            HostManifestStore manifests{HostGenerationFiles(host)};
            const std::vector<DeviceRuntimeDescriptor> descriptors{sampleDescriptor(QStringLiteral("a"))};
            await(manifests.commit(descriptors, manifestOf(1, descriptors)));
            // Overwrites the manifest committed just above with valid JSON that lacks all its
            // content. The file object goes out of scope before start(), which closes it and
            // flushes the write.
            QFile file(manifests.files().manifestFile(1));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("{}");
        }
        HostBootstrap &bootstrap = rig.start();
        QCOMPARE(surfaceText(bootstrap.coordinator().surface()), surface);
        // The outputs were listed at start-up.
        QCOMPARE(bootstrap.inventory().options().size(), std::size_t(2));
    }

    // A setup record that cannot be read never stops the host: a draft or provisioning record
    // means the setup needs recovery; an installation identity only costs the computer's name.
    // Players that are set up start as usual.
    void damagedSetupRecordsNeverStopTheHost_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("withPlayer");
        QTest::addColumn<QString>("surface");
        // The texts are keys: they must match the branches of damageRecord exactly, and the part
        // before the colon decides the expected surface.
        const QStringList damages{QStringLiteral("draft: empty object"),
                                  QStringLiteral("draft: not JSON"),
                                  QStringLiteral("draft: checksum"),
                                  QStringLiteral("draft: payload rule"),
                                  QStringLiteral("draft: unreadable"),
                                  QStringLiteral("operation: not JSON"),
                                  QStringLiteral("operation: no kind"),
                                  QStringLiteral("operation: phase in capitals"),
                                  QStringLiteral("operation: not a UUIDv4"),
                                  QStringLiteral("identity: not JSON"),
                                  QStringLiteral("identity: secret padded"),
                                  QStringLiteral("identity: secret of 31 bytes"),
                                  QStringLiteral("identity: id not a UUIDv4"),
                                  QStringLiteral("identity: name too long"),
                                  QStringLiteral("identity: secret not text")};
        for (const QString &damage : damages) {
            const bool identity = damage.startsWith(u"identity");
            for (const bool withPlayer : {false, true}) {
                // Five draft and four operation damages give the provisioning recovery with or
                // without a player, 18 rows. The six identity damages leave the surface as it
                // would be without them: six rows running, six unconfigured.
                const QString surface = !identity ? QStringLiteral("recovery: provisioning")
                    : withPlayer                  ? QStringLiteral("running")
                                                  : QStringLiteral("unconfigured");
                QTest::newRow(qPrintable(damage + (withPlayer ? u", a player set up" : u", empty folder")))
                    << damage << withPlayer << surface;
            }
        }
    }
    void damagedSetupRecordsNeverStopTheHost()
    {
        QFETCH(QString, damage);
        QFETCH(bool, withPlayer);
        QFETCH(QString, surface);
        Rig rig;
        if (withPlayer)
            setUpPlayer(rig);
        // Comes after the player's set-up and before the start, so the program meets a complete
        // player next to one bad record.
        damageRecord(rig, damage);

        HostBootstrap &host = rig.start();
        QCOMPARE(surfaceText(host.coordinator().surface()), surface);
        // The name the installation would have been registered with is unknown: the host name.
        QCOMPARE(host.computerName(), QStringLiteral("bar-computer"));
        // The outputs are listed in the recovery rows too, not only when the host runs normally.
        QCOMPARE(host.inventory().options().size(), std::size_t(2));
        if (withPlayer) {
            // The player was started as at every start (it holds no credential here, so its start
            // fails and says so, as without the damage).
            const auto roster = host.coordinator().controller()->roster();
            // Holds for the draft and operation rows as well: there the surface asks for recovery
            // while the controller exists and has the player.
            QCOMPARE(roster.size(), std::size_t(1));
            // Any state but idle shows that the runtime was asked to start.
            QVERIFY(!std::holds_alternative<DeviceRuntimeIdle>(roster.front().state));
            QCOMPARE(host.coordinator().snapshot().devices().size(), 1);
        } else {
            // Without a player no controller is created, so callers must expect null here,
            // whatever the surface says.
            QCOMPARE(host.coordinator().controller(), nullptr);
        }
    }

    // A committed player is in the roster of the next start, and its runtime was asked to start.
    void aCommittedPlayerIsStartedAtTheNextStart()
    {
        Rig rig;
        const QString host = rig.appSupport() + u"/host";
        HostManifestStore manifests{HostGenerationFiles(host)};
        const std::vector<DeviceRuntimeDescriptor> descriptors{sampleDescriptor(QStringLiteral("a"), 1, QStringLiteral("a"))};
        await(manifests.commit(descriptors, manifestOf(1, descriptors)));
        {
            // The scope ends the repository and the routing store before the program opens the
            // same folder.
            OutputRoutingBindingRepository bindings(host + u"/routing", rig.time);
            OutputRoutingStore routing(rig.time);
            const auto endpoint = EndpointId::parse(QStringLiteral("pulse/desk"));
            routing.reserve({PlaybackHostDeviceId::parse(QStringLiteral("a")), endpoint},
                            {endpoint, EndpointPresence::present});
            await(bindings.save(routing.snapshot()));
        }
        HostBootstrap &bootstrap = rig.start();
        QCOMPARE(surfaceText(bootstrap.coordinator().surface()), QStringLiteral("running"));
        const auto roster = bootstrap.coordinator().controller()->roster();
        QCOMPARE(roster.size(), std::size_t(1));
        // No credential was ever stored for it, so its start failed and says so.
        QVERIFY(std::holds_alternative<DeviceRuntimeFailed>(roster.front().state));
        // The failed player still appears in the snapshot; a failed start does not drop it from
        // the devices shown.
        QCOMPARE(bootstrap.coordinator().snapshot().devices().size(), 1);
    }

    // One storage limit for the computer: a change resizes the cache every player shares and is
    // stored where the single player keeps its limit, so the next start builds the cache with it.
    void theStorageLimitIsTheSharedCachesAndIsKept()
    {
        Rig rig;
        HostBootstrap &first = rig.start();
        QCOMPARE(first.sharedCache().maxBytes(), cacheCapacityBytes(kDefaultCacheCapacity));
        QCOMPARE(first.sharedCacheCapacity().state().value().capacity, kDefaultCacheCapacity);
        // Awaited, so both the resize and the stored preference can be checked directly
        // afterwards.
        await(first.sharedCacheCapacity().setCapacity(CacheCapacity::gib10));
        QCOMPARE(first.sharedCache().maxBytes(), cacheCapacityBytes(CacheCapacity::gib10));
        QCOMPARE(first.sharedCacheCapacity().state().value(),
                 (CacheCapacityState{CacheCapacity::gib10, false, std::nullopt}));
        // Compared with the literal text and not with a converted value, because a changed
        // spelling would make limits stored by earlier runs unreadable.
        QCOMPARE(rig.program->process->preferences().string(kCacheCapacityKey),
                 std::optional<QString>(QStringLiteral("10gib")));

        // This destroys the program behind first, which must not be used from here on.
        HostBootstrap &second = rig.start();
        // The new cache can have this size only from the stored preference, since nothing sets the
        // limit again after the restart.
        QCOMPARE(second.sharedCache().maxBytes(), cacheCapacityBytes(CacheCapacity::gib10));
        QCOMPARE(second.sharedCacheCapacity().state().value().capacity, CacheCapacity::gib10);
    }

    void computerNamesAreCutToWholeCharacters_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("trimmed") << QStringLiteral("  quầy  ") << QStringLiteral("quầy");
        // Exactly at the limit, so a cut that starts one byte too early shows here.
        QTest::newRow("128 bytes kept") << QString(128, u'a') << QString(128, u'a');
        QTest::newRow("ASCII cut") << QString(130, u'a') << QString(128, u'a');
        // "ầ" is 3 bytes: 42 of them are 126 bytes, a 43rd would pass 128.
        QTest::newRow("no split character") << QString(50, QChar(0x1EA7)) << QString(42, QChar(0x1EA7));
        // 126 letters and one character of four UTF-8 bytes make 130 bytes. Two bytes would still
        // fit, but the character goes as a whole. In a QString it is two code units, so cutting
        // unit by unit could leave half a pair behind.
        QTest::newRow("no split surrogate pair")
            << QString(QString(126, u'a') + QString::fromUtf8("\xF0\x9F\x8E\xB5")) << QString(126, u'a');
    }
    void computerNamesAreCutToWholeCharacters()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(hostComputerName(name), expected);
        // The limit counts UTF-8 bytes, not QString units: 50 times "ầ" is only 50 units but 150
        // bytes.
        QVERIFY(hostComputerName(name).toUtf8().size() <= 128);
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included below, after the full definition.
QAVI_TEST_GUILESS_MAIN(TestHostBootstrap)
#include "tst_host_bootstrap.moc"
