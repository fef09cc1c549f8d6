/*
 * Checks the values and texts that the playback host's presentation port works with: failure names
 * and messages in English and Vietnamese, who may take an audio output, location lookup, and
 * watching snapshots. Helpers in the unnamed namespace build locations and snapshots, and a stub
 * port holds one snapshot that a test can replace and announce. Two tests are table driven: a slot
 * ending in _data fills rows, and Qt Test runs the slot of the same name once per row. The data of
 * a test is local to its slot, so no slot depends on another having run before it.
 */
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "l10n/app_localizations.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

// Test columns hold their values in QVariant, so the enum has to be a known metatype before
// addColumn and QFETCH use it. The macro specializes a Qt template and therefore has to stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(qavi::HostPresentationFailureKind)

namespace {

// The id fills two of the fields, so it is copied both times, while the zone name is used once and
// can be moved. Tests vary just these two; the rest is fixed filler.
HostLocationOption option(QString locationId, QString zoneName)
{
    return HostLocationOption{locationId, QStringLiteral("branch-1"), QStringLiteral("District 1"), locationId,
                              std::move(zoneName), 1, 3, std::nullopt};
}

// Snapshots built here differ in the computer name alone, which lets a test tell them apart by
// that one string. The device list is empty.
HostPresentationSnapshot snapshotOf(const QString &computerName)
{
    return HostPresentationSnapshot(HostSurfaceRunning{}, computerName, std::nullopt, UsageMode::multi, {});
}

// A port whose operations are never called here; only its snapshots matter.
class SnapshotOnlyPort : public HostPresentationPort {
public:
    // A watcher that registers before any publish is expected to see this value, so the name
    // "first" appears in the expected list of the watching test.
    HostPresentationSnapshot current = snapshotOf(QStringLiteral("first"));

    HostPresentationSnapshot snapshot() const override { return current; }
    std::optional<HostAuthorization> currentAuthorization() const override { return std::nullopt; }
    // Stores the new snapshot before the signal goes out, so a slot that calls snapshot() while
    // handling it reads the same value it was handed. With the two steps swapped it would read the
    // previous one.
    void publish(const HostPresentationSnapshot &next)
    {
        current = next;
        Q_EMIT changes(current);
    }

    // The co_return makes this a coroutine, so the exception thrown by unused() arises in the
    // coroutine body and goes to the task's promise instead of leaving the call as a plain throw.
    Task<HostAuthorization> authenticate(QString, QString) override { co_return unused<HostAuthorization>(); }
    Task<HostPairingChallenge> beginPairing() override { co_return unused<HostPairingChallenge>(); }
    Task<HostPairingPollResult> pollPairing(QString) override { co_return unused<HostPairingPollResult>(); }
    Task<HostSetupCompletion> commitSetup(HostSetupCommitRequest) override { co_return unused<HostSetupCompletion>(); }
    Task<HostSetupCompletion> recoverProvisioning() override { co_return unused<HostSetupCompletion>(); }
    // A co_return with a void expression is valid: the expression is evaluated first, and here
    // that already throws.
    Task<void> setAsideUnfinishedSetup() override { co_return unused<void>(); }
    Task<void> changeUsageMode(QString, UsageMode) override { co_return unused<void>(); }
    Task<QList<HostAudioEndpoint>> listEndpoints() override { co_return unused<QList<HostAudioEndpoint>>(); }
    Task<void> playListenTest(QString, std::chrono::milliseconds, std::optional<QString>) override
    {
        co_return unused<void>();
    }
    Task<void> rebindOutput(QString, QString) override { co_return unused<void>(); }
    Task<void> retryBoundOutput(QString) override { co_return unused<void>(); }
    Task<void> togglePlayback(QString) override { co_return unused<void>(); }
    Task<void> selectDeviceView(QString) override { co_return unused<void>(); }
    Task<HostDeviceRemovalResult> removeDevice(QString, QString) override { co_return unused<HostDeviceRemovalResult>(); }
    Task<void> refreshZoneQuotas() override { co_return unused<void>(); }
    Task<void> cancelSetupSession() override { co_return unused<void>(); }
    Task<void> requestExit() override { co_return unused<void>(); }

private:
    // The template parameter exists just to give the co_return expression the type that the task
    // expects. No value of T is ever made, so T needs no default constructor.
    template<typename T>
    static T unused()
    {
        throw HostPresentationFailure(HostPresentationFailureKind::unknown);
    }
};

} // namespace

