#pragma once

#include "core/network/api_transport.h"

#include <QNetworkAccessManager>

#include <memory>
#include <vector>

namespace qavi::test {

// A transport for client tests: a fixed base URL, its own network access, a credential the test
// sets, and a record of the credentials that the service rejected.
class FakeApiTransport final : public ApiTransport {
public:
    explicit FakeApiTransport(QUrl baseUrl) : m_baseUrl(std::move(baseUrl)) {}

    QUrl baseUrl() const override { return m_baseUrl; }
    QNetworkAccessManager &network() override { return *m_network; }
    std::optional<Credential> credential() override
    {
        ++credentialReads;
        return currentCredential;
    }
    void onUnauthenticated(const Credential &sent) override { rejected.push_back(sent); }

    // Destroys the network access (and with it every reply in flight).
    void dropNetwork() { m_network.reset(); }

    std::optional<Credential> currentCredential;
    std::vector<Credential> rejected;
    int credentialReads = 0;

private:
    QUrl m_baseUrl;
    std::unique_ptr<QNetworkAccessManager> m_network = std::make_unique<QNetworkAccessManager>();
};

} // namespace qavi::test
