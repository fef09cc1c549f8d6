#include "core/network/connectivity_restored_epoch.h"
#include "core/network/logind_keep_alive.h"
#include "core/network/pairing_keepalive.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace qavi;
using namespace std::chrono_literals;
using qavi::test::ManualTime;

namespace {

// A stand-in for logind's Manager on a private bus: hands out the write end of a pipe per Inhibit
// call and keeps the read end, which sees end-of-file once every copy of the lock is closed.
class FakeLogindManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    struct Call {
        QString what, who, why, mode;
        int readEnd = -1;
    };
    ~FakeLogindManager() override
    {
        for (const auto &call : calls)
            ::close(call.readEnd);
    }

    // Whether the lock of call `i` has been released by everyone who held it.
    bool released(int i) const
    {
        pollfd p{calls.at(i).readEnd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        char byte;
        return ::read(calls.at(i).readEnd, &byte, 1) == 0;
    }

    QList<Call> calls;
    bool refuse = false;

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode,
                                    const QDBusMessage &message)
    {
        if (refuse) {
            QDBusConnection::sessionBus().send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("no")));
            return {};
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        calls.append(Call{what, who, why, mode, fds[0]});
        QDBusUnixFileDescriptor lock(fds[1]);  // duplicates it
        ::close(fds[1]);
        return lock;
    }
};

// A keep-alive channel with no native handler behind it.
class MissingHandlerChannel final : public KeepAliveChannel {
public:
    Task<> setActive(bool active) override
    {
        calls << active;
        throw std::runtime_error("No implementation found for method setActive on channel co.qavi.music/keepalive");
        co_return;
    }
    QList<bool> calls;
};

} // namespace

