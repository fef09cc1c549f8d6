// The release of schedule audio that departed players kept in the host's one cache: the live
// players are asked again before each release, and a host that cannot tell yet which players are
// live releases nothing. The cache is a recording stand-in; the coordinator is the real one.

#include "features/playback_host/application/host_schedule_audio_retention.h"
#include "features/playback_host/coordinator/host_coordinator.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

namespace {

class RecordingLedger final : public HostScheduleAudioRetentionLedger {
public:
    QStringList retentionOwners() const override { return owners; }
    Task<> releaseRetention(QString owner) override
    {
        released << owner;
        owners.removeAll(owner);
        co_return;
    }

    QStringList owners{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    QStringList released;
};

using LiveSet = std::optional<std::set<QString>>;

} // namespace

Q_DECLARE_METATYPE(LiveSet)

class TestHostScheduleAudioRetention : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The answers of the live set, one per question, in order (the last one repeats).
    void theLivePlayersAreAskedAgainBeforeEachRelease_data()
    {
        QTest::addColumn<QList<LiveSet>>("answers");
        QTest::addColumn<QStringList>("released");
        const LiveSet onlyA = std::set<QString>{QStringLiteral("a")};
        const LiveSet aAndB = std::set<QString>{QStringLiteral("a"), QStringLiteral("b")};
        QTest::newRow("nobody came back") << QList<LiveSet>{onlyA} << QStringList{QStringLiteral("b"), QStringLiteral("c")};
        QTest::newRow("b came back before its release")
            << QList<LiveSet>{onlyA, aAndB} << QStringList{QStringLiteral("c")};
        QTest::newRow("unknown again before b's release")
            << QList<LiveSet>{onlyA, std::nullopt, onlyA} << QStringList{QStringLiteral("c")};
        QTest::newRow("unknown from the start") << QList<LiveSet>{std::nullopt} << QStringList{};
    }
    void theLivePlayersAreAskedAgainBeforeEachRelease()
    {
        QFETCH(QList<LiveSet>, answers);
        QFETCH(QStringList, released);
        RecordingLedger ledger;
        HostScheduleAudioRetention retention(ledger);
        qsizetype asked = 0;
        test::await(retention.reconcile([&]() -> LiveSet {
            const LiveSet answer = answers.at(std::min(asked, answers.size() - 1));
            ++asked;
            return answer;
        }));
        QCOMPARE(ledger.released, released);
    }

    // The coordinator tells the live players only once start-up knows its manifest (or that there
    // is none); before that, a reconciliation over it releases nothing.
    void nothingIsReleasedBeforeStartUpKnowsTheManifest_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QStringList>("released");
        QTest::newRow("manifest needs recovery") << 0 << QStringList{};
        QTest::newRow("upgrade required") << 1 << QStringList{};
        QTest::newRow("upgrade resuming") << 2 << QStringList{};
        QTest::newRow("unconfigured") << 3 << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    }
    void nothingIsReleasedBeforeStartUpKnowsTheManifest()
    {
        QFETCH(int, outcome);
        QFETCH(QStringList, released);
        const HostStartupOutcome outcomes[] = {HostStartupManifestRecovery{3}, HostStartupUpgradeRequired{},
                                               HostStartupUpgradeResuming{}, HostStartupUnconfigured{}};
        RecordingLedger ledger;
        HostScheduleAudioRetention retention(ledger);
        HostCoordinator coordinator(HostCoordinatorServices{}, outcomes[outcome]);
        test::await(retention.reconcile([&coordinator] { return coordinator.liveDeviceIds(); }));
        QCOMPARE(ledger.released, released);
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostScheduleAudioRetention)
#include "tst_host_schedule_audio_retention.moc"
