#pragma once

// The values of track transfers: who asks (participants and their ports), what (spec), why
// (purpose), why a transfer stopped (cancellation) and how it ended (outcome), with the failures
// of claiming and committing.

#include "features/player/domain/audio_quality.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

namespace qavi {

// Why a track is fetched; a lower value is more urgent.
enum class TransferPurpose { activePlayback = 0, standbyPreparation = 1, explicitDownload = 2, prefetch = 3 };

enum class TransferCancelReason {
    supersededByHigherPriority,
    ownerAbandoned,
    participantInvalidated,
    coordinatorDisposed,
    admissionClosed,
};

// The value name ("activePlayback", "ownerAbandoned", …).
QString transferPurposeName(TransferPurpose purpose);
QString transferCancelReasonName(TransferCancelReason reason);
// "TransferPurpose.<name>", "TransferCancelReason.<name>".
QString transferPurposeText(TransferPurpose purpose);
QString transferCancelReasonText(TransferCancelReason reason);

inline bool isMoreUrgent(TransferPurpose a, TransferPurpose b)
{
    return static_cast<int>(a) < static_cast<int>(b);
}

struct TransferCancellation {
    TransferCancelReason reason = TransferCancelReason::ownerAbandoned;
    std::optional<TransferPurpose> preemptingPurpose;

    bool operator==(const TransferCancellation &) const = default;
    // "TransferCancellation(<reason>)", or "TransferCancellation(<reason>, by <purpose>)".
    QString toString() const;
};

// One track at one quality.
struct TransferSpec {
    QString trackId;
    AudioQuality quality = AudioQuality::mp3_128;

    bool operator==(const TransferSpec &) const = default;
    bool isCompatibleWith(const TransferSpec &other) const { return *this == other; }
    // "TransferSpec(<trackId>, <quality name>)".
    QString toString() const;
};

// A consumer of transfers: one device runtime at one runtime and authorization generation.
class TransferParticipant {
public:
    TransferParticipant(QString hostId, QString deviceId, qint64 runtimeGeneration, qint64 authorizationGeneration)
        : m_hostId(std::move(hostId)), m_deviceId(std::move(deviceId)), m_runtimeGeneration(runtimeGeneration),
          m_authorizationGeneration(authorizationGeneration)
    {
    }
    const QString &hostId() const { return m_hostId; }
    const QString &deviceId() const { return m_deviceId; }
    qint64 runtimeGeneration() const { return m_runtimeGeneration; }
    qint64 authorizationGeneration() const { return m_authorizationGeneration; }

    bool operator==(const TransferParticipant &) const = default;
    // "TransferParticipant(<host>/<device>, runtime=<n>, authorization=<n>)".
    QString toString() const;

private:
    QString m_hostId;
    QString m_deviceId;
    qint64 m_runtimeGeneration;
    qint64 m_authorizationGeneration;
};

size_t qHash(const TransferParticipant &participant, size_t seed = 0);

// The port through which one runtime claims transfers. Once invalidated it never becomes current
// again. Shared by the runtime that owns it and by every claim made through it; the player's
// streaming threads read the flag while the event loop may invalidate it.
class TransferParticipantPort {
public:
    explicit TransferParticipantPort(TransferParticipant participant) : m_participant(std::move(participant)) {}

    const TransferParticipant &participant() const { return m_participant; }
    bool isActive() const { return m_active.load(std::memory_order_acquire); }
    bool isCurrent(const TransferParticipant &participant) const
    {
        return isActive() && m_participant == participant;
    }
    void invalidate() { m_active.store(false, std::memory_order_release); }

private:
    const TransferParticipant m_participant;
    std::atomic<bool> m_active{true};
};

// The port of the single-device process ("legacy-singleton" twice, generations 1 and 1).
std::shared_ptr<TransferParticipantPort> singleDeviceTransferParticipantPort();

// How a transfer ended.
struct TransferCommitted {};
struct TransferFailed {
    std::exception_ptr error;
};
struct TransferCanceled {
    TransferCancellation cancellation;
};
using TransferOutcome = std::variant<TransferCommitted, TransferFailed, TransferCanceled>;

// A failure with a fixed text, the base of the transfer errors below.
class TransferError : public std::exception {
public:
    const char *what() const noexcept override { return m_text.constData(); }
    QString text() const { return QString::fromUtf8(m_text); }

protected:
    explicit TransferError(const QString &text) : m_text(text.toUtf8()) {}

private:
    QByteArray m_text;
};

class TransferCoordinatorAdmissionClosedException : public TransferError {
public:
    TransferCoordinatorAdmissionClosedException()
        : TransferError(QStringLiteral("TransferCoordinatorAdmissionClosedException"))
    {
    }
};

class TransferCoordinatorDisposedException : public TransferError {
public:
    TransferCoordinatorDisposedException() : TransferError(QStringLiteral("TransferCoordinatorDisposedException")) {}
};

class TransferParticipantInactiveException : public TransferError {
public:
    explicit TransferParticipantInactiveException(const TransferParticipant &participant)
        : TransferError(u"TransferParticipantInactiveException: " + participant.toString()), m_participant(participant)
    {
    }
    const TransferParticipant &participant() const { return m_participant; }

private:
    TransferParticipant m_participant;
};

// An owner tried to commit after it was asked to give up (or after its port went stale).
class TransferSupersededException : public TransferError {
public:
    TransferSupersededException(TransferSpec spec, std::optional<TransferCancellation> cancellation)
        : TransferError(cancellation ? QString(u"TransferSupersededException: " + spec.toString() + u" ("
                                               + cancellation->toString() + u")")
                                     : QString(u"TransferSupersededException: " + spec.toString())),
          m_spec(std::move(spec)), m_cancellation(std::move(cancellation))
    {
    }
    const TransferSpec &spec() const { return m_spec; }
    const std::optional<TransferCancellation> &cancellation() const { return m_cancellation; }

private:
    TransferSpec m_spec;
    std::optional<TransferCancellation> m_cancellation;
};

} // namespace qavi