class TestConnectivityAndKeepalive : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void burstOfRestoredSignalsRaisesTheEpochOnce()
    {
        ManualTime time;
        ConnectivityRestoredEpoch epoch(time);
        int changes = 0;
        connect(&epoch, &ValueNotifierBase::changed, this, [&] { ++changes; });
        epoch.signalRestored();
        time.advance(1s);
        epoch.signalRestored();
        time.advance(1s);
        epoch.signalRestored();
        time.advance(2999ms);
        QCOMPARE(epoch.value(), 0);
        time.advance(1ms);
        QCOMPARE(epoch.value(), 1);
        QCOMPARE(changes, 1);
        time.advance(1h);
        QCOMPARE(epoch.value(), 1);
        QCOMPARE(time.pendingTimerCount(), 0);
    }

    void onlyFailedLoadsReloadAfterReconnect()
    {
        ManualTime time;
        ConnectivityRestoredEpoch epoch(time);
        int reloads = 0;
        bool failNext = true;
        std::unique_ptr<RefetchAfterReconnect> refetch;
        std::function<void()> load = [&] {
            auto work = [](bool fail) -> Task<int> {
                if (fail)
                    throw std::runtime_error("offline");
                co_return 42;
            }(failNext);
            try {
                test::await(refetch->run(std::move(work)));
            } catch (const std::runtime_error &) {
            }
        };
        refetch = std::make_unique<RefetchAfterReconnect>(epoch, [&] {
            ++reloads;
            load();
        });
        load();
        QVERIFY(refetch->reloadArmed());

        // Still offline at the first reconnect: reloaded, failed again, armed again.
        epoch.signalRestored();
        time.advance(3s);
        QCOMPARE(reloads, 1);
        QVERIFY(refetch->reloadArmed());

        failNext = false;
        epoch.signalRestored();
        time.advance(3s);
        QCOMPARE(reloads, 2);
        QVERIFY(!refetch->reloadArmed());

        // A load that succeeded is left alone.
        epoch.signalRestored();
        time.advance(3s);
        QCOMPARE(reloads, 2);
    }

    void aReconnectDuringALoadIsNotLost_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<int>("reloads");
        QTest::newRow("the load then fails: loaded again at once") << true << 1;
        QTest::newRow("the load then succeeds: left alone") << false << 0;
    }

    // The epoch rises while a load that was sent before the connection came back is still under
    // way; that load then fails. Waiting for a next rise would leave the failure on show for good.
    void aReconnectDuringALoadIsNotLost()
    {
        QFETCH(bool, fails);
        QFETCH(int, reloads);
        ManualTime time;
        ConnectivityRestoredEpoch epoch(time);
        int reloaded = 0;
        RefetchAfterReconnect refetch(epoch, [&] { ++reloaded; });
        auto work = [](Scheduler &scheduler, bool fail) -> Task<int> {
            co_await scheduler.sleep(10s);
            if (fail)
                throw std::runtime_error("sent while offline");
            co_return 42;
        }(time, fails);
        test::TaskProbe<int> load(refetch.run(std::move(work)));

        epoch.signalRestored();
        time.advance(3s);
        QCOMPARE(epoch.value(), 1);
        QCOMPARE(reloaded, 0);   // nothing to reload yet: the load is still under way
        time.advance(7s);
        QTRY_VERIFY(load.done());
        QCoreApplication::processEvents();
        QCOMPARE(reloaded, reloads);
        QVERIFY(!refetch.reloadArmed());

        // The rise was spent: a later one reloads only what failed since.
        epoch.signalRestored();
        time.advance(3s);
        QCoreApplication::processEvents();
        QCOMPARE(reloaded, reloads);
    }

    void keepaliveWithoutHandlerWarnsAndCarriesOn()
    {
        test::InstalledLogger logger;
        MissingHandlerChannel channel;
        PairingKeepalive keepalive(channel);
        test::await(keepalive.setActive(true));
        QCOMPARE(channel.calls, QList<bool>{true});
        QCOMPARE(logger.sink.records.size(), std::size_t(1));
        const auto &record = logger.sink.records.front();
        QCOMPARE(record.level, LogLevel::warn);
        QCOMPARE(record.tag, QStringLiteral("pairing.keepalive"));
        QCOMPARE(record.message, QStringLiteral("keepalive setActive(true) failed (continuing without it)"));
        QVERIFY(record.error.value_or(QString()).contains(u"No implementation"));
    }

    void logindLockIsHeldWhileActive()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("No D-Bus session: run through scripts/with-test-services");
        // The stand-in owns a well-known name on its own connection, as logind does on the system bus.
        QDBusConnection serverBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-logind"));
        QVERIFY(serverBus.isConnected());
        const QString service = QStringLiteral("org.qavi.test.login1");
        FakeLogindManager manager;
        QVERIFY(serverBus.registerObject(QStringLiteral("/org/freedesktop/login1"), &manager,
                                         QDBusConnection::ExportAllSlots));
        QVERIFY(serverBus.registerService(service));

        LogindEndpoint endpoint;
        endpoint.service = service;
        LogindKeepAlive keepAlive(QDBusConnection::sessionBus(), endpoint);

        test::await(keepAlive.setActive(true));
        test::await(keepAlive.setActive(true));
        QCOMPARE(keepAlive.state(), LogindKeepAlive::State::held);
        QCOMPARE(manager.calls.size(), 1);  // one lock, not two
        const auto &call = manager.calls.first();
        QCOMPARE(call.what, QStringLiteral("sleep:idle"));
        QCOMPARE(call.who, QStringLiteral("Qavi BGM"));
        QCOMPARE(call.why, QStringLiteral("Paired venue player stays reachable for remote control and schedules"));
        QCOMPARE(call.mode, QStringLiteral("block"));
        QVERIFY(!manager.released(0));

        test::await(keepAlive.setActive(false));
        QCOMPARE(keepAlive.state(), LogindKeepAlive::State::released);
        // The bus library lets go of its copies of the reply on the next turns of the loop.
        QTRY_VERIFY(manager.released(0));
        test::await(keepAlive.setActive(false));

        // Released while the lock is on its way: it is let go on arrival.
        auto on = keepAlive.setActive(true);
        auto off = keepAlive.setActive(false);
        test::await(std::move(on));
        test::await(std::move(off));
        QCOMPARE(manager.calls.size(), 2);
        QCOMPARE(keepAlive.state(), LogindKeepAlive::State::released);
        QTRY_VERIFY(manager.released(1));

        serverBus.unregisterService(service);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
    }

    void noLogindIsOneWarning()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("No D-Bus session: run through scripts/with-test-services");
        test::InstalledLogger logger;
        LogindEndpoint endpoint;
        endpoint.service = QStringLiteral("org.qavi.test.nobody");
        LogindKeepAlive keepAlive(QDBusConnection::sessionBus(), endpoint);
        test::await(keepAlive.setActive(true));
        test::await(keepAlive.setActive(true));
        QCOMPARE(keepAlive.state(), LogindKeepAlive::State::released);
        QCOMPARE(logger.sink.records.size(), std::size_t(1));
        QCOMPARE(logger.sink.records.front().tag, QStringLiteral("pairing.keepalive"));
        test::await(keepAlive.setActive(false));
    }

    void noBusIsAWarningToo()
    {
        test::InstalledLogger logger;
        LogindKeepAlive keepAlive(QDBusConnection(QStringLiteral("qavi-no-such-connection")));
        test::await(keepAlive.setActive(true));
        QCOMPARE(keepAlive.state(), LogindKeepAlive::State::released);
        QCOMPARE(logger.sink.records.size(), std::size_t(1));
    }
};

QAVI_TEST_GUILESS_MAIN(TestConnectivityAndKeepalive)
#include "tst_connectivity_and_keepalive.moc"
