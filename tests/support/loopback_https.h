#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QUrl>

class QHttpServer;

namespace qavi::test {

// A certificate authority made with OpenSSL at test time and a server certificate for
// 127.0.0.1 and "localhost" that it signed, so tests can serve https on the loopback address.
struct LoopbackTls {
    QSslCertificate authority;
    QSslCertificate serverCertificate;
    QSslKey serverKey;

    static LoopbackTls create();

    // Client settings that trust this authority alone.
    QSslConfiguration clientConfiguration() const;
};

// Makes `server` serve https with `tls` on 127.0.0.1; returns the port (0 on failure).
quint16 listenHttps(QHttpServer &server, const LoopbackTls &tls);

// "https://127.0.0.1:<port><path>".
QUrl loopbackHttpsUrl(quint16 port, const QString &path);

} // namespace qavi::test
