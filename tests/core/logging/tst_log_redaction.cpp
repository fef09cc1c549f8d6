#include "core/logging/log_redaction.h"

#include <QTest>

using namespace qavi;

namespace {
const QString kDeviceToken = QStringLiteral(QAVI_DEVICE_TOKEN_PREFIX "_Q2xvdWQtZGV2aWNlLXRva2VuLTAxMjM0NTY3ODkwMTI");
const QString kServiceToken = QStringLiteral(QAVI_SERVICE_TOKEN_PREFIX "_c2VydmljZS10b2tlbg==");
} // namespace

class TestLogRedaction : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void redactLogText_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");

        // URL queries
        QTest::newRow("file url query then words")
            << "opened file:///tmp/a.mp3?token=1&b=2 and more" << "opened file:///tmp/a.mp3?<redacted> and more";
        QTest::newRow("signed url") << "GET https://cdn.qavi.test/t/1.enc?Signature=abc&Expires=9 failed"
                                    << "GET https://cdn.qavi.test/t/1.enc?<redacted> failed";
        QTest::newRow("query ends at a quote") << "url=\"https://x.test/p?a=1\" next" << "url=\"https://x.test/p?<redacted>\" next";
        QTest::newRow("question mark without a scheme") << "is it done? yes" << "is it done? yes";
        // Bearer
        QTest::newRow("bearer lower case") << "authorization: bearer abc.DEF-123_~+/==" << "authorization: Bearer <redacted>";
        QTest::newRow("bearer mixed") << "BEARER xyz" << "Bearer <redacted>";
        // Device scheme
        QTest::newRow("device ordinary words") << "Device is ready now" << "Device is ready now";
        QTest::newRow("device short credential") << "Device abc123" << "Device abc123";
        QTest::newRow("device twenty letters no digit") << "Device abcdefghijklmnopqrst" << "Device abcdefghijklmnopqrst";
        QTest::newRow("device twenty letters one digit") << "Device abcdefghij1klmnopqrs" << "Device <redacted>";
        QTest::newRow("device scheme before bare token")
            << QString(u"authorization: Device " + kDeviceToken) << "authorization: Device <redacted>";
        // Platform keys
        QTest::newRow("bare device token") << QString(u"token " + kDeviceToken + u" saved") << "token <redacted-key> saved";
        QTest::newRow("bare service token") << QString(u"key=" + kServiceToken) << "key=<redacted-key>";
        QTest::newRow("prefix inside a word") << QString(u"x" + kDeviceToken) << QString(u"x" + kDeviceToken);
        // JWT
        QTest::newRow("jwt in query goes with the query")
            << "https://a.test/cb?t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig" << "https://a.test/cb?<redacted>";
        QTest::newRow("jwt alone") << "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln done" << "token <redacted-jwt> done";
        // E-mail
        QTest::newRow("email") << "signed in as staff.one+bgm@cafe-sai-gon.vn today" << "signed in as <redacted-email> today";
        QTest::newRow("at without dotted domain") << "user@localhost and a@b.c" << "user@localhost and a@b.c";
        // Paths
        QTest::newRow("windows profile path") << R"(open C:\Users\Lan Anh\Music\song.mp3 failed)" << "open song.mp3 failed";
        QTest::newRow("mac path with blank") << "/Users/lan/My Music/a.mp3 missing" << "My Music/a.mp3 missing";
        QTest::newRow("home folder alone") << "in /home/ only" << "in home only";
        QTest::newRow("linux home path") << "read /home/venue/.local/share/qavi-bgm/logs/app.log: denied"
                                         << "read app.log: denied";
        QTest::newRow("system path untouched") << "see /var/log/syslog" << "see /var/log/syslog";
        // Order: later redactors leave earlier output alone; nothing to do returns the text.
        QTest::newRow("replacement untouched later") << "Bearer <redacted>" << "Bearer <redacted>";
        QTest::newRow("nothing to do") << "Xin chào, quán cà phê" << "Xin chào, quán cà phê";
        QTest::newRow("empty") << "" << "";
    }
    void redactLogText()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(qavi::redactLogText(input), expected);
    }

    void eachRedactorAlone()
    {
        QCOMPARE(maskBearerTokens(QStringLiteral("x Bearer a")), QStringLiteral("x Bearer <redacted>"));
        QCOMPARE(maskEmails(QStringLiteral("a@b.co")), QStringLiteral("<redacted-email>"));
        QCOMPARE(redactUrlQueries(QStringLiteral("a b")), QStringLiteral("a b"));
        QCOMPARE(basenameAbsolutePaths(QStringLiteral("/root/x/y")), QStringLiteral("y"));
        QCOMPARE(maskJwts(QStringLiteral("eyJa.b")), QStringLiteral("<redacted-jwt>"));
    }
};

QTEST_GUILESS_MAIN(TestLogRedaction)
#include "tst_log_redaction.moc"
