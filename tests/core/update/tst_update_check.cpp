/*
 * Exercises the update check from version comparison up to the banner the user sees. Small table
 * tests cover versions, manifest entries and download addresses; the later ones run the real check
 * against an https server on the loopback interface. A check fetches the manifest, picks the entry
 * for its platform key and offers it if it is newer and its address is accepted; all other
 * outcomes end as an empty result. The network is real but timeouts follow a manual clock, so a
 * test decides when a deadline passes.
 */
#include "core/theme/app_theme.h"
#include "core/update/presentation/update_banner.h"
#include "core/update/semver.h"
#include "core/update/update_check.h"
#include "support/loopback_https.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QApplication>
#include <QHttpServer>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace qavi;
using namespace std::chrono_literals;

// Registered so that these types can serve as QTest data columns.
Q_DECLARE_METATYPE(SemverComparison)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The release host on 127.0.0.1 over https, answering the manifest path as told.
class ReleaseHost {
public:
    // The TLS material is created before the body runs because both the listening server and the
    // client settings draw on it.
    ReleaseHost() : tls(test::LoopbackTls::create())
    {
        // The handler captures this and reads body, status and silent when a request arrives, so a
        // test may set them after construction but before the check starts.
        server.route(UpdateCheck::kManifestPath.toString(), [this](const QHttpServerRequest &, QHttpServerResponder &&responder) {
            ++requests;
            if (silent) {
                // Never answers: keeps the connection open until the test ends.
                held.push_back(std::make_shared<QHttpServerResponder>(std::move(responder)));
                // Requests are counted before this return, so a test can see that a silent host
                // was reached.
                return;
            }
            responder.write(body, "application/json", status);
        });
        port = test::listenHttps(server, tls);
    }

    // The port is part of the host, since the server does not listen on the default https port;
    // addresses in the manifest have to carry it too.
    QString host() const { return u"127.0.0.1:" + QString::number(port); }
    UpdateCheckSettings settings() const
    {
        UpdateCheckSettings settings;
        settings.releaseHost = host();
        settings.platformKey = QStringLiteral("linux");
        // Makes the client accept the certificate made for this run; without it the connection is
        // refused, as a later test shows.
        settings.sslConfiguration = tls.clientConfiguration();
        return settings;
    }
    QByteArray linuxManifest(const QString &version, const QString &url) const
    {
        const QJsonObject manifest{{QStringLiteral("linux"),
                                    QJsonObject{{QStringLiteral("version"), version}, {QStringLiteral("url"), url}}}};
        return QJsonDocument(manifest).toJson();
    }
    QString downloadUrl() const { return u"https://" + host() + u"/qavi-bgm/qavi-bgm.deb"; }

    // Members are destroyed in reverse order: held responders go first, then the server, then the
    // TLS material.
    test::LoopbackTls tls;
    QHttpServer server;
    quint16 port = 0;
    int requests = 0;
    QByteArray body;
    QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok;
    bool silent = false;
    std::vector<std::shared_ptr<QHttpServerResponder>> held;
};

} // namespace

class TestUpdateCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void semver_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<SemverComparison>("comparison");
        QTest::newRow("patch newer") << "0.15.2" << SemverComparison::newer;
        QTest::newRow("equal") << "0.15.1" << SemverComparison::equal;
        QTest::newRow("older") << "0.14.9" << SemverComparison::older;
        QTest::newRow("minor newer") << "0.16.0" << SemverComparison::newer;
        // Build metadata after the plus sign does not affect the order: this compares as 0.16.0
        // against 0.15.1.
        QTest::newRow("build metadata") << "0.16.0+42" << SemverComparison::newer;
        QTest::newRow("blanks") << "  1.0.0 " << SemverComparison::newer;
        QTest::newRow("numeric, not text order") << "0.15.10" << SemverComparison::newer;
        QTest::newRow("two parts") << "1.0" << SemverComparison::malformed;
        // Pre-release versions are not ordered at all; they count as malformed and so are never
        // offered as updates.
        QTest::newRow("pre-release") << "1.0.0-beta" << SemverComparison::malformed;
        QTest::newRow("leading letter") << "v1.0.0" << SemverComparison::malformed;
        QTest::newRow("negative") << "-1.0.0" << SemverComparison::malformed;
        QTest::newRow("empty part") << "1..0" << SemverComparison::malformed;
        QTest::newRow("four parts") << "1.0.0.0" << SemverComparison::malformed;
        QTest::newRow("empty") << "" << SemverComparison::malformed;
    }

    void semver()
    {
        QFETCH(QString, remote);
        QFETCH(SemverComparison, comparison);
        QCOMPARE(compareSemver(remote, u"0.15.1"), comparison);
        // Without a second argument the comparison is against the application's own version. The
        // same table must hold, so raising that version means adjusting this test and its rows.
        QCOMPARE(compareSemver(remote), comparison);
    }

    void manifestEntries()
    {
        // Takes the value under "e" from the parsed text. Text that is not valid JSON would give
        // an empty object and thus an undefined value, so a typo in a sample looks like a rejected
        // entry.
        const auto parse = [](const char *json) {
            return UpdateManifestEntry::tryParse(QJsonDocument::fromJson(json).object().value(QStringLiteral("e")));
        };
        const auto full = parse("{\"e\": {\"version\": \"1.0.0\", \"url\": \"https://r.example/x\", \"notes\": \"Fixes\"}}");
        QVERIFY(full);
        QCOMPARE(full->notes, std::optional<QString>(QStringLiteral("Fixes")));
        // The notes are optional: a value of the wrong type is dropped and the entry survives,
        // whereas a wrong type in version or url rejects the whole entry.
        const auto numberNotes = parse("{\"e\": {\"version\": \"1.0.0\", \"url\": \"https://r.example/x\", \"notes\": 3}}");
        QVERIFY(numberNotes);
        QCOMPARE(numberNotes->notes, std::nullopt);
        QVERIFY(!parse("{\"e\": {\"version\": \"\", \"url\": \"https://r.example/x\"}}"));
        QVERIFY(!parse("{\"e\": {\"version\": \"1.0.0\"}}"));
        QVERIFY(!parse("{\"e\": {\"version\": 1, \"url\": \"https://r.example/x\"}}"));
        QVERIFY(!parse("{\"e\": \"1.0.0\"}"));

        const auto manifest = UpdateManifest::fromJson(QJsonDocument::fromJson(
            "{\"windows\": {\"version\": \"9.9.9\", \"url\": \"https://r.example/w\"}, \"android\": {\"version\": \"9.9.9\", \"url\": \"https://r.example/a\"}}").object());
        QVERIFY(manifest.windows);
        QVERIFY(manifest.android);
        // Both lookups are empty for different reasons: linux is absent from the manifest, while
        // android was parsed, as checked above, but entryFor does not hand it out.
        QCOMPARE(manifest.entryFor(u"linux"), std::nullopt);
        QCOMPARE(manifest.entryFor(u"android"), std::nullopt);
    }

    void trustedDownloadAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("https on the host") << "https://releases.qavi.music/qavi-bgm/x.deb" << true;
        // Host names are case-insensitive, so the comparison must not depend on the spelling.
        QTest::newRow("host case") << "https://RELEASES.qavi.music/x" << true;
        QTest::newRow("plain http") << "http://releases.qavi.music/x" << false;
        QTest::newRow("other host") << "https://evil.example/x" << false;
        // The expected host is merely a prefix here; the whole host must match, not its beginning.
        QTest::newRow("look-alike host") << "https://releases.qavi.music.evil.example/x" << false;
        // Everything before the @ is user information, so the host of this address is
        // evil.example.
        QTest::newRow("user info trick") << "https://releases.qavi.music@evil.example/x" << false;
        QTest::newRow("not a url") << "https://exa mple.com/%%" << false;
        // A relative address has neither scheme nor host and is not resolved against the release
        // host.
        QTest::newRow("relative") << "/qavi-bgm/x.deb" << false;
    }

    void trustedDownloadAddresses()
    {
        QFETCH(QString, url);
        QFETCH(bool, trusted);
        const UpdateManifestEntry entry{QStringLiteral("1.0.0"), url, std::nullopt};
        QCOMPARE(entry.isDownloadUrlTrusted(QStringLiteral("releases.qavi.music")), trusted);
    }

    void theCheckOverTheNetwork_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<std::optional<QString>>("version");
        // Builds the body without a running server, because the data function runs before the test
        // creates its host.
        const auto manifest = [](const QString &version, const QString &url) {
            return QJsonDocument(QJsonObject{{QStringLiteral("linux"), QJsonObject{{QStringLiteral("version"), version},
                                                                                  {QStringLiteral("url"), url}}}})
                .toJson();
        };
        // The port is filled in by the test: "HOST" stands for the release host.
        const QString url = QStringLiteral("https://HOST/qavi-bgm/qavi-bgm.deb");
        QTest::newRow("newer") << manifest("0.15.2", url) << 200 << std::optional<QString>("0.15.2");
        QTest::newRow("build metadata") << manifest("0.16.0+42", url) << 200 << std::optional<QString>("0.16.0+42");
        QTest::newRow("same") << manifest("0.15.1", url) << 200 << std::optional<QString>();
        QTest::newRow("older") << manifest("0.14.9", url) << 200 << std::optional<QString>();
        QTest::newRow("malformed") << manifest("1.0.0-beta", url) << 200 << std::optional<QString>();
        // Version 9.0.0 would be newer, so the scheme alone decides this row; the next row does
        // the same for the host.
        QTest::newRow("plain http download") << manifest("9.0.0", QStringLiteral("http://HOST/x.deb")) << 200
                                             << std::optional<QString>();
        QTest::newRow("other host") << manifest("9.0.0", QStringLiteral("https://evil.example/x.deb")) << 200
                                    << std::optional<QString>();
        // An entry for another platform is not used as a substitute, however new it is.
        QTest::newRow("only other platforms")
            << QJsonDocument(QJsonObject{{QStringLiteral("macos"), QJsonObject{{QStringLiteral("version"), "9.0.0"},
                                                                              {QStringLiteral("url"), url}}}})
                   .toJson()
            << 200 << std::optional<QString>();
        // Valid JSON, but the manifest has to be an object.
        QTest::newRow("array body") << QByteArray("[]") << 200 << std::optional<QString>();
        QTest::newRow("not json") << QByteArray("<html>") << 200 << std::optional<QString>();
        // The body would be accepted with status 200, so this row shows that the status is checked
        // as well.
        QTest::newRow("not found") << manifest("9.0.0", url) << 404 << std::optional<QString>();
    }

    void theCheckOverTheNetwork()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(std::optional<QString>, version);
        ReleaseHost release;
        QVERIFY(release.port);
        release.body = body.replace("HOST", release.host().toUtf8());
        release.status = QHttpServerResponder::StatusCode(status);
        test::ManualTime time;
        UpdateCheck check(release.settings(), time);
        // Asking for the result is enough to run the check; no start call comes before it.
        const auto entry = test::await(check.result());
        QCOMPARE(release.requests, 1);
        QCOMPARE(entry ? std::optional<QString>(entry->version) : std::nullopt, version);
        QVERIFY(check.isDone());
        // Once done, the stored entry equals the awaited one, and both are empty when there is
        // nothing to offer.
        QCOMPARE(check.available(), entry);
    }

    void theManifestIsFetchedOncePerRun()
    {
        ReleaseHost release;
        release.body = release.linuxManifest(QStringLiteral("0.15.2"), release.downloadUrl());
        test::ManualTime time;
        UpdateCheck check(release.settings(), time);
        QSignalSpy changes(&check, &UpdateCheck::changed);
        check.start();
        // A second start joins the run in progress: one request and one changed signal in total,
        // even with the result awaited twice.
        check.start();
        QVERIFY(test::await(check.result()));
        QVERIFY(test::await(check.result()));
        QCOMPARE(release.requests, 1);
        QCOMPARE(changes.count(), 1);

        check.dismiss();
        QCOMPARE(check.bannerEntry(), std::nullopt);
        // Dismissing hides the entry from the banner but keeps it available, and it emits changed
        // once more.
        QVERIFY(check.available());
        QCOMPARE(changes.count(), 2);
    }

    void aSlowReleaseHostMeansNoUpdate()
    {
        ReleaseHost release;
        release.silent = true;
        test::ManualTime time;
        UpdateCheck check(release.settings(), time);
        check.start();
        // The request travels over the real event loop, so wait until it has arrived before moving
        // the manual clock.
        QTRY_COMPARE(release.requests, 1);
        QVERIFY(!check.isDone());
        // The deadline is 3000 ms: at 2999 the check is still open, and one more millisecond ends
        // it without an answer.
        time.advance(2999ms);
        QVERIFY(!check.isDone());
        time.advance(1ms);
        QCOMPARE(test::await(check.result()), std::nullopt);
        // A timeout is final for the run; no retry is sent.
        QCOMPARE(release.requests, 1);
    }

    void anUntrustedCertificateMeansNoUpdate()
    {
        ReleaseHost release;
        // The manifest offers a newer version at a valid address, so an empty result can come only
        // from the failed TLS handshake.
        release.body = release.linuxManifest(QStringLiteral("9.0.0"), release.downloadUrl());
        auto settings = release.settings();
        settings.sslConfiguration.reset(); // the system's authorities do not know the test's
        test::ManualTime time;
        UpdateCheck check(settings, time);
        QCOMPARE(test::await(check.result()), std::nullopt);
    }

    void aTestDistributionNeverChecks()
    {
        // The logger has to be installed before the call below, since its last record is what gets
        // examined.
        test::InstalledLogger logger;
        QCOMPARE(updatePlatformKey(true), std::nullopt);
        QCOMPARE(logger.sink.records.back().tag, QStringLiteral("app.update"));
        QCOMPARE(logger.sink.records.back().message,
                 QStringLiteral("qavi-bgm-test-distribution: production update checks disabled"));
        QCOMPARE(updatePlatformKey(false), std::optional<QString>(QStringLiteral("linux")));

        ReleaseHost release;
        auto settings = release.settings();
        // Without a platform key the check finishes empty and sends nothing, which the request
        // count of zero confirms.
        settings.platformKey.reset();
        test::ManualTime time;
        UpdateCheck check(settings, time);
        QCOMPARE(test::await(check.result()), std::nullopt);
        QCOMPARE(release.requests, 0);
    }

    void theBanner()
    {
        ReleaseHost release;
        // Outside text with markup in the build metadata: shown as received, never as rich text.
        release.body = release.linuxManifest(QStringLiteral("0.16.0+<b>rc</b>"), release.downloadUrl());
        test::ManualTime time;
        UpdateCheck check(release.settings(), time);
        QList<QUrl> opened;
        // Records the address and reports failure, standing in for a browser that could not be
        // opened.
        const UrlOpener opener = [&opened](const QUrl &url) {
            opened << url;
            return false;
        };
        // While the check runs there is no banner.
        QVERIFY(!buildUpdateBanner(check, AppLocalizations(AppLanguage::en), opener));
        QVERIFY(test::await(check.result()));

        auto english = buildUpdateBanner(check, AppLocalizations(AppLanguage::en), opener);
        QVERIFY(english);
        // Plain text format keeps Qt from detecting markup, so the tags appear literally in the
        // label.
        QCOMPARE(english->messageLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(english->messageLabel()->text(), QStringLiteral("Version 0.16.0+<b>rc</b> is available"));
        QCOMPARE(english->downloadButton()->text(), QStringLiteral("Download"));
        QCOMPARE(english->closeButton()->toolTip(), QStringLiteral("Close"));
        // The language is passed in when a banner is built, so one check can serve banners in two
        // languages.
        auto vietnamese = buildUpdateBanner(check, AppLocalizations(AppLanguage::vi), opener);
        QCOMPARE(vietnamese->messageLabel()->text(), QStringLiteral("Đã có phiên bản 0.16.0+<b>rc</b>"));
        QCOMPARE(vietnamese->downloadButton()->text(), QStringLiteral("Tải về"));

        // A browser that does not open leaves the banner as it is.
        QTest::mouseClick(english->downloadButton(), Qt::LeftButton);
        // One click opens exactly the address from the manifest.
        QCOMPARE(opened, QList<QUrl>{QUrl(release.downloadUrl())});
        QVERIFY(!check.isDismissed());

        // Closing acts on the check and not just on this widget: it marks the entry dismissed, so
        // a later build yields no banner.
        QTest::mouseClick(english->closeButton(), Qt::LeftButton);
        QVERIFY(check.isDismissed());
        QVERIFY(!buildUpdateBanner(check, AppLocalizations(AppLanguage::en), opener));
    }
};

QAVI_TEST_THEMED_MAIN(TestUpdateCheck)

#include "tst_update_check.moc"
