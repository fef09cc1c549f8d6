/*
 * Drives the host's account sessions against the fake service and the real keyring, from signing
 * in through token refresh to sign-ins that overlap. Each test that signs in builds its own rig,
 * which empties the keyring item first, so no token is left over from an earlier test. A test
 * shapes the fake account or the watched store, acts through `rig.sessions`, and then compares
 * what has to agree: the session in memory, the token in the keyring, the requests the service
 * recorded and the number of publishes. Failures are reduced to short strings, so a data row can
 * name the exact outcome it expects.
 */
#include "core/logging/app_logger.h"
#include "features/playback_host/account/host_account_session.h"
#include "features/playback_host/application/host_failure_classifier.h"
#include "features/playback_host/data/recovery_receipt.h"
#include "gen/qavi/music/v1/customer_service_client.h"
#include "host_account_test_rig.h"
#include "qavi/music/v1/auth.pb.h"
#include "qavi/music/v1/customer.pb.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using test::AccountRig;
using test::FakeAccountService;
using test::failureKindOf;

namespace {

// The location options as one line each: "<zone name> @ <branch name>: <registered>/<allowed>".
QStringList describe(const QList<HostLocationOption> &options)
{
    // The lines keep the order of the options, so a comparison also checks the order. The names
    // fill %1 and %2 in one call and the counts then fill %3 and %4: 2 registered of 5 allowed
    // ends in "2/5".
    QStringList lines;
    for (const auto &option : options)
        lines << QStringLiteral("%1 @ %2: %3/%4")
                     .arg(option.zoneName, option.branchName)
                     .arg(option.registeredCount)
                     .arg(option.allowedCount);
    return lines;
}

// A call made with the session's setup transport, as the host's other operations make theirs.
std::function<Task<QString>()> customerNameCall(std::shared_ptr<HostAccountSession> session)
{
    // Returned as a function rather than a running task because withAccountRefresh may have to
    // make the call a second time. The inner coroutine goes through coInvoke because a coroutine
    // lambda reads its captures from the closure object, which must still exist when the coroutine
    // resumes after its co_await.
    return [session]() -> Task<QString> {
        return coInvoke([session]() -> Task<QString> {
            // Asked for on every run, so a repeat after a refresh picks up the transport the
            // session has by then. The local pointer keeps that transport alive until the answer
            // is in.
            const std::shared_ptr<ApiTransport> transport = session->branchTransport();
            music::v1::GetCustomerRequest request;
            request.set_customer_id(session->customerId().toStdString());
            const auto answer = co_await music::v1::CustomerServiceClient(*transport).getCustomer(request);
            co_return QString::fromStdString(answer.customer().name());
        });
    };
}

// Counterpart of failureKindOf for errors that have not been turned into a
// HostPresentationFailure. It keeps both code and message, so permissionDenied with "not yours"
// becomes "[permission_denied] not yours". A task that succeeds gives "none" and its value is
// dropped.
QString connectFailureOf(Task<QString> &&task)
{
    try {
        test::await(std::move(task));
    } catch (const ConnectError &error) {
        return error.toString();
    } catch (const std::exception &error) {
        return u"other: " + QString::fromUtf8(error.what());
    }
    return QStringLiteral("none");
}

} // namespace