// Qt Test finds the tests through the meta-object, so they have to be private slots of a Q_OBJECT
// class. Slots that end in _data are not run as tests themselves.
class TestHostSetupModels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row ties one failure kind to its stable name and to its two user texts. A changed
    // wording in either language has to be changed here as well, since the comparison is exact.
    void failureKinds_data()
    {
        using K = HostPresentationFailureKind;
        // The values streamed into a row are matched to the columns by position, so the order here
        // and in the rows must agree. QFETCH later finds them by column name and needs the same
        // type.
        QTest::addColumn<HostPresentationFailureKind>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("vietnamese");

        QTest::newRow("authenticationDenied")
            << K::authenticationDenied << QStringLiteral("authenticationDenied")
            << QStringLiteral("Sign-in was denied. Check the account and its setup permission.")
            << QStringLiteral("Đăng nhập bị từ chối. Kiểm tra tài khoản và quyền thiết lập.");
        QTest::newRow("networkUnavailable") << K::networkUnavailable << QStringLiteral("networkUnavailable")
                                            << QStringLiteral("Network error. Nothing was changed.")
                                            << QStringLiteral("Lỗi mạng. Không có gì thay đổi.");
        QTest::newRow("rateLimited") << K::rateLimited << QStringLiteral("rateLimited")
                                     << QStringLiteral("Too many setup attempts. Wait up to 10 minutes, then try again.")
                                     << QStringLiteral("Quá nhiều lần thử thiết lập. Hãy chờ tối đa 10 phút rồi thử lại.");
        QTest::newRow("quotaExceeded")
            << K::quotaExceeded << QStringLiteral("quotaExceeded")
            << QStringLiteral("This zone is full. Choose another zone, or remove a player first.")
            << QStringLiteral("Khu vực này đã đầy. Hãy chọn khu vực khác hoặc xóa bớt một bộ phát.");
        QTest::newRow("outputUnavailable") << K::outputUnavailable << QStringLiteral("outputUnavailable")
                                           << QStringLiteral("That output is gone or in use. Choose another one.")
                                           << QStringLiteral("Ngõ ra đó không còn hoặc đang được dùng. Hãy chọn ngõ ra khác.");
        QTest::newRow("recoveryRequired") << K::recoveryRequired << QStringLiteral("recoveryRequired")
                                          << QStringLiteral("Finish the unfinished setup first.")
                                          << QStringLiteral("Hãy hoàn tất lần thiết lập còn dở trước.");
        QTest::newRow("customerMismatch")
            << K::customerMismatch << QStringLiteral("customerMismatch")
            << QStringLiteral("This account belongs to a different customer. Existing players were not changed.")
            << QStringLiteral("Tài khoản này thuộc khách hàng khác. Các bộ phát hiện có không bị thay đổi.");
        QTest::newRow("unsupported") << K::unsupported << QStringLiteral("unsupported")
                                     << QStringLiteral("This server cannot complete this setup. Contact support.")
                                     << QStringLiteral("Máy chủ không thực hiện được thiết lập này. Hãy liên hệ hỗ trợ.");
        QTest::newRow("unknown") << K::unknown << QStringLiteral("unknown")
                                 << QStringLiteral("Setup failed. Try again, or contact support if it keeps failing.")
                                 << QStringLiteral("Thiết lập thất bại. Hãy thử lại, hoặc liên hệ hỗ trợ nếu vẫn lỗi.");
    }

    void failureKinds()
    {
        QFETCH(HostPresentationFailureKind, kind);
        QFETCH(QString, name);
        QFETCH(QString, english);
        QFETCH(QString, vietnamese);
        QCOMPARE(hostPresentationFailureKindName(kind), name);
        // Both translations are checked from the same row by building one localization object per
        // language, so a text missing in just one language shows up under the row's own name.
        QCOMPARE(hostPresentationFailureText(AppLocalizations(AppLanguage::en), kind), english);
        QCOMPARE(hostPresentationFailureText(AppLocalizations(AppLanguage::vi), kind), vietnamese);
    }

    // The cause stays reachable through cause() for diagnosis, while what() carries nothing but
    // the kind. Because the whole text is compared, any part of the inner message that slipped in
    // would fail the test.
    void failureKeepsItsCauseOutOfItsText()
    {
        const auto cause = std::make_exception_ptr(std::runtime_error("secret detail of the service"));
        const HostPresentationFailure failure(HostPresentationFailureKind::quotaExceeded, cause);
        QCOMPARE(failure.kind(), HostPresentationFailureKind::quotaExceeded);
        // Two exception_ptr values are equal when they refer to the same exception object, so this
        // shows that the cause was passed on and not replaced by another exception with equal
        // text.
        QCOMPARE(failure.cause(), cause);
        QCOMPARE(QString::fromUtf8(failure.what()), QStringLiteral("HostPresentationFailure(quotaExceeded)"));
    }

    // The rows spell out one rule: an output is available when nobody owns it or when the asking
    // player is the owner. An empty asking value stands for a player that does not exist yet.
    void outputAvailability_data()
    {
        QTest::addColumn<std::optional<QString>>("owner");
        QTest::addColumn<std::optional<QString>>("asking");
        QTest::addColumn<bool>("available");
        // Serves as both "no owner" and "no asking player". With an owner of player-a it gives
        // false, but empty against empty gives true, because the output is free.
        const std::optional<QString> none;
        const std::optional<QString> a = QStringLiteral("player-a");
        const std::optional<QString> b = QStringLiteral("player-b");
        QTest::newRow("A's output for a new player") << a << none << false;
        QTest::newRow("A's output for B") << a << b << false;
        QTest::newRow("A's output for A") << a << a << true;
        QTest::newRow("a free output for a new player") << none << none << true;
        QTest::newRow("a free output for B") << none << b << true;
    }

    void outputAvailability()
    {
        QFETCH(std::optional<QString>, owner);
        QFETCH(std::optional<QString>, asking);
        QFETCH(bool, available);
        HostAudioEndpoint endpoint;
        endpoint.selectionToken = QStringLiteral("output-selection-1");
        endpoint.label = QStringLiteral("Speakers");
        // The owner is the one field that changes between rows; the token and label stay the same,
        // so a different result can come just from the owner and the asking player.
        endpoint.ownerDeviceId = owner;
        QCOMPARE(endpoint.availableTo(asking), available);
    }

    // The list holds z1 twice with different zone names, so the name that comes back shows which
    // entry was chosen: Lounge is first and must win over Terrace.
    void locationLookupGivesTheFirstMatch()
    {
        HostAuthorization authorization{QStringLiteral("account-1"), QStringLiteral("Cafe"),
                                        {option(QStringLiteral("z1"), QStringLiteral("Lounge")),
                                         option(QStringLiteral("z1"), QStringLiteral("Terrace")),
                                         option(QStringLiteral("z2"), QStringLiteral("Bar"))},
                                        std::nullopt, std::nullopt};
        // The result is dereferenced without a check, which is fine for ids that the list above
        // contains. The two checks at the end cover ids that have no entry, where the result tests
        // as false.
        QCOMPARE(authorization.location(u"z1")->zoneName, QStringLiteral("Lounge"));
        QCOMPARE(authorization.location(u"z2")->zoneName, QStringLiteral("Bar"));
        QVERIFY(!authorization.location(u"z3"));
        QVERIFY(!authorization.location(u""));
    }

    // Registration itself must deliver the current snapshot, before any change is announced. The
    // first comparison therefore comes before publish, and the second shows that the later value
    // is added once, without a repeat of the first.
    void watchingSnapshotsStartsWithTheCurrentOne()
    {
        SnapshotOnlyPort port;
        QObject context;
        QStringList seen;
        // The handler captures the local list by reference, so nothing may be published after this
        // function has ended. The port and the context live in the same scope.
        port.watchSnapshots(&context, [&](const HostPresentationSnapshot &s) { seen << s.computerName(); });
        QCOMPARE(seen, QStringList{QStringLiteral("first")});
        port.publish(snapshotOf(QStringLiteral("second")));
        QCOMPARE(seen, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file:
// its generated meta-object code has to be compiled where the class is visible.
QAVI_TEST_GUILESS_MAIN(TestHostSetupModels)
#include "tst_host_setup_models.moc"
