// The station repository over the real Connect client against the fake service on 127.0.0.1:
// listing, the server clock offset, refusals that make a station unavailable, time-outs and
// answers for another station.

#include "core/async/errors.h"
#include "features/station/data/station_remote_datasource.h"
#include "features/station/data/station_repository_impl.h"
#include "station_test_kit.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;
using namespace std::chrono_literals;

// Scripted replies are queued per procedure path on the fake service, a repository call runs
// through the real datasource and transport, and the tests check the returned value, the exception
// type and text, or the request the service recorded. A reply has to be queued before the call
// that uses it. Two time sources are kept apart: the stepping clock supplies the instants for the
// server offset, while the manual time drives the 30 s limit, so the limit passes without real
// waiting. The metatype lets a Connect code be a column of a data-driven test.
Q_DECLARE_METATYPE(qavi::ConnectCode)

namespace {

// The same path selects the queue a reply goes into and the recorded requests a test reads back,
// so one constant serves both uses.
const QString kList = QStringLiteral("/qavi.music.v1.StationService/ListStations");
const QString kPlayback = QStringLiteral("/qavi.music.v1.StationService/GetStationPlayback");

// A clock that answers the given instants in turn, then keeps the last one.
class SteppingClock final : public Clock {
public:
    UtcTime utcNow() const override
    {
        // With two instants, reads 0 and 1 return them in turn and read 2 gives min(2, 1) = 1, the
        // last one again. The list must not be empty, as the index would then be -1.
        const UtcTime now = times.at(std::min(reads, times.size() - 1));
        ++reads;
        return now;
    }
    MonotonicTime monotonicNow() const override { return {}; }

    // The single default instant makes the start and the end of a call equal, so tests that do not
    // look at the offset need no clock setup.
    QList<UtcTime> times{at("2026-01-01T07:00:00Z")};
    // Mutable because utcNow() is const in the Clock interface yet has to move on to the next
    // instant.
    mutable qsizetype reads = 0;
};

// The order of the members matters. The transport takes its address from the running service, and
// the datasource and repository are built on the members above them. Destruction runs the other
// way, so the repository goes before what it refers to.
struct Fixture {
    FakeConnectService service;
    FakeApiTransport transport{service.baseUrl()};
    ManualTime time;
    SteppingClock clock;
    StationRemoteDatasource remote{transport, time};
    StationRepositoryImpl repository{remote, clock};

    // Wraps the playback in a response and queues it for one call; a test that makes two calls
    // queues a second reply itself.
    void answer(const v1::StationPlayback &playback)
    {
        v1::GetStationPlaybackResponse response;
        *response.mutable_playback() = playback;
        service.enqueue(kPlayback, FakeReply::message(response));
    }
};

} // namespace

