#pragma once

#include "core/async/cancellation.h"
#include "core/network/authorized_api_transport.h"

#include <memory>

namespace qavi {

class Scheduler;
class TimedNetworkAccess;

// The transport of one device runtime of the playback host: its own connections (so closing it
// aborts exactly its calls), a cancellation signal for work tied to it and a closed flag.
class DeviceRuntimeTransport final : public ApiTransport {
public:
    static inline const QString kCloseReason = QStringLiteral("Device runtime transport closed");

    DeviceRuntimeTransport(QUrl baseUrl, Scheduler &scheduler, CredentialSource source,
                           RejectionReaction onRejected = {});
    ~DeviceRuntimeTransport() override;

    QUrl baseUrl() const override { return m_inner->baseUrl(); }
    QNetworkAccessManager &network() override;
    std::optional<Credential> credential() override;
    void onUnauthenticated(const Credential &sent) override;

    // Cancelled (reason kCloseReason) by the first close().
    const CancellationToken &signal() const { return m_signal; }
    bool isClosed() const { return m_closed; }

    // The first call sets the closed flag, cancels the signal and aborts every call in flight
    // (later requests fail at once); later calls do nothing. Never fails.
    void close();

private:
    std::unique_ptr<TimedNetworkAccess> m_network;
    std::unique_ptr<AuthorizedApiTransport> m_inner;
    CancellationToken m_signal;
    bool m_closed = false;
};

} // namespace qavi
