// What an interrupted setup left that recovery cannot finish, and setting it aside so that staff can
// go on adding players while everything it left stays on this computer for support.

#include "features/playback_host/coordinator/host_coordinator.h"

#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/application/host_failure_classifier.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/data/host_secret_bytes.h"
#include "features/playback_host/data/host_setup_draft_store.h"
#include "features/playback_host/data/provisioning_operation_store.h"

#include <chrono>

namespace qavi {

namespace {

const QString kStartupTag = QStringLiteral("playback_host.startup");

QString quoted(const QString &text)
{
    return u'"' + text + u'"';
}

// Why the setup cannot be finished, for the log.
QString whyUnfinishable(const HostSetupLeftover &leftover, const std::optional<QString> &draftReason)
{
    // The tests run from most to least specific: a damaged draft is named even when the record is
    // gone too, and the last answer is left for a readable draft beside a record. The caller
    // passes the reason that came with the draft it set aside; without one the text says
    // "damaged".
    if (leftover.draft == HostSetupLeftover::Draft::damaged)
        return u"its setup draft cannot be read (" + draftReason.value_or(QStringLiteral("damaged")) + u')';
    if (leftover.draft == HostSetupLeftover::Draft::none)
        return QStringLiteral("its setup draft is gone");
    if (!leftover.record)
        return QStringLiteral("its provisioning record is gone");
    return QStringLiteral("its recovery failed");
}

} // namespace

// Reads both stores again and rebuilds m_leftover from what they hold now. The result says whether
// the draft and the record both read, whatever recoveryFailed is; that flag only decides whether
// such a pair is still kept as a leftover. With both readable, false clears m_leftover and returns
// true, while true fills m_leftover and returns true as well.
Task<bool> HostCoordinator::assessSetupLeftover(bool recoveryFailed)
{
    HostSetupLeftover leftover;
    std::optional<HostSetupDraft> draft;
    try {
        draft = co_await m_services.drafts->read();
        leftover.draft = draft ? HostSetupLeftover::Draft::readable : HostSetupLeftover::Draft::none;
    } catch (...) {
        // A read that throws means that something is stored but cannot be used, which must stay
        // apart from an empty store: a damaged draft is still there to be set aside.
        leftover.draft = HostSetupLeftover::Draft::damaged;
    }
    std::optional<LocalProvisioningOperation> record;
    bool recordUnreadable = false;
    // The operation store is optional. Without it there is no record, so a readable draft alone
    // counts as a leftover.
    if (m_services.operations) {
        try {
            record = co_await m_services.operations->read();
        } catch (...) {
            recordUnreadable = true;
        }
    }
    // A record that cannot be read still counts as present, so it is not taken for a finished
    // cleanup. The finishable test below uses the record itself instead and is false for it.
    leftover.record = record || recordUnreadable;

    const bool nothing = leftover.draft == HostSetupLeftover::Draft::none && !leftover.record;
    // A draft and a record that both read are what recovery finishes; only its failure says otherwise.
    const bool finishable = leftover.draft == HostSetupLeftover::Draft::readable && record;
    if (nothing || (finishable && !recoveryFailed)) {
        m_leftover.reset();
        co_return finishable;
    }

    // A device id in the record means the service had already registered the player, so setting
    // the local data aside does not remove it there.
    if (record && record->deviceId) {
        // Named as the service authorized it, so that staff can find it in the dashboard.
        HostLeftoverPlayer player{*record->deviceId, record->deviceName.value_or(*record->deviceId), std::nullopt};
        if (m_services.credentials) {
            try {
                std::optional<DeviceScopedCredential> credential = co_await m_services.credentials->read(*record->deviceId);
                // The names are taken only from a credential that belongs to the recorded device;
                // otherwise the name from the record, or the bare device id, stands.
                if (credential && credential->metadata.deviceId() == *record->deviceId) {
                    player.name = credential->metadata.name();
                    player.zoneName = credential->metadata.zoneName();
                }
                // Only the metadata is needed here, so the token is wiped from memory whether or
                // not the credential matched.
                if (credential)
                    wipeText(credential->token);
            } catch (const std::exception &error) {
                // The credential only improves the name shown to staff. Failing to read it must
                // not stop the leftover from being offered.
                Log::warn(kStartupTag, QStringLiteral("could not read the credential of the player an unfinished "
                                                      "setup registered"),
                          QString::fromUtf8(error.what()));
            }
        }
        // The draft's zone name is a fallback, used only if the draft names the same zone as the
        // record. A draft for another zone would send staff to the wrong place.
        if (!player.zoneName && draft && draft->location.zoneId == record->zoneId)
            player.zoneName = draft->location.zoneName;
        leftover.registered = std::move(player);
    }
    // Assigned after the last await, so m_leftover keeps its former value while the stores are
    // being read and is never seen half filled.
    m_leftover = std::move(leftover);
    co_return finishable;
}

// Called with the failure of a setup. It acts only if that failure asks for recovery, recovery is
// not offered yet, and a record can be read from the store; in every other case the state stays
// untouched.
Task<> HostCoordinator::offerStoredSetupRecovery(std::exception_ptr failure)
{
    if (m_provisioningRecovery || !m_services.operations
        || toHostPresentationFailure(failure).kind() != HostPresentationFailureKind::recoveryRequired)
        co_return;
    std::optional<LocalProvisioningOperation> record;
    try {
        record = co_await m_services.operations->read();
    } catch (const std::exception &error) {
        // Not known to be stored: the failure stays this setup's own.
        Log::warn(kStartupTag, QStringLiteral("could not read the provisioning record after a setup that needs recovery"),
                  QString::fromUtf8(error.what()));
        co_return;
    }
    if (!record)
        co_return;
    // The page asks what the next start would: recovery, and the set-aside once that fails.
    Log::info(kStartupTag, u"an unfinished setup (operation " + record->operationId.text()
                               + u") holds up new setups; its recovery is offered");
    m_provisioningRecovery = true;
    // Passing false means no recovery has failed yet: a readable draft and record leave m_leftover
    // empty, so setAsideUnfinishedSetup refuses for now. A missing or damaged draft fills it at
    // once.
    co_await assessSetupLeftover(false);
    publish();
}

// Moves the draft and then the record aside, logs where each is kept, and clears the recovery
// state only when both steps went through. It relies on an earlier assessSetupLeftover having
// filled m_leftover.
Task<> HostCoordinator::setAsideUnfinishedSetup()
{
    requireInitialized();
    if (!m_leftover) {
        const QString why = QStringLiteral("the unfinished setup can still be finished, so it is not set aside");
        Log::warn(kStartupTag, QStringLiteral("did not set the unfinished setup aside"), why);
        throw HostPresentationFailure(HostPresentationFailureKind::recoveryRequired,
                                      std::make_exception_ptr(StateError(why)));
    }
    // A copy, because the assessment after a failure replaces or clears m_leftover, while the
    // retry reason and the registered player are still needed below.
    const HostSetupLeftover leftover = *m_leftover;

    // The draft first: a stop before the record moves leaves a record without a draft, which the
    // next start offers to set aside again.
    std::optional<HostSetupDraftSetAside> draftKept;
    std::optional<ProvisioningOperationSetAside> recordKept;
    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block, and the failure path has to await a new assessment.
    std::exception_ptr failure;
    try {
        draftKept = co_await m_services.drafts->setAside();
        if (m_services.operations) {
            const auto now = std::chrono::floor<std::chrono::milliseconds>(m_services.clock->utcNow());
            recordKept = co_await m_services.operations->setAside(now.time_since_epoch().count());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Log::warn(kStartupTag, QStringLiteral("did not set the unfinished setup aside"), describeException(failure));
        // What did move stays moved; the page offers the rest again, with the recovery first while
        // it may still finish the setup.
        const bool finishable = co_await assessSetupLeftover(true);
        // The new assessment knows no retry reason, so the earlier one is put back while both
        // parts still read, as when moving the draft itself failed. If the draft moved and the
        // record did not, only the record is left, recovery cannot finish it, and no retry is
        // offered.
        if (m_leftover && finishable)
            m_leftover->retry = leftover.retry;
        // Nothing is left in either store despite the error, so there is nothing to recover. The
        // failure is still thrown to the caller.
        if (!m_leftover)
            m_provisioningRecovery = false;
        publish();
        throw toHostPresentationFailure(failure);
    }

    QString message = u"set the unfinished setup aside, as "
        + whyUnfinishable(leftover, draftKept ? draftKept->reason : std::nullopt);
    message += draftKept ? QString(u"; the setup draft is kept as " + draftKept->path)
                         : QStringLiteral("; no setup draft was left");
    if (recordKept) {
        const QString operation = recordKept->operation ? recordKept->operation->operationId.text()
                                                        : QStringLiteral("that cannot be read");
        message += u"; the provisioning record " + operation + u" is kept in the keyring under " + recordKept->item;
        if (recordKept->operation)
            message += QStringLiteral(" with its recovery key");
        if (recordKept->unreadableListKeptAs)
            message += u"; the set-aside list found there could not be read and is kept as it was under "
                + *recordKept->unreadableListKeptAs;
    } else {
        message += QStringLiteral("; no provisioning record was left");
    }
    if (leftover.retry)
        message += u"; staff chose this although its recovery could still be tried again (it last failed as "
            + hostRecoveryRetryName(*leftover.retry) + u')';
    // The local data is put away but the player stays registered with the service, so the log
    // gives its name, zone and device id for finding it in the dashboard.
    if (leftover.registered) {
        const HostLeftoverPlayer &player = *leftover.registered;
        message += u". The service already made the player " + quoted(player.name)
            + (player.zoneName ? QString(u" in zone " + quoted(*player.zoneName)) : QString()) + u" (device "
            + player.deviceId + u"): remove it in the dashboard if it is not wanted; a setup under the same name "
            + u"and zone takes it over while the service still has it";
    }
    Log::warn(kStartupTag, message);

    // Reached only when both steps succeeded. Clearing both fields before publishing takes the
    // recovery and the set-aside offer away together.
    m_leftover.reset();
    m_provisioningRecovery = false;
    publish();
}

} // namespace qavi
