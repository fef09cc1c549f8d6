/*
 * Turns the transfer value types into fixed texts and supplies a participant hash and a ready-made
 * port. The qualified texts and the cancellation text are built from the bare names, and the
 * transfer exceptions put the spec, participant and cancellation texts into their messages, so a
 * string changed here changes those too.
 */
#include "features/player/data/downloads/transfer_types.h"

#include <QHash>

namespace qavi {

QString transferPurposeName(TransferPurpose purpose)
{
    switch (purpose) {
    case TransferPurpose::activePlayback:
        return QStringLiteral("activePlayback");
    case TransferPurpose::standbyPreparation:
        return QStringLiteral("standbyPreparation");
    case TransferPurpose::explicitDownload:
        return QStringLiteral("explicitDownload");
    case TransferPurpose::prefetch:
        return QStringLiteral("prefetch");
    }
    // Reached only by a value outside the enumerators, such as a cast integer, and gives a null
    // string. Leaving out a default label lets compilers warn about an unhandled purpose.
    return {};
}

QString transferCancelReasonName(TransferCancelReason reason)
{
    switch (reason) {
    case TransferCancelReason::supersededByHigherPriority:
        return QStringLiteral("supersededByHigherPriority");
    case TransferCancelReason::ownerAbandoned:
        return QStringLiteral("ownerAbandoned");
    case TransferCancelReason::participantInvalidated:
        return QStringLiteral("participantInvalidated");
    case TransferCancelReason::coordinatorDisposed:
        return QStringLiteral("coordinatorDisposed");
    case TransferCancelReason::admissionClosed:
        return QStringLiteral("admissionClosed");
    }
    return {};
}

QString transferPurposeText(TransferPurpose purpose)
{
    return u"TransferPurpose." + transferPurposeName(purpose);
}

QString transferCancelReasonText(TransferCancelReason reason)
{
    return u"TransferCancelReason." + transferCancelReasonName(reason);
}

QString TransferCancellation::toString() const
{
    QString text = u"TransferCancellation(" + transferCancelReasonName(reason);
    // With activePlayback preempting, the text becomes
    // "TransferCancellation(supersededByHigherPriority, by activePlayback)".
    if (preemptingPurpose)
        text += u", by " + transferPurposeName(*preemptingPurpose);
    text += u')';
    return text;
}

QString TransferSpec::toString() const
{
    return u"TransferSpec(" + trackId + u", " + audioQualityName(quality) + u')';
}

QString TransferParticipant::toString() const
{
    return u"TransferParticipant(" + m_hostId + u'/' + m_deviceId + u", runtime="
           + QString::number(m_runtimeGeneration) + u", authorization=" + QString::number(m_authorizationGeneration)
           + u')';
}

// Hashes the same four fields that operator== compares; a field hashed but not compared would give
// equal participants different hashes.
size_t qHash(const TransferParticipant &participant, size_t seed)
{
    return qHashMulti(seed, participant.hostId(), participant.deviceId(), participant.runtimeGeneration(),
                      participant.authorizationGeneration());
}

std::shared_ptr<TransferParticipantPort> singleDeviceTransferParticipantPort()
{
    // Each call makes a separate port, so invalidating one leaves the others active although their
    // participants compare equal.
    return std::make_shared<TransferParticipantPort>(TransferParticipant(
        QStringLiteral("legacy-singleton"), QStringLiteral("legacy-singleton"), 1, 1));
}

} // namespace qavi