// Staff sign-in on the host, its token refresh and the refresh token in the real Secret Service
// (the private D-Bus session of scripts/with-test-services), against the fake service.
class TestHostAccountSignIn : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A skip here skips every test of the class. The check has to come first because the
    // constructor of AccountRig already talks to the keyring. A variable that is set but empty
    // counts as missing.
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("No D-Bus session: run through scripts/with-test-services");
    }

    void signInReadsLocationsAndKeepsTheRefreshToken()
    {
        AccountRig rig;
        // A second zone in the existing branch, with room for 3 players and none registered. It
        // makes the test cover more than one location and shows up below as "0/3".
        rig.accounts.zones.push_back({QStringLiteral("zone-terrace"), QStringLiteral("Sân thượng"),
                                      rig.accounts.branches.front().id, 3, 0});
        // The spaces around the e-mail are deliberate: the request recorded by the service is
        // compared with the bare address further down.
        const HostAuthorization authorization =
            test::await(rig.sessions.authenticate(u"  " + rig.accounts.email + u" ", rig.accounts.password));

        QCOMPARE(authorization.customerName, rig.accounts.customerName);
        QCOMPARE(describe(authorization.locations),
                 QStringList({QStringLiteral("Sảnh chính @ Chi nhánh 1: 2/5"), QStringLiteral("Sân thượng @ Chi nhánh 1: 0/3")}));
        QCOMPARE(authorization.locations.front().locationId, rig.accounts.zones.front().id);
        // The id is built from the clock, and nothing moves the manual time during the test, so
        // the expected value can be computed exactly.
        QCOMPARE(authorization.authorizationId,
                 u"account-" + QString::number(rig.time.utcNow().time_since_epoch().count()));
        // An account may choose among its locations. A fixed location belongs to an approved
        // pairing code.
        QCOMPARE(authorization.fixedLocationId, std::nullopt);
        // The authorization handed to the caller and the one the sessions remember must be equal,
        // or the screens would work with a different sign-in than the host.
        QCOMPARE(rig.sessions.currentAuthorization(), authorization);
        QCOMPARE(rig.publishes, 1);

        // The refresh token round-trips through the Secret Service.
        QCOMPARE(rig.storedToken(), rig.accounts.lastRefreshToken());

        // Login is sent with the trimmed e-mail and no credential; the rest with the account's proof.
        const auto login = rig.service.requestsTo(FakeAccountService::kLoginPath);
        QCOMPARE(login.size(), size_t(1));
        music::v1::LoginRequest sent;
        // Kept in a variable because ParseFromArray reads through a bare pointer into these bytes.
        const QByteArray body = login.front().message();
        QVERIFY(sent.ParseFromArray(body.constData(), int(body.size())));
        QCOMPARE(QString::fromStdString(sent.email()), rig.accounts.email);
        QCOMPARE(sent.client(), music::v1::LOGIN_CLIENT_APP);
        // The header must be absent altogether, not merely empty.
        QVERIFY(!login.front().hasHeader("authorization"));
        for (const QString &path : {FakeAccountService::kGetCustomerPath, FakeAccountService::kListZonesPath,
                                    FakeAccountService::kListDevicesPath}) {
            const auto requests = rig.service.requestsTo(path);
            // Guards the front() below: QVERIFY leaves the test when a path was not called, before
            // an empty list is read.
            QVERIFY(!requests.empty());
            QCOMPARE(requests.front().header("authorization"), "Bearer " + rig.accounts.lastAccessToken().toUtf8());
        }
    }

    void zonesThatCannotBeOffered_data()
    {
        // Each row spoils one condition and keeps the others good, so a zone left out can be put
        // down to that condition alone.
        QTest::addColumn<QString>("zoneName");
        QTest::addColumn<int>("maxDevices");
        QTest::addColumn<QString>("branchName");
        QTest::addColumn<bool>("branchKnown");
        QTest::newRow("no room for players") << "Kho" << 0 << "Chi nhánh 2" << true;
        QTest::newRow("blank zone name") << " \t" << 4 << "Chi nhánh 2" << true;
        QTest::newRow("unknown branch") << "Kho" << 4 << "Chi nhánh 2" << false;
        QTest::newRow("nameless branch") << "Kho" << 4 << "  " << true;
    }
    void zonesThatCannotBeOffered()
    {
        QFETCH(QString, zoneName);
        QFETCH(int, maxDevices);
        QFETCH(QString, branchName);
        QFETCH(bool, branchKnown);
        AccountRig rig;
        const QString branchId = QStringLiteral("branch-2");
        // In the "unknown branch" row the branch is not added, so the zone refers to an id that
        // the service's branches do not contain.
        if (branchKnown)
            rig.accounts.branches.push_back({branchId, branchName});
        rig.accounts.zones.push_back({QStringLiteral("zone-x"), zoneName, branchId, maxDevices, 0});
        const HostAuthorization authorization =
            test::await(rig.sessions.authenticate(rig.accounts.email, rig.accounts.password));
        // A zone that cannot be offered is dropped without failing the sign-in: the account still
        // gets the one good location it had from the start.
        QCOMPARE(describe(authorization.locations), QStringList{QStringLiteral("Sảnh chính @ Chi nhánh 1: 2/5")});
    }

    void deniedBeforeAnyCall_data()
    {
        // The spaces and the tab trim down to nothing, so that row must behave like the empty
        // e-mail. The other half of each pair is filled in, which leaves one reason for the
        // refusal.
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::newRow("e-mail of spaces") << " \t " << "m@t-khau đúng";
        QTest::newRow("empty e-mail") << "" << "m@t-khau đúng";
        QTest::newRow("empty password") << "staff@quanhanh.example" << "";
    }
    void deniedBeforeAnyCall()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        AccountRig rig;
        QCOMPARE(failureKindOf(rig.sessions.authenticate(email, password)), QStringLiteral("authenticationDenied"));
        // An empty request list shows that the input is judged before the service is contacted.
        // The empty store log adds that neither a write nor a clear was tried, so a token kept
        // earlier would not be touched by such an attempt.
        QVERIFY(rig.service.requests().empty());
        QVERIFY(rig.store.log.isEmpty());
        QCOMPARE(rig.sessions.currentAuthorization(), std::nullopt);
    }

    void unusableSignInAnswers_data()
    {
        // `customerAsked` tells how far the sign-in gets. Faults in the login answer must stop it
        // before the customer is requested; a blank customer name can be noticed only after that
        // request.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("customerAsked");
        QTest::newRow("wrong password") << "password" << false;
        QTest::newRow("device token as access token") << "device-token" << false;
        QTest::newRow("access token with a trailing space") << "trailing-space" << false;
        QTest::newRow("access token with a leading space") << "leading-space" << false;
        QTest::newRow("empty refresh token") << "no-refresh" << false;
        QTest::newRow("no user") << "no-user" << false;
        QTest::newRow("user without customer") << "no-customer" << false;
        QTest::newRow("blank customer name") << "blank-name" << true;
    }
    void unusableSignInAnswers()
    {
        QFETCH(QString, change);
        QFETCH(bool, customerAsked);
        AccountRig rig;
        QString password = rig.accounts.password;
        if (change == u"password")
            password += u'!';
        else if (change == u"blank-name")
            rig.accounts.customerName = QStringLiteral("  ");
        // The hook alters the login answer on its way out of the fake service. The "password" and
        // "blank-name" rows match no branch here, since they were prepared above and leave the
        // answer as it is.
        rig.accounts.editLogin = [change](music::v1::LoginResponse &answer) {
            // Copied before the answer is changed, because the two rows with a space build the new
            // token from the old one.
            const std::string access = answer.access_token();
            if (change == u"device-token")
                answer.set_access_token(QString(deviceTokenPrefix() + QStringLiteral("0123456789abcdef")).toStdString());
            else if (change == u"trailing-space")
                answer.set_access_token(access + " ");
            else if (change == u"leading-space")
                answer.set_access_token(" " + access);
            else if (change == u"no-refresh")
                answer.clear_refresh_token();
            else if (change == u"no-user")
                answer.clear_user();
            else if (change == u"no-customer")
                answer.mutable_user()->clear_customer_id();
        };
        QCOMPARE(failureKindOf(rig.sessions.authenticate(rig.accounts.email, password)),
                 QStringLiteral("authenticationDenied"));
        // One request for the blank name and none for the other rows. Zones are not listed in any
        // row, so the sign-in ends at the customer at the latest.
        QCOMPARE(rig.calls(FakeAccountService::kGetCustomerPath), size_t(customerAsked ? 1 : 0));
        QCOMPARE(rig.calls(FakeAccountService::kListZonesPath), size_t(0));
        // A refused sign-in must leave no trace: no token in the keyring, no current authorization
        // and no publish to announce one.
        QCOMPARE(rig.storedToken(), std::nullopt);
        QCOMPARE(rig.sessions.currentAuthorization(), std::nullopt);
        QCOMPARE(rig.publishes, 0);
    }

    void anotherCustomersHostRefusesTheAccount()
    {
        AccountRig rig;
        // Binds the host to a customer other than the fake account's, so the
        // requireCustomerContext hook of the rig throws customerMismatch although the credentials
        // are right.
        rig.boundCustomer = QStringLiteral("7e0c9a1b-2c3d-4e5f-8a9b-0c1d2e3f4a5b");
        QCOMPARE(failureKindOf(rig.sessions.authenticate(rig.accounts.email, rig.accounts.password)),
                 QStringLiteral("customerMismatch"));
        // The account's token must not remain on a host that belongs to someone else.
        QCOMPARE(rig.storedToken(), std::nullopt);
        QCOMPARE(rig.sessions.currentAuthorization(), std::nullopt);
    }

    void refreshTokenThatCannotBeStoredFailsTheSignIn()
    {
        AccountRig rig;
        // The watched store throws before the real store is reached. The sign-in has to fail with
        // it: an account whose refresh token was not kept must not become current or be published.
        rig.store.failWrites = true;
        QCOMPARE(failureKindOf(rig.sessions.authenticate(rig.accounts.email, rig.accounts.password)),
                 QStringLiteral("unknown"));
        QCOMPARE(rig.sessions.currentAuthorization(), std::nullopt);
        QCOMPARE(rig.publishes, 0);
    }

    void twoUnauthenticatedAnswersShareOneRefresh()
    {
        AccountRig rig;
        test::await(rig.sessions.authenticate(rig.accounts.email, rig.accounts.password));
        // Both calls below work on this one session object, which is what lets them share the
        // refresh.
        const auto session = rig.sessions.currentSession();
        const QString firstRefresh = rig.accounts.lastRefreshToken();
        // From here the service refuses the access token the session holds, while the refresh
        // token is still good.
        rig.accounts.expireAccessTokens();

        // Both calls are under way before the test waits for either, so each meets the expired
        // token. One reads locations and the other the customer, which shows that calls of
        // different result types join the same refresh.
        test::TaskProbe<QList<HostLocationOption>> first(rig.sessions.withAccountRefresh<QList<HostLocationOption>>(
            session, [session] { return HostAccountSessions::locationsFor(session); }));
        test::TaskProbe<QString> second(rig.sessions.withAccountRefresh<QString>(session, customerNameCall(session)));
        QTRY_VERIFY(first.done() && second.done());

        QVERIFY2(first.succeeded(), qPrintable(first.errorText()));
        QVERIFY2(second.succeeded(), qPrintable(second.errorText()));
        QCOMPARE(describe(*first.value()), QStringList{QStringLiteral("Sảnh chính @ Chi nhánh 1: 2/5")});
        QCOMPARE(*second.value(), rig.accounts.customerName);
        // A second refresh would be more than waste: the refresh token changes with each one, as
        // the comparison with `firstRefresh` shows, so the later call could present a token
        // already replaced.
        QCOMPARE(rig.calls(FakeAccountService::kRefreshPath), size_t(1));
        QCOMPARE(session->refreshGeneration(), quint64(1));
        QCOMPARE(session->accessToken(), rig.accounts.lastAccessToken());
        QVERIFY(session->refreshToken() != firstRefresh);
        // The replaced token has to reach the keyring as well as the session, or the host would
        // keep one that is out of date.
        QCOMPARE(rig.storedToken(), rig.accounts.lastRefreshToken());
        // Each call was made twice: once refused, once with the new proof.
        QCOMPARE(rig.calls(FakeAccountService::kGetCustomerPath), size_t(1 + 2));
        // The last customer request is the repeated one, and it must carry the access token issued
        // by the refresh.
        QCOMPARE(rig.service.requestsTo(FakeAccountService::kGetCustomerPath).back().header("authorization"),
                 "Bearer " + rig.accounts.lastAccessToken().toUtf8());
        QVERIFY(rig.sessions.currentAuthorization());
    }

    void aSecondUnauthenticatedAnswerIsNotRefreshedAgain()
    {
        AccountRig rig;
        test::await(rig.sessions.authenticate(rig.accounts.email, rig.accounts.password));
        const auto session = rig.sessions.currentSession();
        int calls = 0;
        const std::function<Task<QString>()> refused = [&calls]() -> Task<QString> {
            ++calls;
            // The co_return after the throw is not reached, but it makes the lambda a coroutine.
            // Without it the error would leave the call itself instead of ending the returned
            // task.
            throw ConnectError(ConnectCode::unauthenticated, QStringLiteral("still no"));
            co_return QString();
        };
        QCOMPARE(connectFailureOf(rig.sessions.withAccountRefresh<QString>(session, refused)),
                 QStringLiteral("[unauthenticated] still no"));
        // One run before the refresh and one after it. The second refusal goes to the caller
        // unchanged, which keeps a call that is refused for good from looping.
        QCOMPARE(calls, 2);
        QCOMPARE(rig.calls(FakeAccountService::kRefreshPath), size_t(1));
        // The refresh itself went through: the account stays signed in.
        QCOMPARE(rig.sessions.currentSession(), session);
        QCOMPARE(rig.storedToken(), rig.accounts.lastRefreshToken());
    }

    void otherFailuresAreNotRefreshed()
    {
        AccountRig rig;
        test::await(rig.sessions.authenticate(rig.accounts.email, rig.accounts.password));
        const auto session = rig.sessions.currentSession();
        // permissionDenied concerns what the account may do, not whether its token is current, so
        // a new token would not help. The error must come through as thrown, with no refresh
        // request.
        const std::function<Task<QString>()> denied = []() -> Task<QString> {
            throw ConnectError(ConnectCode::permissionDenied, QStringLiteral("not yours"));
            co_return QString();
        };
        QCOMPARE(connectFailureOf(rig.sessions.withAccountRefresh<QString>(session, denied)),
                 QStringLiteral("[permission_denied] not yours"));
        QCOMPARE(rig.calls(FakeAccountService::kRefreshPath), size_t(0));
    }

    void rejectedRefreshForgetsTheAccount_data()
    {
        // The text in `failure` tells the cases apart. For "revoked" it is the service's own
        // message; in the other rows the refresh is answered, and the host rejects the answer or
        // cannot store the new token.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("failure");
        QTest::newRow("refresh token refused") << "revoked" << "[unauthenticated] refresh token revoked";
        QTest::newRow("device token as new access token") << "device-token"
                                                          << "[unauthenticated] Account refresh was rejected";
        QTest::newRow("new access token with a space") << "space" << "[unauthenticated] Account refresh was rejected";
        QTest::newRow("no new refresh token") << "no-refresh" << "[unauthenticated] Account refresh was rejected";
        QTest::newRow("new refresh token cannot be kept") << "store" << "[unauthenticated] Account refresh could not persist";
    }
    void rejectedRefreshForgetsTheAccount()
    {
        QFETCH(QString, change);
        QFETCH(QString, failure);
        AccountRig rig;
        test::await(rig.sessions.authenticate(rig.accounts.email, rig.accounts.password));
        // Makes sure there is a token to lose, otherwise the empty keyring at the end would prove
        // nothing.
        QVERIFY(rig.storedToken());
        const auto session = rig.sessions.currentSession();
        rig.accounts.expireAccessTokens();
        if (change == u"revoked")
            rig.accounts.revokeRefreshTokens();
        // Set after the sign-in, which needs a working write of its own.
        if (change == u"store")
            rig.store.failWrites = true;
        // Edits the refresh answer. In the "revoked" and "store" rows no branch applies, because
        // the fault lies with the service's tokens or with the watched store.
        rig.accounts.editRefresh = [change](music::v1::RefreshResponse &answer) {
            if (change == u"device-token")
                answer.set_access_token(QString(deviceTokenPrefix() + QStringLiteral("0123456789abcdef")).toStdString());
            else if (change == u"space")
                answer.set_access_token(answer.access_token() + " ");
            else if (change == u"no-refresh")
                answer.clear_refresh_token();
        };

        QCOMPARE(connectFailureOf(rig.sessions.withAccountRefresh<QString>(session, customerNameCall(session))), failure);
        QCOMPARE(rig.storedToken(), std::nullopt);
        // The clear must be the last thing the store sees. A write after it would bring back a
        // token for an account that is already forgotten.
        QCOMPARE(rig.store.log.back(), QStringLiteral("clear"));
        QCOMPARE(rig.sessions.currentSession(), nullptr);
        QCOMPARE(rig.sessions.currentAuthorization(), std::nullopt);
        // One publish for the sign-in and one for the loss of the account, so the screens hear of
        // both.
        QCOMPARE(rig.publishes, 2);
        // The generation counts refreshes that were completed, so a rejected one leaves it at 0.
        QCOMPARE(session->refreshGeneration(), quint64(0));
        // The screens see it as a refused sign-in and must sign in again.
        QCOMPARE(classifyHostPresentationFailure(std::make_exception_ptr(ConnectError(ConnectCode::unauthenticated, {}))),
                 HostPresentationFailureKind::authenticationDenied);
        // Run as a coroutine so that an exception from accountFor ends the task, where
        // failureKindOf can name it, instead of escaping while the argument is evaluated. The
        // session is passed as a parameter and so lives in the coroutine frame.
        QCOMPARE(failureKindOf([](std::shared_ptr<HostAccountSession> gone, HostAccountSessions &sessions) -> Task<> {
                     co_return (void)sessions.accountFor(gone->authorizationId());
                 }(session, rig.sessions)),
                 QStringLiteral("authenticationDenied"));
    }

    void overtakenSignIn_data()
    {
        QTest::addColumn<bool>("newerSucceeds");
        QTest::newRow("by a sign-in that succeeds") << true;
        QTest::newRow("by a sign-in that is refused") << false;
    }
    void overtakenSignIn()
    {
        QFETCH(bool, newerSucceeds);
        AccountRig rig;
        // Parks the older sign-in inside its store write, the point where it has a token from the
        // service but is not yet the current account.
        rig.store.holdWrites = true;
        test::TaskProbe<HostAuthorization> older(rig.sessions.authenticate(rig.accounts.email, rig.accounts.password));
        // Once the write is held, the login has been answered, so the last refresh token is the
        // older sign-in's. Read later, it could be the newer one's.
        QTRY_COMPARE(rig.store.heldWrites, 1);
        const QString olderToken = rig.accounts.lastRefreshToken();

        const QString password = newerSucceeds ? rig.accounts.password : QStringLiteral("wrong");
        test::TaskProbe<HostAuthorization> newer(rig.sessions.authenticate(rig.accounts.email, password));
        // A refused sign-in needs no write and must finish while the older one is still held. One
        // that succeeds cannot be waited for here, since its write comes after the older one's
        // clear.
        if (!newerSucceeds)
            QTRY_VERIFY(newer.done());
        // Also turns holding off, so the newer sign-in's write goes straight through.
        rig.store.release();
        QTRY_VERIFY(older.done() && newer.done());

        QCOMPARE(older.failed(), true);
        // The older sign-in had the right password, so it ends as `unknown` and not as
        // authenticationDenied.
        try {
            std::rethrow_exception(older.error());
        } catch (const HostPresentationFailure &failure) {
            QCOMPARE(failure.kind(), HostPresentationFailureKind::unknown);
        }
        // The order is the point of the test. The older token does reach the keyring once
        // released, so it must be cleared again, and the newer token may be written only after
        // that; the other way round the clear would delete the token of the current account.
        QStringList expected{u"write " + olderToken, QStringLiteral("clear")};
        if (newerSucceeds) {
            QVERIFY2(newer.succeeded(), qPrintable(newer.errorText()));
            expected << u"write " + rig.accounts.lastRefreshToken();
            // If both sign-ins had been given the same token, the keyring check below could not
            // tell whose it is.
            QVERIFY(rig.accounts.lastRefreshToken() != olderToken);
            QCOMPARE(rig.storedToken(), rig.accounts.lastRefreshToken());
            QCOMPARE(rig.sessions.currentAuthorization(), *newer.value());
            QCOMPARE(rig.publishes, 1);
        } else {
            // Even a refused attempt overtakes the older one, so the host ends signed out with
            // nothing stored and nothing published.
            QVERIFY(newer.failed());
            QCOMPARE(rig.storedToken(), std::nullopt);
            QCOMPARE(rig.sessions.currentAuthorization(), std::nullopt);
            QCOMPARE(rig.publishes, 0);
        }
        QCOMPARE(rig.store.log, expected);
    }

    void secretsNeverReachTheLog()
    {
        // Installed before the rig so that records from the sign-in are caught too.
        test::InstalledLogger logger;
        AccountRig rig;
        test::await(rig.sessions.authenticate(rig.accounts.email, rig.accounts.password));
        const QString access = rig.accounts.lastAccessToken();
        const QString refresh = rig.accounts.lastRefreshToken();
        const auto session = rig.sessions.currentSession();
        rig.accounts.expireAccessTokens();
        rig.accounts.revokeRefreshTokens();
        // Together with the revoked tokens this makes both the refresh and the clear after it
        // fail, which takes the code through its error paths, where a token could slip into a
        // message.
        rig.store.failClears = true;
        connectFailureOf(rig.sessions.withAccountRefresh<QString>(session, customerNameCall(session)));

        // Without a record from the account code the loop below would pass on an empty log.
        QVERIFY(logger.sink.hasTag(QStringLiteral("playback_host.account")));
        for (const LogRecord &record : logger.sink.records) {
            // The error and stack trace are optional and are searched along with the message,
            // since an exception's text can carry a secret that the message leaves out.
            const QString all = record.message + record.error.value_or(QString()) + record.stackTrace.value_or(QString());
            for (const QString &secret : {access, refresh, rig.accounts.password})
                QVERIFY2(!all.contains(secret), qPrintable(record.message));
        }
    }
};

QAVI_TEST_MAIN(TestHostAccountSignIn)
#include "tst_host_account_sign_in.moc"
