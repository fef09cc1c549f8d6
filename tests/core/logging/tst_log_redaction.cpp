/*
 * Compares log texts with the exact text that must remain after redaction, mostly through
 * redactLogText() and in places through a single rule such as maskEmails(). The tables pair things
 * that must be masked with near misses that must come through unchanged, so a pattern that grows
 * too wide is noticed as well as one that is too narrow. Some rows depend on the order of the
 * rules, because text that one rule has replaced must not be altered by a later one. The list of
 * local folders to shorten is kept between calls and shared by the tests, which is why those that
 * set it also put the standard list back.
 */
#include "core/logging/log_redaction.h"
#include "support/test_main.h"

#include <QTest>

#include <optional>
#include <vector>

using namespace qavi;

namespace {
// The prefix macro is a string literal that joins the text after it at compile time. Standing
// alone, both kinds of key are masked as <redacted-key>.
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
        // The question mark stays, so the log still shows that there was a query; what follows
        // goes as a whole, up to the next blank or quote.
        QTest::newRow("signed url") << "GET https://cdn.qavi.test/t/1.enc?Signature=abc&Expires=9 failed"
                                    << "GET https://cdn.qavi.test/t/1.enc?<redacted> failed";
        QTest::newRow("query ends at a quote") << "url=\"https://x.test/p?a=1\" next" << "url=\"https://x.test/p?<redacted>\" next";
        QTest::newRow("question mark without a scheme") << "is it done? yes" << "is it done? yes";
        // Bearer
        QTest::newRow("bearer lower case") << "authorization: bearer abc.DEF-123_~+/==" << "authorization: Bearer <redacted>";
        // The scheme word matches in lower and upper case and is written back as "Bearer". Three
        // letters are enough for a token here, unlike after "Device".
        QTest::newRow("bearer mixed") << "BEARER xyz" << "Bearer <redacted>";
        // Device scheme
        QTest::newRow("device ordinary words") << "Device is ready now" << "Device is ready now";
        // "Device" is also an ordinary word, so what follows must look like a credential. Six
        // characters with digits are too few, and the next row has 20 letters but no digit; the
        // one after it has 19 letters and a digit, 20 characters in all, and is masked.
        QTest::newRow("device short credential") << "Device abc123" << "Device abc123";
        QTest::newRow("device twenty letters no digit") << "Device abcdefghijklmnopqrst" << "Device abcdefghijklmnopqrst";
        QTest::newRow("device twenty letters one digit") << "Device abcdefghij1klmnopqrs" << "Device <redacted>";
        // Both the scheme rule and the key rule fit this text. The scheme rule has to win, which
        // gives <redacted> and not <redacted-key>.
        QTest::newRow("device scheme before bare token")
            << QString(u"authorization: Device " + kDeviceToken) << "authorization: Device <redacted>";
        // Platform keys
        QTest::newRow("bare device token") << QString(u"token " + kDeviceToken + u" saved") << "token <redacted-key> saved";
        QTest::newRow("bare service token") << QString(u"key=" + kServiceToken) << "key=<redacted-key>";
        // The prefix counts at the start of a word; behind an x it is part of a longer word and
        // the text stays.
        QTest::newRow("prefix inside a word") << QString(u"x" + kDeviceToken) << QString(u"x" + kDeviceToken);
        // JWT
        QTest::newRow("jwt in query goes with the query")
            << "https://a.test/cb?t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig" << "https://a.test/cb?<redacted>";
        // Here the JWT rule does the work. In the row above, the query had already been replaced
        // with the JWT inside it, so nothing was left to match.
        QTest::newRow("jwt alone") << "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln done" << "token <redacted-jwt> done";
        // E-mail
        QTest::newRow("email") << "signed in as staff.one+bgm@cafe-sai-gon.vn today" << "signed in as <redacted-email> today";
        QTest::newRow("at without dotted domain") << "user@localhost and a@b.c" << "user@localhost and a@b.c";
        // Paths
        QTest::newRow("windows profile path") << R"(open C:\Users\Lan Anh\Music\song.mp3 failed)" << "open song.mp3 failed";
        // A path with forward slashes ends at the first blank: /Users/lan/My becomes My, and "
        // Music/a.mp3" follows as it was. The Windows row differs in that the blank in the profile
        // name does not end the path.
        QTest::newRow("mac path with blank") << "/Users/lan/My Music/a.mp3 missing" << "My Music/a.mp3 missing";
        // With nothing behind it, the folder's own name is what remains, without its closing
        // slash.
        QTest::newRow("home folder alone") << "in /home/ only" << "in home only";
        QTest::newRow("linux home path") << "read /home/venue/.local/share/qavi-bgm/logs/app.log: denied"
                                         << "read app.log: denied";
        QTest::newRow("system path untouched") << "see /var/log/syslog" << "see /var/log/syslog";
        // Within a URL, /home/ belongs to an address on a server and not to a local folder, so the
        // path rule must pass it by.
        QTest::newRow("user folder name inside a url")
            << "cover https://cdn.example/home/a.png loaded" << "cover https://cdn.example/home/a.png loaded";
        QTest::newRow("url path under root") << "GET http://10.0.0.2/root/x.json" << "GET http://10.0.0.2/root/x.json";
        // Order: later redactors leave earlier output alone; nothing to do returns the text.
        QTest::newRow("replacement untouched later") << "Bearer <redacted>" << "Bearer <redacted>";
        QTest::newRow("nothing to do") << "Xin chào, quán cà phê" << "Xin chào, quán cà phê";
        QTest::newRow("empty") << "" << "";
    }
    void redactLogText()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // The qualifier is needed: inside this class the plain name would find the test slot,
        // which takes no arguments.
        QCOMPARE(qavi::redactLogText(input), expected);
    }

    // Text that is not well-formed UTF-16 (a Connect error body can carry "\ud800") is redacted
    // all the same: every rule of the table, with a lone surrogate in front.
    void loneSurrogateInFront_data() { redactLogText_data(); }
    void loneSurrogateInFront()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // One high and one low surrogate, each without its partner, must come out as U+FFFD. The
        // blank after it keeps the input at the start of a word, where rules such as the one for
        // keys expect it.
        for (const char16_t stray : {u'\xD800', u'\xDC00'}) {
            const QString in = QString(QChar(stray)) + QLatin1Char(' ') + input;
            const QString out = QString(QChar(QChar::ReplacementCharacter)) + QLatin1Char(' ') + expected;
            QCOMPARE(qavi::redactLogText(in), out);
        }
    }

    void strayHalvesAnywhere()
    {
        const QString pair = QString::fromUtf16(u"\U0001F3B5");   // a well-formed pair stays as it is
        // 0xDBFF is a high half followed by a blank, and 0xDC01 a low half with no high half
        // before it. The first one touches the token and must end it: it comes out as U+FFFD
        // behind <redacted> and is not swallowed by the mask.
        const QString text = QStringLiteral("a ") + pair + QStringLiteral(" Bearer abc") + QChar(0xDBFF)
                             + QStringLiteral(" b") + QChar(0xDC01);
        const QString expected = QStringLiteral("a ") + pair + QStringLiteral(" Bearer <redacted>") + QChar(0xFFFD)
                                 + QStringLiteral(" b") + QChar(0xFFFD);
        QCOMPARE(qavi::redactLogText(text), expected);
        // 0xD83C is the first half of the pair above, here without its second. maskEmails() must
        // cope with it when called directly, not just through redactLogText().
        const QString email = QString(QChar(0xD83C)) + QStringLiteral("x a@b.co");
        QCOMPARE(maskEmails(email), QString(QString(QChar(0xFFFD)) + QStringLiteral("x <redacted-email>")));
    }

    // The user's home and the program's folders count as users' folders wherever they lie; other
    // paths, such as the system's log folder, stay as they are.
    void localFolders_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("home of a system account") << "read /var/lib/qavi-venue/notes.txt: denied"
                                                  << "read notes.txt: denied";
        // A path that is the folder itself keeps the folder's last name, with or without a closing
        // slash.
        QTest::newRow("home alone") << "home is /var/lib/qavi-venue" << "home is qavi-venue";
        QTest::newRow("home with a trailing slash") << "in /var/lib/qavi-venue/ now" << "in qavi-venue now";
        QTest::newRow("data folder on another disk") << "open /mnt/data2/xdg/qavi-bgm/cache/t1.enc failed"
                                                     << "open t1.enc failed";
        QTest::newRow("config folder in quotes") << "wrote '/srv/conf/qavi-bgm/autostart.ini'"
                                                 << "wrote 'autostart.ini'";
        QTest::newRow("cache folder ends at a comma") << "/opt/cache/qavi-bgm/x.part, retrying"
                                                      << "x.part, retrying";
        // A folder has to match up to the end of a path part: qavi-venues begins like qavi-venue
        // but is another folder.
        QTest::newRow("a neighbour of the home") << "read /var/lib/qavi-venues/a.txt" << "read /var/lib/qavi-venues/a.txt";
        QTest::newRow("the system's log folder") << "see /var/log/syslog" << "see /var/log/syslog";
        QTest::newRow("inside an address") << "GET http://10.0.0.2/var/lib/qavi-venue/a.json"
                                           << "GET http://10.0.0.2/var/lib/qavi-venue/a.json";
        QTest::newRow("two paths") << "/var/lib/qavi-venue/a.log -> /mnt/data2/xdg/qavi-bgm/b.log"
                                   << "a.log -> b.log";
        QTest::newRow("users' folders unchanged") << "/home/lan/x.mp3" << "x.mp3";
    }
    void localFolders()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // The home is given with a closing slash and must match without one too. The entry "/"
        // must have no effect: taken as a folder, it would cut /var/log/syslog down to syslog.
        setLocalFoldersToShorten({QStringLiteral("/var/lib/qavi-venue/"), QStringLiteral("/mnt/data2/xdg/qavi-bgm"),
                                  QStringLiteral("/opt/cache/qavi-bgm"), QStringLiteral("/srv/conf/qavi-bgm"),
                                  QStringLiteral("/"), QStringLiteral("relative/qavi-bgm")});
        QCOMPARE(qavi::redactLogText(input), expected);
        setLocalFoldersToShorten(standardLocalFoldersToShorten());
    }

    // Without being told, the redactor takes the folders from the environment as it is when first
    // asked; a home outside /home is shortened like one inside.
    void standardLocalFoldersFollowTheEnvironment()
    {
        const char *names[] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
        // saved runs parallel to names. nullopt marks a variable that was not set and has to be
        // unset again, since an empty value is not the same as none.
        std::vector<std::optional<QByteArray>> saved;
        for (const char *name : names)
            saved.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv("HOME", "/srv/venue");
        qputenv("XDG_DATA_HOME", "/mnt/disk2/data");
        qputenv("XDG_CACHE_HOME", "/mnt/disk2/cache");
        qputenv("XDG_CONFIG_HOME", "/etc/venue-config");
        const QStringList folders = standardLocalFoldersToShorten();
        // The list is handed over explicitly because the redactor may already hold one from an
        // earlier test, and a change in the environment alone would then not reach it.
        setLocalFoldersToShorten(folders);
        // HOME counts as a whole, but an XDG folder counts through its qavi-bgm subfolder. The
        // last path lies next to that subfolder, in /mnt/disk2/data/other, and has to stay
        // complete.
        const QString redacted = qavi::redactLogText(QStringLiteral(
            "/srv/venue/a.txt /mnt/disk2/data/qavi-bgm/b.db /mnt/disk2/cache/qavi-bgm/c.bin "
            "/etc/venue-config/qavi-bgm/d.ini /mnt/disk2/data/other/e.db"));
        // The environment and the folder list go back before the first QCOMPARE, because a failed
        // check leaves the slot at once and later tests would run with the altered values.
        for (std::size_t i = 0; i < saved.size(); ++i) {
            if (saved[i])
                qputenv(names[i], *saved[i]);
            else
                qunsetenv(names[i]);
        }
        setLocalFoldersToShorten(standardLocalFoldersToShorten());
        QCOMPARE(folders, (QStringList{"/srv/venue", "/mnt/disk2/data/qavi-bgm", "/mnt/disk2/cache/qavi-bgm",
                                       "/etc/venue-config/qavi-bgm"}));
        QCOMPARE(redacted, QStringLiteral("a.txt b.db c.bin d.ini /mnt/disk2/data/other/e.db"));
    }

    // Calls the rules without the rest of the chain. Text with nothing to match comes back as it
    // was, and for a JWT the start eyJ and a single dot are enough, as eyJa.b shows.
    void eachRedactorAlone()
    {
        QCOMPARE(maskBearerTokens(QStringLiteral("x Bearer a")), QStringLiteral("x Bearer <redacted>"));
        QCOMPARE(maskEmails(QStringLiteral("a@b.co")), QStringLiteral("<redacted-email>"));
        QCOMPARE(redactUrlQueries(QStringLiteral("a b")), QStringLiteral("a b"));
        QCOMPARE(basenameAbsolutePaths(QStringLiteral("/root/x/y")), QStringLiteral("y"));
        QCOMPARE(maskJwts(QStringLiteral("eyJa.b")), QStringLiteral("<redacted-jwt>"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestLogRedaction)
#include "tst_log_redaction.moc"
