#include "features/playback_host/data/device_provisioning_coordinator.h"

#include "core/async/clock.h"
#include "core/logging/app_logger.h"
#include "core/network/connect_error.h"
#include "core/platform/platform_identity.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/data/device_provisioning_remote_datasource.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/host_secret_bytes.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "features/playback_host/data/recovery_key_owner.h"

namespace qavi {

namespace {

QString hostPlatform()
{
    return QString::fromLatin1(platform::kPlatformId);
}

QString hostAppVersion()
{
    return QString::fromLatin1(platform::kAppVersion);
}

const QString kProvisioningTag = QStringLiteral("playback_host.provisioning");

// States in which the service will never commit the operation's player.
bool isDeadState(ProvisioningOperationState state)
{
    return state == ProvisioningOperationState::expired || state == ProvisioningOperationState::cancelled
        || state == ProvisioningOperationState::receiptExpired || state == ProvisioningOperationState::revoked;
}

// Whether a record is the registration (or pairing) asked for by this version of the host.
bool matches(const LocalProvisioningOperation &record, LocalProvisioningKind kind,
             const std::optional<QString> &zoneId, const std::optional<QString> &deviceName)
{
    return record.kind == kind && record.platform == hostPlatform() && record.appVersion == hostAppVersion()
        && record.zoneId == zoneId && record.deviceName == deviceName;
}

// The answers that refuse a player's own credential: the service's, when it removed the player or
// never had it, but also those of a proxy or gateway in front of it (a bare 401 or 403).
bool refusesThePlayer(ConnectCode code)
{
    return code == ConnectCode::unauthenticated || code == ConnectCode::permissionDenied
        || code == ConnectCode::notFound;
}

// How the service's recovery calls the state of an operation, for the log.
QString stateText(ProvisioningOperationState state)
{
    switch (state) {
    case ProvisioningOperationState::pendingAuthorization:
        return QStringLiteral("pending authorization");
    case ProvisioningOperationState::grantAuthorized:
        return QStringLiteral("grant authorized");
    case ProvisioningOperationState::committedUnacknowledged:
        return QStringLiteral("committed, unacknowledged");
    case ProvisioningOperationState::acknowledged:
        return QStringLiteral("acknowledged");
    case ProvisioningOperationState::expired:
        return QStringLiteral("expired");
    case ProvisioningOperationState::cancelled:
        return QStringLiteral("cancelled");
    case ProvisioningOperationState::receiptExpired:
        return QStringLiteral("receipt expired");
    case ProvisioningOperationState::revoked:
        return QStringLiteral("revoked");
    case ProvisioningOperationState::unavailable:
        break;
    }
    return QStringLiteral("without a status");
}

// Says that a registration whose player the service no longer has was not resumed, and what was
// kept of it (`kept`: "it stays set aside", "it is set aside", ...).
void logNotResumed(const QString &registration, const LocalProvisioningOperation &record, const QString &kept,
                   const QString &why)
{
    Log::warn(kProvisioningTag,
              u"the " + registration + u" for \"" + record.deviceName.value_or(QString()) + u"\" in zone "
                  + record.zoneId.value_or(QString()) + u" (operation " + record.operationId.text()
                  + u") cannot be resumed; " + kept + u" and a new player is registered",
              why);
}

// Wipes an identity's secret when the step that needed it ends, whatever its outcome.
class IdentityWipe {
public:
    explicit IdentityWipe(std::optional<HostInstallationIdentity> &identity) : m_identity(identity) {}
    ~IdentityWipe()
    {
        if (m_identity)
            m_identity->wipe();
    }

private:
    std::optional<HostInstallationIdentity> &m_identity;
};

} // namespace

ModernProvisioningUnsupportedException::ModernProvisioningUnsupportedException()
    : std::runtime_error("This server does not support modern device setup.")
{
}

ProvisioningRecoveryRequiredException::ProvisioningRecoveryRequiredException()
    : std::runtime_error("Provisioning must be recovered before another setup attempt.")
{
}

ProvisioningRecoveryRequiredException::ProvisioningRecoveryRequiredException(const std::string &message)
    : std::runtime_error(message)
{
}

ProvisionedPlayerGoneException::ProvisionedPlayerGoneException(const QString &serviceAnswer)
    : ProvisioningRecoveryRequiredException(
          QString(u"The service no longer knows the player of this setup: " + serviceAnswer).toStdString())
{
}

ProvisioningAcknowledgementRefusedException::ProvisioningAcknowledgementRefusedException(const QString &refusal,
                                                                                         const QString &serviceWord)
    : std::runtime_error(QString(u"The service refused the acknowledgement of this setup's player (" + refusal
                                 + u"), but did not report the player removed: " + serviceWord)
                             .toStdString())
{
}

ProvisioningAlreadyCompletedException::ProvisioningAlreadyCompletedException()
    : std::runtime_error("This provisioning operation has already completed.")
{
}

ProvisioningCredentialPersistenceException::ProvisioningCredentialPersistenceException()
    : std::runtime_error("The device credential could not be verified after storage.")
{
}

// What resuming a stored operation led to: a finished provisioning, an operation the service will
// never commit and that holds no player (`dead`: forgetting it loses nothing), or neither (the
// caller goes on with its own step).
struct DeviceProvisioningCoordinator::Resumed {
    std::optional<ProvisioningCompletion> completion;
    bool dead = false;
    // Dead because the service revoked its player.
    bool revoked = false;
};

DeviceProvisioningCoordinator::DeviceProvisioningCoordinator(DeviceProvisioningRemoteDatasource &remote,
                                                             RecoveryKeyOwner &keys,
                                                             SecureHostInstallationIdentityStore &identities,
                                                             SecureDeviceCredentialSink &credentials,
                                                             SecureProvisioningOperationStore &operations,
                                                             const Clock &clock)
    : m_remote(remote), m_keys(keys), m_identities(identities), m_credentials(credentials), m_operations(operations),
      m_clock(clock)
{
}

Task<> DeviceProvisioningCoordinator::requireModernCapability()
{
    const QSet<quint32> versions = co_await m_remote.getSetupCapabilities();
    if (!versions.contains(kRequiredProtocolVersion))
        throw ModernProvisioningUnsupportedException();
}

Task<> DeviceProvisioningCoordinator::discard(RecoveryOperationId operationId)
{
    co_await m_keys.remove(operationId);
    co_await m_operations.clear(operationId);
}

Task<std::optional<LocalProvisioningOperation>> DeviceProvisioningCoordinator::matchingRecord(
    LocalProvisioningKind kind, std::optional<QString> zoneId, std::optional<QString> deviceName)
{
    std::optional<LocalProvisioningOperation> stored = co_await m_operations.read();
    if (!stored)
        co_return std::nullopt;
    if (matches(*stored, kind, zoneId, deviceName))
        co_return stored;
    // Another operation is stored. One that was never sent, or that the service reports it will
    // never commit and that holds no player, would otherwise refuse every later setup: forget it.
    // Any other answer (also one without a status, which does not prove that the service never
    // registered the player) keeps the record and its recovery key.
    if (stored->deviceId)
        throw ProvisioningRecoveryRequiredException();
    if (stored->phase != LocalProvisioningPhase::prepared) {
        RecoveryKeyMaterial material = co_await recoveryMaterial(stored->operationId);
        const RecoveryResult result = co_await m_remote.recover(stored->operationId, material.secret());
        material.wipe();
        if (!(result.status.operationId == stored->operationId) || !isDeadState(result.status.state))
            throw ProvisioningRecoveryRequiredException();
    }
    co_await discard(stored->operationId);
    co_return std::nullopt;
}

Task<std::optional<LocalProvisioningOperation>> DeviceProvisioningCoordinator::setAsideMatch(const QString &zoneId,
                                                                                          const QString &deviceName)
{
    // A list that cannot be read never stops a setup: it is only support's copy then.
    std::vector<LocalProvisioningOperation> setAside;
    try {
        setAside = co_await m_operations.readSetAside();
    } catch (const ProvisioningOperationStoreException &) {
        co_return std::nullopt;
    }
    for (auto record = setAside.rbegin(); record != setAside.rend(); ++record)
        if (matches(*record, LocalProvisioningKind::registration, zoneId, deviceName))
            co_return *record;
    co_return std::nullopt;
}

Task<LocalProvisioningOperation> DeviceProvisioningCoordinator::activeOperation(
    RecoveryOperationId operationId, std::optional<LocalProvisioningKind> kind)
{
    std::optional<LocalProvisioningOperation> stored = co_await m_operations.read();
    if (!stored || !(stored->operationId == operationId) || (kind && stored->kind != *kind))
        throw ProvisioningRecoveryRequiredException();
    co_return std::move(*stored);
}

Task<RecoveryKeyMaterial> DeviceProvisioningCoordinator::recoveryMaterial(RecoveryOperationId operationId)
{
    std::optional<RecoveryKeyMaterial> material = co_await m_keys.read(operationId);
    if (!material)
        throw ProvisioningRecoveryRequiredException();
    co_return std::move(*material);
}

Task<> DeviceProvisioningCoordinator::createAndVerifyMaterial(RecoveryOperationId operationId)
{
    RecoveryKeyMaterial created = co_await m_keys.create(operationId);
    std::optional<RecoveryKeyMaterial> readBack;
    try {
        readBack = co_await m_keys.read(operationId);
    } catch (...) {
        created.wipe();
        throw;
    }
    const bool same = readBack && constantTimeEquals(readBack->secret(), created.secret())
        && constantTimeEquals(readBack->publicKey(), created.publicKey());
    created.wipe();
    if (readBack)
        readBack->wipe();
    if (!same)
        throw RecoveryKeyStateException();
}

Task<LocalProvisioningOperation> DeviceProvisioningCoordinator::createOperation(LocalProvisioningKind kind,
                                                                                std::optional<QString> zoneId,
                                                                                std::optional<QString> deviceName)
{
    if (kind == LocalProvisioningKind::registration
        && (!zoneId || zoneId->isEmpty() || !deviceName || deviceName->isEmpty()))
        throw ArgumentError(QStringLiteral("request"), QStringLiteral("invalid provisioning request"));
    LocalProvisioningOperation operation{RecoveryOperationId::generate(),
                                         kind,
                                         LocalProvisioningPhase::prepared,
                                         hostPlatform(),
                                         hostAppVersion(),
                                         std::move(zoneId),
                                         std::move(deviceName),
                                         std::nullopt};
    co_await m_operations.write(operation);
    std::exception_ptr failure;
    try {
        co_await createAndVerifyMaterial(operation.operationId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await discard(operation.operationId);
        } catch (...) {
            // The clean-up is best effort; the creation's own failure is what the caller learns.
        }
        std::rethrow_exception(failure);
    }
    co_return operation;
}

Task<> DeviceProvisioningCoordinator::finishAcknowledgement(RecoveryOperationId operationId)
{
    LocalProvisioningOperation operation = co_await activeOperation(operationId, std::nullopt);
    co_await m_keys.remove(operationId);
    co_await m_operations.write(operation.copyWith(LocalProvisioningPhase::acknowledged));
    // A registration taken back from the set-aside list (or one that was also set aside before a
    // stop) is finished now: the list lets go of it. A copy left there only costs a later setup of
    // the same name a question to the service, so a failure here does not undo the setup.
    try {
        co_await m_operations.forgetSetAside(operationId);
    } catch (const std::exception &error) {
        Log::warn(kProvisioningTag, u"could not remove the finished operation " + operationId.text()
                      + u" from the set-aside provisioning records",
                  QString::fromUtf8(error.what()));
    }
}

Task<> DeviceProvisioningCoordinator::acknowledge(const DeviceScopedCredential &credential,
                                                  RecoveryOperationId operationId)
{
    std::optional<QString> refused;
    try {
        co_await m_remote.acknowledge(credential, operationId);
    } catch (const ConnectError &error) {
        if (!refusesThePlayer(error.code()))
            throw;
        refused = error.toString();
    }
    if (!refused)
        co_return;
    // A refusal alone does not say that the player is gone: a proxy or gateway in front of the
    // service answers a bare 401 or 403, and a replica that has not yet seen the new credential
    // refuses it too. The service's own word on the operation decides; without it the operation
    // is kept for the next try, since registering anew would leave a second player standing.
    std::optional<ProvisioningOperationState> state;
    QString serviceWord;
    try {
        const std::optional<RecoveryKeyMaterial> material = co_await m_keys.read(operationId);
        if (material) {
            const RecoveryResult result = co_await m_remote.recover(operationId, material->secret());
            state = result.status.state;
            serviceWord = u"its recovery reads " + stateText(*state);
        } else {
            serviceWord = QStringLiteral("its recovery key is gone, so the service cannot be asked");
        }
    } catch (const std::exception &error) {
        serviceWord = u"its recovery failed: " + QString::fromUtf8(error.what());
    }
    // Neither is a ConnectError: an account's refresh must not take them for its own expired token.
    if (state == ProvisioningOperationState::revoked)
        throw ProvisionedPlayerGoneException(*refused + u"; " + serviceWord);
    Log::warn(kProvisioningTag,
              u"the acknowledgement of operation " + operationId.text()
                  + u" was refused, but the service did not report its player removed; the operation is kept "
                    u"for the next try",
              *refused + u"; " + serviceWord);
    throw ProvisioningAcknowledgementRefusedException(*refused, serviceWord);
}

Task<ProvisioningCompletion> DeviceProvisioningCoordinator::persistAndAcknowledge(ProvisioningReceipt receipt,
                                                                                  RecoveryOperationId operationId)
{
    if (!(receipt.status.operationId == operationId)
        || receipt.status.state != ProvisioningOperationState::committedUnacknowledged)
        throw ProvisioningRecoveryRequiredException();
    QString token = co_await m_keys.decrypt(operationId, receipt.encryptedDeviceToken);
    const QString deviceId = receipt.metadata.deviceId();
    {
        LocalProvisioningOperation operation = co_await activeOperation(operationId, std::nullopt);
        co_await m_operations.write(operation.copyWith(LocalProvisioningPhase::committed, deviceId));
    }
    DeviceScopedCredential written{receipt.metadata, token};
    wipeText(token);
    co_await m_credentials.write(written);
    const std::optional<DeviceScopedCredential> readBack = co_await m_credentials.read(deviceId);
    const bool verified = readBack && readBack->sameAs(written);
    wipeText(written.token);
    if (!verified)
        throw ProvisioningCredentialPersistenceException();
    co_await acknowledge(*readBack, operationId);
    co_await finishAcknowledgement(operationId);
    co_return ProvisioningCompletion{operationId, *readBack};
}

Task<std::optional<DeviceScopedCredential>> DeviceProvisioningCoordinator::storedCredentialOf(
    std::optional<QString> deviceId)
{
    if (!deviceId)
        co_return std::nullopt;
    std::optional<DeviceScopedCredential> credential = co_await m_credentials.read(*deviceId);
    if (!credential || credential->metadata.deviceId() != *deviceId)
        co_return std::nullopt;
    co_return credential;
}

Task<ProvisioningCompletion> DeviceProvisioningCoordinator::acknowledgeStored(LocalProvisioningOperation operation,
                                                                              DeviceScopedCredential credential)
{
    co_await acknowledge(credential, operation.operationId);
    co_await finishAcknowledgement(operation.operationId);
    co_return ProvisioningCompletion{operation.operationId, std::move(credential)};
}

Task<DeviceProvisioningCoordinator::Resumed> DeviceProvisioningCoordinator::resume(LocalProvisioningOperation operation)
{
    const RecoveryOperationId operationId = operation.operationId;
    switch (operation.phase) {
    case LocalProvisioningPhase::prepared:
        co_await createAndVerifyMaterial(operationId);
        co_return Resumed{};
    case LocalProvisioningPhase::acknowledged: {
        std::optional<DeviceScopedCredential> credential = co_await storedCredentialOf(operation.deviceId);
        if (!credential)
            throw ProvisioningRecoveryRequiredException();
        co_await m_operations.write(operation.copyWith(LocalProvisioningPhase::committed));
        ProvisioningCompletion completion = co_await acknowledgeStored(std::move(operation), std::move(*credential));
        co_return Resumed{std::move(completion)};
    }
    case LocalProvisioningPhase::committed: {
        if (operation.deviceId) {
            // A credential stored under the recorded device id always belongs to it; one that does
            // not is treated as not stored and the service is asked again.
            std::optional<DeviceScopedCredential> credential = co_await storedCredentialOf(operation.deviceId);
            if (credential) {
                ProvisioningCompletion completion =
                    co_await acknowledgeStored(std::move(operation), std::move(*credential));
                co_return Resumed{std::move(completion)};
            }
        }
        break;
    }
    default:
        break;
    }

    RecoveryKeyMaterial material = co_await recoveryMaterial(operationId);
    RecoveryResult result = co_await m_remote.recover(operationId, material.secret());
    material.wipe();
    if (!(result.status.operationId == operationId))
        throw ProvisioningRecoveryRequiredException();
    if (result.receipt) {
        // Awaited apart from the braces: a co_await inside an aggregate's initializer is destroyed
        // twice by this compiler.
        ProvisioningCompletion completion = co_await persistAndAcknowledge(std::move(*result.receipt), operationId);
        co_return Resumed{std::move(completion)};
    }
    const ProvisioningOperationState state = result.status.state;
    // An answer without a status is not proof that the request never arrived: sending it again
    // could register a second player. It needs recovery, like every state not handled here.
    if (state == ProvisioningOperationState::pendingAuthorization
        || state == ProvisioningOperationState::grantAuthorized) {
        co_await m_operations.write(operation.copyWith(LocalProvisioningPhase::uncommitted));
        co_return Resumed{};
    }
    if (state == ProvisioningOperationState::acknowledged) {
        std::optional<DeviceScopedCredential> credential = co_await storedCredentialOf(operation.deviceId);
        if (!credential)
            throw ProvisioningRecoveryRequiredException();
        co_await finishAcknowledgement(operationId);
        co_return Resumed{ProvisioningCompletion{operationId, std::move(*credential)}};
    }
    if (isDeadState(state) && !operation.deviceId) {
        // The service will never commit this player and none was recorded: nothing is lost by
        // forgetting the operation, and keeping it would refuse every later setup.
        co_return Resumed{std::nullopt, true, state == ProvisioningOperationState::revoked};
    }
    if (state == ProvisioningOperationState::revoked)
        throw ProvisionedPlayerGoneException(QStringLiteral("the operation's player was revoked"));
    throw ProvisioningRecoveryRequiredException();
}

Task<DeviceProvisioningCoordinator::Resumed> DeviceProvisioningCoordinator::resumeStored(LocalProvisioningOperation operation)
{
    const RecoveryOperationId operationId = operation.operationId;
    Resumed resumed = co_await resume(std::move(operation));
    if (resumed.dead)
        co_await discard(operationId);
    co_return resumed;
}

Task<ProvisioningCompletion> DeviceProvisioningCoordinator::registerDevice(QString deviceName, QString hostName,
                                                                           QString zoneId)
{
    co_await requireModernCapability();
    std::optional<LocalProvisioningOperation> operation =
        co_await matchingRecord(LocalProvisioningKind::registration, zoneId, deviceName);
    if (operation) {
        std::optional<ProvisioningCompletion> done = co_await registerCurrent(std::move(*operation), hostName);
        if (done)
            co_return std::move(*done);
    } else {
        std::optional<LocalProvisioningOperation> setAside = co_await setAsideMatch(zoneId, deviceName);
        if (setAside) {
            std::optional<ProvisioningCompletion> done = co_await registerTakenBack(std::move(*setAside), hostName);
            if (done)
                co_return std::move(*done);
        }
    }
    std::optional<ProvisioningCompletion> done =
        co_await registerFrom(std::nullopt, deviceName, hostName, zoneId, false);
    co_return std::move(*done);
}

Task<std::optional<ProvisioningCompletion>> DeviceProvisioningCoordinator::registerCurrent(LocalProvisioningOperation record,
                                                                                            QString hostName)
{
    const QString deviceName = record.deviceName.value_or(QString());
    const QString zoneId = record.zoneId.value_or(QString());
    std::optional<QString> gone;
    try {
        co_return co_await registerFrom(record, deviceName, hostName, zoneId, false);
    } catch (const ProvisionedPlayerGoneException &error) {
        gone = QString::fromUtf8(error.what());
    }
    // The service reports the player of this setup revoked: resuming it can never succeed, and
    // keeping it stored would refuse every later setup. It is set aside as stored, with its
    // recovery key, for support; any other failure keeps it for the next try or for recovery.
    const auto now = std::chrono::floor<std::chrono::milliseconds>(m_clock.utcNow());
    const std::optional<ProvisioningOperationSetAside> kept = co_await m_operations.setAside(now.time_since_epoch().count());
    logNotResumed(QStringLiteral("unfinished registration"), kept && kept->operation ? *kept->operation : record,
                  QStringLiteral("it is set aside"), *gone);
    co_return std::nullopt;
}

Task<std::optional<ProvisioningCompletion>> DeviceProvisioningCoordinator::registerTakenBack(LocalProvisioningOperation record,
                                                                                              QString hostName)
{
    const RecoveryOperationId operationId = record.operationId;
    const QString deviceName = record.deviceName.value_or(QString());
    const QString zoneId = record.zoneId.value_or(QString());
    co_await m_operations.takeBackSetAside(operationId);
    std::optional<ProvisioningCompletion> done;
    std::optional<QString> gone;
    std::exception_ptr failure;
    try {
        done = co_await registerFrom(record, deviceName, hostName, zoneId, true);
    } catch (const ProvisionedPlayerGoneException &error) {
        // The service revoked its player: resuming it can never succeed, and waiting on it would
        // refuse this name and zone for good.
        gone = QString::fromUtf8(error.what());
    } catch (...) {
        failure = std::current_exception();
    }
    if (done)
        co_return done;
    if (gone) {
        co_await forgetRevokedSetAside(operationId, record.deviceId);
        logNotResumed(QStringLiteral("registration set aside"), record,
                      QStringLiteral("it leaves the set-aside list with its credential"), *gone);
        co_return std::nullopt;
    }
    // Put back with what this attempt learned: a device id and credential written before an
    // acknowledgement whose answer was lost let the next setup of this name finish the same player.
    try {
        co_await m_operations.putBackSetAside(operationId);
    } catch (const std::exception &error) {
        Log::warn(kProvisioningTag, u"could not put the registration " + operationId.text() + u" back aside",
                  QString::fromUtf8(error.what()));
    }
    if (failure) {
        Log::warn(kProvisioningTag,
                  u"the registration set aside for \"" + deviceName + u"\" in zone " + zoneId + u" (operation "
                      + operationId.text() + u") was not finished; it stays set aside for the next setup of that name",
                  describeException(failure));
        std::rethrow_exception(failure);
    }
    // The service will never commit its player, and none was made: nothing stands in the way of a
    // new one.
    logNotResumed(QStringLiteral("registration set aside"), record, QStringLiteral("it stays set aside"),
                  QStringLiteral("the service will never commit its player"));
    co_return std::nullopt;
}

Task<> DeviceProvisioningCoordinator::forgetRevokedSetAside(RecoveryOperationId operationId,
                                                           std::optional<QString> deviceId)
{
    // The device id this attempt learned, if the list had none. The credential and the recovery
    // key go before the list's entry, so that a stop in between leaves an entry that the next
    // setup of this name asks the service about, and forgets, once more.
    try {
        const std::optional<LocalProvisioningOperation> copy = co_await m_operations.read();
        if (copy && copy->operationId == operationId && copy->deviceId)
            deviceId = copy->deviceId;
        if (deviceId)
            co_await m_credentials.clear(*deviceId);
        co_await m_keys.remove(operationId);
        co_await m_operations.clear(operationId);
        co_await m_operations.forgetSetAside(operationId);
    } catch (const std::exception &error) {
        Log::warn(kProvisioningTag,
                  u"could not forget the registration " + operationId.text() + u", whose player the service revoked",
                  QString::fromUtf8(error.what()));
    }
}

Task<std::optional<ProvisioningCompletion>> DeviceProvisioningCoordinator::registerFrom(
    std::optional<LocalProvisioningOperation> operation, QString deviceName, QString hostName, QString zoneId,
    bool keepDead)
{
    if (operation) {
        const RecoveryOperationId operationId = operation->operationId;
        Resumed resumed = co_await resume(*operation);
        if (resumed.completion)
            co_return std::move(resumed.completion);
        if (resumed.revoked && keepDead)
            throw ProvisionedPlayerGoneException(QStringLiteral("the operation's player was revoked"));
        if (resumed.dead && keepDead)
            co_return std::nullopt;
        if (resumed.dead)
            co_await discard(operationId);
        // The record as the resume left it (its phase may have moved), or none once forgotten.
        // (Not a conditional expression: this compiler mishandles a co_await inside one.)
        operation.reset();
        if (!resumed.dead)
            operation = co_await m_operations.read();
    }
    if (!operation)
        operation = co_await createOperation(LocalProvisioningKind::registration, zoneId, deviceName);

    RecoveryKeyMaterial material = co_await recoveryMaterial(operation->operationId);
    std::optional<HostInstallationIdentity> identity;
    IdentityWipe wipeIdentity(identity);
    identity = co_await m_identities.readOrCreate(hostName);
    co_await m_operations.write(operation->copyWith(LocalProvisioningPhase::dispatching));
    ModernProvisioningInput input(operation->operationId, material.publicKey(), material.secret(), identity->wireId(),
                                  identity->name(), identity->secret());
    material.wipe();
    identity->wipe();
    ModernRegistrationRequest request{operation->zoneId.value_or(QString()), operation->deviceName.value_or(QString()),
                                      operation->platform, operation->appVersion, input};
    input.wipe();
    std::exception_ptr failure;
    std::optional<ProvisioningReceipt> receipt;
    try {
        receipt = co_await m_remote.registerDevice(request);
    } catch (...) {
        failure = std::current_exception();
    }
    request.input.wipe();
    if (failure)
        std::rethrow_exception(failure);
    ProvisioningCompletion completion = co_await persistAndAcknowledge(std::move(*receipt), operation->operationId);
    co_return completion;
}

Task<ModernPairingSession> DeviceProvisioningCoordinator::startPairing(QString hostName)
{
    co_await requireModernCapability();
    std::optional<LocalProvisioningOperation> operation =
        co_await matchingRecord(LocalProvisioningKind::pairing, std::nullopt, std::nullopt);
    if (operation) {
        Resumed resumed = co_await resumeStored(*operation);
        if (resumed.completion)
            throw ProvisioningAlreadyCompletedException();
        operation.reset();
        if (!resumed.dead)
            operation = co_await m_operations.read();
    }
    if (!operation)
        operation = co_await createOperation(LocalProvisioningKind::pairing, std::nullopt, std::nullopt);

    RecoveryKeyMaterial material = co_await recoveryMaterial(operation->operationId);
    std::optional<HostInstallationIdentity> identity;
    IdentityWipe wipeIdentity(identity);
    identity = co_await m_identities.readOrCreate(hostName);
    co_await m_operations.write(operation->copyWith(LocalProvisioningPhase::pairingStarting));
    ModernProvisioningInput input(operation->operationId, material.publicKey(), material.secret(), identity->wireId(),
                                  identity->name(), identity->secret());
    material.wipe();
    identity->wipe();
    ModernPairingStartRequest request{hostPlatform(), hostAppVersion(), input};
    input.wipe();
    std::exception_ptr failure;
    std::optional<ModernPairingSession> session;
    try {
        session = co_await m_remote.startPairing(request);
    } catch (...) {
        failure = std::current_exception();
    }
    request.input.wipe();
    if (failure)
        std::rethrow_exception(failure);
    if (!(session->status().operationId == operation->operationId)) {
        session->wipe();
        throw ProvisioningRecoveryRequiredException();
    }
    co_await m_operations.write(operation->copyWith(LocalProvisioningPhase::uncommitted));
    co_return std::move(*session);
}

Task<ProvisioningStatus> DeviceProvisioningCoordinator::pollPairing(ModernPairingSession session)
{
    ProvisioningStatus status = co_await m_remote.pollPairing(session.pairingSessionId(), session.sessionSecret());
    if (!(status.operationId == session.status().operationId))
        throw ProvisioningRecoveryRequiredException();
    co_return status;
}

Task<ProvisioningCompletion> DeviceProvisioningCoordinator::finalizePairing(QString hostName, ModernPairingSession session)
{
    co_await requireModernCapability();
    const RecoveryOperationId operationId = session.status().operationId;
    LocalProvisioningOperation operation = co_await activeOperation(operationId, LocalProvisioningKind::pairing);
    Resumed resumed = co_await resumeStored(operation);
    if (resumed.completion)
        co_return std::move(*resumed.completion);
    if (resumed.dead)
        throw ProvisioningRecoveryRequiredException();
    operation = co_await activeOperation(operationId, LocalProvisioningKind::pairing);

    RecoveryKeyMaterial material = co_await recoveryMaterial(operationId);
    std::optional<HostInstallationIdentity> identity;
    IdentityWipe wipeIdentity(identity);
    identity = co_await m_identities.readOrCreate(hostName);
    co_await m_operations.write(operation.copyWith(LocalProvisioningPhase::dispatching));
    std::exception_ptr failure;
    std::optional<ProvisioningReceipt> receipt;
    try {
        receipt = co_await m_remote.finalizePairing(identity->wireId(), identity->name(), identity->secret(),
                                                    operationId, material.secret(), session.sessionSecret());
    } catch (...) {
        failure = std::current_exception();
    }
    material.wipe();
    identity->wipe();
    if (failure)
        std::rethrow_exception(failure);
    co_return co_await persistAndAcknowledge(std::move(*receipt), operationId);
}

Task<std::optional<ProvisioningCompletion>> DeviceProvisioningCoordinator::recover()
{
    std::optional<LocalProvisioningOperation> operation = co_await m_operations.read();
    if (!operation)
        co_return std::nullopt;
    Resumed resumed = co_await resumeStored(std::move(*operation));
    co_return std::move(resumed.completion);
}

Task<> DeviceProvisioningCoordinator::completeHostCommit(RecoveryOperationId operationId)
{
    const LocalProvisioningOperation operation = co_await activeOperation(operationId, std::nullopt);
    if (operation.phase != LocalProvisioningPhase::acknowledged)
        throw ProvisioningRecoveryRequiredException();
    const std::optional<DeviceScopedCredential> stored = co_await storedCredentialOf(operation.deviceId);
    if (!stored)
        throw ProvisioningRecoveryRequiredException();
    co_await discard(operationId);
}

Task<> DeviceProvisioningCoordinator::requireCompatibleRegistration(QString deviceName, QString zoneId)
{
    co_await matchingRecord(LocalProvisioningKind::registration, zoneId, deviceName);
}

} // namespace qavi