class TestStationRepository : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The service sends st-2 before st-1, so a repository that sorted by id would fail here.
    void listsStationsInTheServicesOrder()
    {
        Fixture f;
        v1::ListStationsResponse response;
        auto *first = response.add_stations();
        first->set_id("st-2");
        first->set_name("Evening");
        first->set_description("Calm");
        // An empty address on the wire has to come out as no address at all, which the nullopt in
        // the expected summary checks. The second station shows that a filled one is kept.
        first->set_artwork_url("");
        first->add_venue_types("bar");
        first->add_venue_types("spa");
        first->set_featured(true);
        first->set_sort_order(-3);
        first->set_published(true);
        first->set_version(9);
        auto *second = response.add_stations();
        second->set_id("st-1");
        second->set_artwork_url("https://img.example/st-1.jpg");
        f.service.enqueue(kList, FakeReply::message(response));

        const QList<StationSummary> stations = await(f.repository.listStations());
        QCOMPARE(stations.size(), 2);
        QCOMPARE(stations[0], (StationSummary{QStringLiteral("st-2"), QStringLiteral("Evening"), QStringLiteral("Calm"),
                                              std::nullopt, QStringList{"bar", "spa"}, true, -3}));
        QCOMPARE(stations[1].id, QStringLiteral("st-1"));
        QCOMPARE(stations[1].artworkUrl, std::optional<QString>("https://img.example/st-1.jpg"));
        QCOMPARE(f.service.requestsTo(kList).size(), std::size_t(1));
        // A protobuf message with no field set serialises to zero bytes, so an empty body means
        // that the request carried no parameters.
        QVERIFY(f.service.requestsTo(kList).at(0).message().isEmpty());
    }

    void measuresTheServerClockOffsetAgainstTheCallsMidpoint()
    {
        Fixture f;
        // A 400 ms call from 07:00:00.000 to 07:00:00.400; the service resolved at midpoint + 2 s.
        f.clock.times = {at("2026-01-01T07:00:00Z"), at("2026-01-01T07:00:00.400Z")};
        // The midpoint is 07:00:00.200, and 02.200 - 00.200 gives 2 s. Measured from the start of
        // the call the result would be 2.2 s, and from its end 1.8 s, so only the midpoint passes.
        auto playback = wireStationPlayback();
        *playback.mutable_resolved_at() = v1::toTimestamp(at("2026-01-01T07:00:02.200Z"));
        f.answer(playback);

        const StationDay day = await(f.repository.getStationPlayback(QStringLiteral("st-1")));
        QCOMPARE(day.serverClockOffset, Duration(2s));
        QCOMPARE(day.stationId, QStringLiteral("st-1"));
        QCOMPARE(day.blocks.size(), 2);
        v1::GetStationPlaybackRequest sent;
        // The recorded body is decoded again to prove that the requested id went out on the wire,
        // not just that the answer carried it.
        QVERIFY(sent.ParseFromString(f.service.requestsTo(kPlayback).at(0).message().toStdString()));
        QCOMPARE(sent.station_id(), "st-1");
    }

    void theMidpointIsRoundedTowardZeroToWholeMicroseconds()
    {
        Fixture f;
        // Half of 3 µs is 1.5 µs, cut to 1 µs, which equals the resolved instant and gives 0.
        // Rounding up to 2 µs would give -1 µs.
        f.clock.times = {at("2026-01-01T07:00:00Z"), at("2026-01-01T07:00:00.000003Z")};
        auto playback = wireStationPlayback();
        *playback.mutable_resolved_at() = v1::toTimestamp(at("2026-01-01T07:00:00.000001Z"));
        f.answer(playback);
        QCOMPARE(await(f.repository.getStationPlayback(QStringLiteral("st-1"))).serverClockOffset, Duration(0us));
    }

    void refusalsAndFailures_data()
    {
        QTest::addColumn<ConnectCode>("code");
        QTest::addColumn<bool>("unavailable");
        QTest::newRow("not found") << ConnectCode::notFound << true;
        QTest::newRow("permission denied") << ConnectCode::permissionDenied << true;
        QTest::newRow("failed precondition") << ConnectCode::failedPrecondition << true;
        // This code reports trouble with the service, not with the station, so despite its name it
        // stays a ConnectError. Just the three rows above turn into the station exception.
        QTest::newRow("unavailable") << ConnectCode::unavailable << false;
        QTest::newRow("deadline exceeded") << ConnectCode::deadlineExceeded << false;
        QTest::newRow("internal") << ConnectCode::internal << false;
        QTest::newRow("unauthenticated") << ConnectCode::unauthenticated << false;
        QTest::newRow("invalid argument") << ConnectCode::invalidArgument << false;
    }
    void refusalsAndFailures()
    {
        QFETCH(ConnectCode, code);
        QFETCH(bool, unavailable);
        Fixture f;
        f.service.enqueue(kPlayback, FakeReply::error(code, QStringLiteral("refused")));
        // Both handlers check the flag as well as the content, so an exception of the wrong one of
        // the two types fails the row instead of passing unnoticed.
        try {
            await(f.repository.getStationPlayback(QStringLiteral("st-1")));
            QFAIL("the call succeeded");
        } catch (const StationUnavailableException &error) {
            QVERIFY(unavailable);
            QCOMPARE(error.stationId(), QStringLiteral("st-1"));
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("StationUnavailableException(st-1)"));
        } catch (const ConnectError &error) {
            QVERIFY(!unavailable);
            QCOMPARE(error.code(), code);
            QCOMPARE(error.message(), QStringLiteral("refused"));
        }
    }

    void anAnswerWithoutPlaybackMakesTheStationUnavailable()
    {
        Fixture f;
        // The reply succeeds but its playback field is unset. That counts as a station that cannot
        // be played, not as a format error.
        f.service.enqueue(kPlayback, FakeReply::message(v1::GetStationPlaybackResponse()));
        QCOMPARE(failureOf<StationUnavailableException>(f.repository.getStationPlayback(QStringLiteral("st-1"))),
                 QStringLiteral("StationUnavailableException(st-1)"));
    }

    void aCallUnansweredFor30sTimesOutAndIsAborted()
    {
        Fixture f;
        f.answer(wireStationPlayback());
        // Replies are used in the order queued, so this one goes to the second call. Its delay
        // keeps the answer outstanding while the manual time is moved.
        f.service.enqueue(kPlayback, FakeReply::message(v1::GetStationPlaybackResponse()).withDelay(31000));
        // The first call is answered at once; the second one waits 31 s.
        QCOMPARE(await(f.repository.getStationPlayback(QStringLiteral("st-1"))).stationId, QStringLiteral("st-1"));
        // Counted after the first call has finished, so the last check needs a connection that
        // closes later than this point.
        const int closedBefore = f.service.closedConnections();
        // The probe holds the running call without blocking on it, which leaves the test free to
        // move the time.
        TaskProbe<StationDay> probe(f.repository.getStationPlayback(QStringLiteral("st-1")));
        // Waiting for the request to arrive makes sure that a call the service really has in hand
        // is the one given up.
        QTRY_COMPARE(f.service.requestsTo(kPlayback).size(), std::size_t(2));
        // Still pending at 29 s and failed at 30 s: the two steps pin the limit between them.
        f.time.advance(29s);
        QVERIFY(!probe.done());
        f.time.advance(1s);
        QVERIFY(probe.failed());
        QVERIFY(!probe.errorText().contains(QStringLiteral("StationUnavailableException")));
        // The probe keeps the failure as an exception pointer, so it is thrown again to check its
        // type and not just its text.
        try {
            std::rethrow_exception(probe.error());
        } catch (const TimeoutError &) {
        } catch (...) {
            QFAIL(qPrintable(u"not a time-out: " + probe.errorText()));
        }
        // The call itself was given up: the service sees its connection close.
        QTRY_VERIFY(f.service.closedConnections() > closedBefore);
    }

    void listingIsLimitedTo30sToo()
    {
        Fixture f;
        f.service.enqueue(kList, FakeReply::message(v1::ListStationsResponse()).withDelay(31000));
        TaskProbe<QList<StationSummary>> probe(f.repository.listStations());
        // The time moves on as soon as the probe has the call, so the limit must already be
        // running by then.
        f.time.advance(30s);
        QVERIFY(probe.failed());
        QCOMPARE(probe.errorText(), QStringLiteral("Operation timed out"));
    }

    void anAnswerForAnotherStationIsAFormatError_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("answered");
        QTest::newRow("another station") << QStringLiteral("st-1") << QStringLiteral("st-2");
        QTest::newRow("an empty id") << QStringLiteral("st-1") << QString();
        // The two ids are equal here, so a plain comparison would accept the answer; an empty id
        // has to be refused in its own right.
        QTest::newRow("an empty id for an empty request") << QString() << QString();
        QTest::newRow("a differently cased id") << QStringLiteral("st-1") << QStringLiteral("ST-1");
    }
    void anAnswerForAnotherStationIsAFormatError()
    {
        QFETCH(QString, requested);
        QFETCH(QString, answered);
        Fixture f;
        f.answer(wireStationPlayback(answered.toStdString()));
        QCOMPARE(failureOf<StationDayFormatError>(f.repository.getStationPlayback(requested)),
                 QString(u"station playback for " + requested + u" answered for another station"));
    }

    void malformedDaysPassTheirFormatErrorUnchanged()
    {
        Fixture f;
        auto playback = wireStationPlayback();
        // The extra index leaves the first block at odds with the track pool. The resulting error
        // must reach the caller with its own type and text, not as an unavailable station.
        playback.mutable_blocks(0)->add_track_indexes(1);
        f.answer(playback);
        QCOMPARE(failureOf<StationDayFormatError>(f.repository.getStationPlayback(QStringLiteral("st-1"))),
                 QStringLiteral("station playback for st-1 has block track indexes inconsistent with its 3-track pool"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestStationRepository)
#include "tst_station_repository.moc"
