#pragma once

#include <QNetworkReply>
#include <QString>

#include <stdexcept>

namespace qavi {

// A call that failed below the RPC protocol: name lookup, connection, TLS, time-out or a
// connection lost mid-answer. It carries Qt's error code and text unchanged so that callers can
// classify it (retry or give up, which kind of network failure); a service's own rejection is a
// ConnectError instead.
class TransportFailure : public std::runtime_error {
public:
    TransportFailure(QNetworkReply::NetworkError error, QString text);

    QNetworkReply::NetworkError error() const { return m_error; }
    const QString &text() const { return m_text; }

private:
    QNetworkReply::NetworkError m_error;
    QString m_text;
};

} // namespace qavi
