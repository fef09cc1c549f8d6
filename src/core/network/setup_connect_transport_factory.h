#pragma once

#include "core/network/api_transport.h"

#include <memory>

namespace qavi {

// The transports of the playback host's setup calls: every request carries "Bearer <proof>" and a
// rejection changes nothing (the caller sees the error). Borrows the network access.
class SetupConnectTransportFactory {
public:
    SetupConnectTransportFactory(QNetworkAccessManager &network, QUrl baseUrl);

    // Throws ArgumentError("bearerProof", "must be non-empty") for a proof that is blank or has a
    // leading or trailing blank.
    std::unique_ptr<ApiTransport> create(const QString &bearerProof) const;

private:
    QNetworkAccessManager &m_network;
    QUrl m_baseUrl;
};

} // namespace qavi
