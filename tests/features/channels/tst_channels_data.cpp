/*
 * Tests the channel repository and its mapping helpers from both ends. A test queues scripted
 * protobuf replies under an RPC path, awaits a repository call, then compares the returned records
 * and the request that the fake service recorded. Replies have to be queued before the call that
 * consumes them. Rules that need no transport, such as tag, cover, vocals and key parsing, are
 * checked by calling the mapping functions directly. Table-driven tests pair a function with one
 * of the same name plus "_data", which QTest runs first to supply the rows.
 */
#include "core/network/connect_error.h"
#include "features/channels/data/channel_wire_mapping.h"
#include "features/channels/data/channels_data.h"
#include "features/channels/domain/keyword_records.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
namespace wire = qavi::music::v1;

// Lets a ChannelQuery travel through the QVariant storage behind addColumn and QFETCH. The macro
// specialises a Qt template, so it has to stay at global scope, outside the anonymous namespace,
// and ahead of the first use of the type as a column.
Q_DECLARE_METATYPE(qavi::ChannelQuery)

namespace {

// These paths serve twice: as the key under which a reply is queued and as the key for looking up
// recorded requests. They must match the path the client calls exactly, including case.
const QString kListChannels = QStringLiteral("/qavi.music.v1.ChannelService/ListChannels");
const QString kGetChannel = QStringLiteral("/qavi.music.v1.ChannelService/GetChannel");
const QString kGetExplore = QStringLiteral("/qavi.music.v1.ChannelService/GetExploreContext");
const QString kGetTaxonomy = QStringLiteral("/qavi.music.v1.ChannelService/GetTaxonomy");
const QString kSave = QStringLiteral("/qavi.music.v1.ChannelService/SaveChannel");
const QString kUnsave = QStringLiteral("/qavi.music.v1.ChannelService/UnsaveChannel");

// The request message as the service decoded it, in text form: fields left at their default are
// not on the wire and do not appear.
template<typename Message>
QString sentMessage(const test::RecordedRequest &recorded)
{
    // Works for whichever request type the caller names; the type has to match the path the
    // request was recorded under, because protobuf bytes do not say which message they hold.
    Message message;
    const QByteArray bytes = recorded.message();
    // A failed parse yields a marker that equals none of the expected texts, so the caller's
    // QCOMPARE fails and shows the cause. Returning an empty string instead would look like a
    // valid request with no fields set.
    if (!message.ParseFromArray(bytes.constData(), int(bytes.size())))
        return QStringLiteral("<undecodable>");
    // The text form is a single line with fields in field number order, not in the order they were
    // assigned. Expected strings in this file have to follow that order.
    return QString::fromStdString(message.ShortDebugString());
}

// Sets just the id and a name derived from it, so "ch-9" gives "Name of ch-9". Everything else
// stays at the protobuf default, for example has_vocals false and no vibe, venues or times, and
// tests add what they need on top.
wire::Channel channelMessage(const char *id)
{
    wire::Channel channel;
    channel.set_id(id);
    channel.set_name(std::string("Name of ") + id);
    return channel;
}

// Member order matters. Members are initialised from top to bottom, and the transport needs the
// base URL of a service that already exists, just as the data object needs the transport.
// Destruction runs in reverse, so the user of the transport goes first. Tests build a fresh
// instance, so queued replies and recorded requests do not leak from one test or row to the next.
struct Service {
    test::FakeConnectService service;
    test::FakeApiTransport transport{service.baseUrl()};
    ChannelsData data{transport};
};

} // namespace

// The channel catalogue against the fake service over real HTTP: what each request carries, and how
// each answer becomes records.
class TestChannelsData : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listingRequestsCarryOnlyWhatIsSet_data()
    {
        QTest::addColumn<ChannelQuery>("query");
        QTest::addColumn<QString>("sent");

        // The expected text spells out 6 for kShelfPageSize, so changing that constant means
        // changing these rows too. The vocals filter is left at its default, which maps to the
        // enum's zero value and therefore leaves no trace in the sent text.
        ChannelQuery shelf;
        shelf.pageSize = kShelfPageSize;
        QTest::newRow("shelf without filters: vocals any is the zero value") << shelf << QString::fromUtf8("page_size: 6");

        ChannelQuery venue = shelf;
        venue.venue = QStringLiteral("cafe");
        venue.vocals = VocalsFilter::vocals;
        QTest::newRow("shelf with a venue") << venue << QString::fromUtf8("page_size: 6 venue: \"cafe\" vocals: VOCALS_FILTER_VOCALS");

        // Tries both a null QString and empty but non-null ones; neither kind may leave a field in
        // the request. The vocals filter is set to a non-zero value to show that the remaining
        // fields still go out.
        ChannelQuery empties = shelf;
        empties.venue = QString();
        empties.mood = QStringLiteral("");
        empties.pageToken = QStringLiteral("");
        empties.vocals = VocalsFilter::instrumental;
        QTest::newRow("empty texts are not sent")
            << empties << QString::fromUtf8("page_size: 6 vocals: VOCALS_FILTER_INSTRUMENTAL");

        // Fills in every text filter. The expected text lists the page token before the venue, and
        // the time before the mood, because it follows field numbers and not the assignments here.
        ChannelQuery all;
        all.venue = QStringLiteral("bar");
        all.mood = QStringLiteral("chill");
        all.vibe = QStringLiteral("lounge");
        all.time = QStringLiteral("night");
        all.pageSize = 20;
        all.pageToken = QStringLiteral("p2");
        all.vocals = VocalsFilter::vocals;
        QTest::newRow("every filter and a page token")
            << all
            << QString::fromUtf8("page_size: 20 page_token: \"p2\" venue: \"bar\" time: \"night\" mood: \"chill\" vibe: \"lounge\" "
               "vocals: VOCALS_FILTER_VOCALS");

        // Builds the query through the keyword page's own helper instead of by hand. The time
        // dimension puts "morning" into the time filter, the page size comes out as 20, and the
        // initial selection adds no vocals filter or page token.
        const KeywordArgs keyword{BrowseDimension::time, QStringLiteral("morning")};
        QTest::newRow("keyword page") << keywordQueryFor(keyword, *KeywordSelection::initial())
                                      << QString::fromUtf8("page_size: 20 time: \"morning\"");
    }
    void listingRequestsCarryOnlyWhatIsSet()
    {
        QFETCH(ChannelQuery, query);
        QFETCH(QString, sent);
        Service s;
        // An empty response is enough here, since the test looks at the request alone.
        s.service.enqueue(kListChannels, test::FakeReply::message(wire::ListChannelsResponse()));
        test::await(s.data.repository().listChannels(query));
        const auto requests = s.service.requestsTo(kListChannels);
        // Checked before indexing: a failing QCOMPARE returns from the test function, so
        // requests[0] is not reached when nothing was recorded. It also catches a call that sends
        // more than one request.
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(sentMessage<wire::ListChannelsRequest>(requests[0]), sent);
    }

    // The "any" filter has to land on UNSPECIFIED, the zero value, because that is what keeps the
    // field off the wire in the listing requests.
    void vocalsMapToTheWireValues()
    {
        QCOMPARE(channels::toWireVocals(VocalsFilter::any), wire::VOCALS_FILTER_UNSPECIFIED);
        QCOMPARE(channels::toWireVocals(VocalsFilter::instrumental), wire::VOCALS_FILTER_INSTRUMENTAL);
        QCOMPARE(channels::toWireVocals(VocalsFilter::vocals), wire::VOCALS_FILTER_VOCALS);
    }

    void theLibrarySendsOnlyItsScope()
    {
        Service s;
        // The channels are deliberately out of alphabetical order, so the checks on "b" then "a"
        // show that the service's order is kept and not re-sorted.
        wire::ListChannelsResponse response;
        *response.add_channels() = channelMessage("b");
        *response.add_channels() = channelMessage("a");
        // The answer offers a further page, yet the test expects a single request below: the
        // library listing does not follow the token.
        response.set_next_page_token("more");
        s.service.enqueue(kListChannels, test::FakeReply::message(response));
        const auto playlists = test::await(s.data.repository().listLibraryPlaylists());
        QCOMPARE(playlists.size(), std::size_t(2));
        QCOMPARE(playlists[0].id, QStringLiteral("b"));
        QCOMPARE(playlists[1].id, QStringLiteral("a"));
        const auto requests = s.service.requestsTo(kListChannels);
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(sentMessage<wire::ListChannelsRequest>(requests[0]), QStringLiteral("scope: CHANNEL_SCOPE_LIBRARY"));
    }

    // An empty token in the answer becomes an empty optional, which is how a caller knows to stop.
    // The total is taken from the answer as given: 41 here, although the page holds one item, so
    // it must not be computed from the items.
    void anEmptyNextPageTokenEndsThePagingAndTheTotalIsTheServices()
    {
        Service s;
        wire::ListChannelsResponse last;
        *last.add_channels() = channelMessage("x");
        last.set_total_size(41);
        s.service.enqueue(kListChannels, test::FakeReply::message(last));
        // Copied from the first answer so that the two replies differ in the token alone. The
        // replies are consumed in the order they were queued, the one without a token first.
        wire::ListChannelsResponse middle = last;
        middle.set_next_page_token("t-3");
        s.service.enqueue(kListChannels, test::FakeReply::message(middle));

        const PlaylistPage first = test::await(s.data.repository().listChannels(ChannelQuery{}));
        QVERIFY(!first.nextPageToken);
        QCOMPARE(first.totalSize, 41);
        QCOMPARE(first.items.size(), std::size_t(1));
        const PlaylistPage second = test::await(s.data.repository().listChannels(ChannelQuery{}));
        QCOMPARE(second.nextPageToken, std::optional(QStringLiteral("t-3")));
    }

    // The tag and the cover follow separate rules. The tag is the vibe, else the first venue, else
    // the first time, else "Vocals" or "Instrumental". The cover comes from the first venue that
    // has a gradient of its own, and otherwise from has_vocals: cafe when true, pool when false.
    // The cover column is an int, which needs no metatype for the enum.
    void tagAndCoverRules_data()
    {
        QTest::addColumn<QString>("vibe");
        QTest::addColumn<QStringList>("venues");
        QTest::addColumn<QStringList>("times");
        QTest::addColumn<bool>("vocals");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<int>("cover");
        const QStringList none;
        // The two rules part ways here: the vibe "lounge" wins the tag, while the venue "spa"
        // still decides the cover.
        QTest::newRow("vibe first") << QString::fromUtf8("lounge") << QStringList{"spa"} << QStringList{"night"} << true << QString::fromUtf8("lounge")
                                    << int(CoverGradient::spa);
        // "restaurant" comes first and has a gradient, so "bar" affects neither result. Swapping
        // the two would change both.
        QTest::newRow("then the first venue") << QString::fromUtf8("") << QStringList{"restaurant", "bar"} << none << false
                                              << QString::fromUtf8("restaurant") << int(CoverGradient::dine);
        // The time supplies the tag but not the cover, which is the same as in the next row, where
        // there is no time at all.
        QTest::newRow("then the first time") << QString::fromUtf8("") << none << QStringList{"evening"} << true << QString::fromUtf8("evening")
                                             << int(CoverGradient::cafe);
        QTest::newRow("none, vocals") << QString::fromUtf8("") << none << none << true << QString::fromUtf8("Vocals") << int(CoverGradient::cafe);
        QTest::newRow("none, instrumental") << QString::fromUtf8("") << none << none << false << QString::fromUtf8("Instrumental")
                                            << int(CoverGradient::pool);
        // "gym" is a good enough tag but has no gradient, so the cover search moves on to "bar"
        // and gives night. Stopping at the first venue would have given the vocals fallback, cafe.
        QTest::newRow("gym is skipped for bar") << QString::fromUtf8("") << QStringList{"gym", "bar"} << none << true << QString::fromUtf8("gym")
                                                << int(CoverGradient::night);
        QTest::newRow("gym alone, vocals") << QString::fromUtf8("") << QStringList{"gym"} << none << true << QString::fromUtf8("gym")
                                           << int(CoverGradient::cafe);
        QTest::newRow("gym alone, instrumental") << QString::fromUtf8("") << QStringList{"gym"} << none << false << QString::fromUtf8("gym")
                                                 << int(CoverGradient::pool);
        // Keys are compared with case. "SPA" is shown as the tag just as it was sent, but neither
        // "SPA" nor "Bar" finds a gradient, so the instrumental fallback, pool, applies.
        QTest::newRow("capitals match nothing") << QString::fromUtf8("") << QStringList{"SPA", "Bar"} << none << false << QString::fromUtf8("SPA")
                                                << int(CoverGradient::pool);
        // Vocals is false on purpose: the fallback would give pool, so a cafe cover can only have
        // come from the venue.
        QTest::newRow("cafe") << QString::fromUtf8("") << QStringList{"cafe"} << none << false << QString::fromUtf8("cafe") << int(CoverGradient::cafe);
    }
    void tagAndCoverRules()
    {
        QFETCH(QString, vibe);
        QFETCH(QStringList, venues);
        QFETCH(QStringList, times);
        QFETCH(bool, vocals);
        QFETCH(QString, tag);
        QFETCH(int, cover);
        wire::Channel channel = channelMessage("c");
        // Setting an empty vibe equals leaving it unset, so the rows with an empty vibe exercise
        // the later steps of the tag rule.
        channel.set_vibe(vibe.toStdString());
        // Appends in row order, which the rules depend on because they look for the first usable
        // entry.
        for (const QString &venue : venues)
            channel.add_venues(venue.toStdString());
        for (const QString &time : times)
            channel.add_times(time.toStdString());
        channel.set_has_vocals(vocals);
        const Playlist playlist = channels::toPlaylist(channel);
        QCOMPARE(playlist.tag, tag);
        QCOMPARE(int(playlist.cover), cover);
    }

    // The flag needs both conditions: a custom source and not saved. An unspecified source does
    // not count as custom. The enum is carried as an int and cast back in the test, which avoids
    // registering it as a metatype.
    void unsavedCustomIsACustomChannelNotSaved_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("unsavedCustom");
        QTest::newRow("custom, not saved") << int(wire::CHANNEL_SOURCE_CUSTOM) << false << true;
        QTest::newRow("custom, saved") << int(wire::CHANNEL_SOURCE_CUSTOM) << true << false;
        QTest::newRow("catalogue, not saved") << int(wire::CHANNEL_SOURCE_SOURCEAUDIO) << false << false;
        QTest::newRow("unspecified, not saved") << int(wire::CHANNEL_SOURCE_UNSPECIFIED) << false << false;
    }
    void unsavedCustomIsACustomChannelNotSaved()
    {
        QFETCH(int, source);
        QFETCH(bool, saved);
        QFETCH(bool, unsavedCustom);
        wire::Channel channel = channelMessage("c");
        channel.set_source(wire::ChannelSource(source));
        channel.set_saved(saved);
        const Playlist playlist = channels::toPlaylist(channel);
        QCOMPARE(playlist.isUnsavedCustom, unsavedCustom);
        QCOMPARE(playlist.saved, saved);
    }

    void aChannelIsMappedFieldByField()
    {
        Service s;
        wire::ListChannelsResponse response;
        // A reference into the response, so the setters below edit the queued message in place.
        // The assignment from channelMessage replaces the whole channel and has to come before
        // them, or it would wipe their values.
        wire::Channel &channel = *response.add_channels();
        channel = channelMessage("ch-9");
        channel.set_description("Soft mornings");
        channel.set_artwork_url("https://cdn.example/a.jpg");
        channel.set_track_count(120);
        channel.add_venues("spa");
        channel.add_times("morning");
        channel.add_moods("calm");
        channel.add_moods("warm");
        channel.set_featured(true);
        channel.set_recent_track_count(7);
        s.service.enqueue(kListChannels, test::FakeReply::message(response));

        // Copies the item out of the temporary page; binding a reference to it would dangle once
        // the statement ends. With an empty page, at(0) throws instead of reading out of bounds.
        const Playlist p = test::await(s.data.repository().listChannels(ChannelQuery{})).items.at(0);
        QCOMPARE(p.id, QStringLiteral("ch-9"));
        QCOMPARE(p.name, QStringLiteral("Name of ch-9"));
        // No vibe was set, so the tag falls to the first venue, "spa", ahead of the time
        // "morning".
        QCOMPARE(p.tag, QStringLiteral("spa"));
        QCOMPARE(p.trackCount, 120);
        QCOMPARE(p.cover, CoverGradient::spa);
        QCOMPARE(p.artworkUrl, QStringLiteral("https://cdn.example/a.jpg"));
        QCOMPARE(p.description, QStringLiteral("Soft mornings"));
        QCOMPARE(p.moods, (std::vector<QString>{QStringLiteral("calm"), QStringLiteral("warm")}));
        QCOMPARE(p.times, std::vector<QString>{QStringLiteral("morning")});
        QVERIFY(p.featured);
        QCOMPARE(p.recentTrackCount, 7);
    }

    // Two answers are queued, a full one and a sparse one, to show which values become empty
    // optionals and which are plain numbers that always have a value.
    void theExploreContextKeepsOnlyWhatTheAnswerCarries()
    {
        Service s;
        wire::GetExploreContextResponse full;
        full.set_customer_venue_type("cafe");
        full.set_venue("cafe");
        full.set_time_slot("evening");
        full.set_slot_start_minute(1080);
        full.set_slot_end_minute(1320);
        // The slot end is 1 March 2026, 22:00 UTC. It agrees with the end minute, since 1320 / 60
        // = 22, and the start minute 1080 is 18:00.
        const UtcTime ends = UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + std::chrono::hours(22);
        *full.mutable_slot_ends_at() = wire::toTimestamp(ends);
        *full.mutable_lead() = channelMessage("lead");
        *full.add_alternates() = channelMessage("alt-1");
        *full.add_alternates() = wire::Channel();   // kept, whatever its id
        full.set_customer_name("Cafe Moc");
        s.service.enqueue(kGetExplore, test::FakeReply::message(full));

        wire::GetExploreContextResponse sparse;
        // The capital letter is the point: slot keys match exactly, so this text gives no time
        // slot, while the minutes sent beside it are still kept.
        sparse.set_time_slot("Evening");
        sparse.set_slot_start_minute(60);
        sparse.set_slot_end_minute(120);
        *sparse.mutable_lead() = wire::Channel();   // present, but without an id
        s.service.enqueue(kGetExplore, test::FakeReply::message(sparse));

        const ExploreContext context = test::await(s.data.repository().getExploreContext());
        QCOMPARE(context.customerVenueType, std::optional(QStringLiteral("cafe")));
        QCOMPARE(context.venue, std::optional(QStringLiteral("cafe")));
        QCOMPARE(context.timeSlot, std::optional(TimeSlot::evening));
        QCOMPARE(context.slotStartMinute, 1080);
        QCOMPARE(context.slotEndMinute, 1320);
        QCOMPARE(context.slotEndsAt, std::optional(ends));
        // Has to precede the dereference on the next line; a failing QVERIFY leaves the function
        // before an empty optional is read.
        QVERIFY(context.lead);
        QCOMPARE(context.lead->id, QStringLiteral("lead"));
        QCOMPARE(context.alternates.size(), std::size_t(2));
        // QString treats null and empty as equal, so this accepts either form of a missing id.
        QCOMPARE(context.alternates[1].id, QString());
        QCOMPARE(context.customerName, std::optional(QStringLiteral("Cafe Moc")));
        // The request has no fields set, so its text form is empty. An undecodable body would give
        // the marker text and fail here.
        QCOMPARE(sentMessage<wire::GetExploreContextRequest>(s.service.requestsTo(kGetExplore)[0]), QString());

        const ExploreContext bare = test::await(s.data.repository().getExploreContext());
        // The slot is empty because "Evening" was not recognised, not because it was absent; the
        // two minute values still come through.
        QVERIFY(!bare.timeSlot);
        QCOMPARE(bare.slotStartMinute, 60);
        QCOMPARE(bare.slotEndMinute, 120);
        QVERIFY(!bare.slotEndsAt);
        QVERIFY(!bare.lead);
        QVERIFY(!bare.venue && !bare.customerVenueType && !bare.customerName);
    }

    void theTaxonomyKeepsVenuesMoodsAndVibesInOrder()
    {
        Service s;
        wire::GetTaxonomyResponse response;
        // A generic lambda, so one helper fills the venue, mood and vibe lists whatever their
        // element type. Add() returns a pointer owned by the list, so nothing has to be freed.
        auto add = [](auto *list, const char *key, const char *label) {
            auto *option = list->Add();
            option->set_key(key);
            option->set_label(label);
        };
        add(response.mutable_taxonomy()->mutable_venues(), "spa", "Spa");
        add(response.mutable_taxonomy()->mutable_venues(), "bar", "Bar");
        add(response.mutable_taxonomy()->mutable_moods(), "calm", "Calm");
        add(response.mutable_taxonomy()->mutable_vibes(), "jazz", "Jazz");
        // Times are plain strings on the wire, without the key and label pair of the other lists.
        // The comparisons below cover the three option lists.
        response.mutable_taxonomy()->add_times("morning");
        s.service.enqueue(kGetTaxonomy, test::FakeReply::message(response));

        const ChannelTaxonomy taxonomy = test::await(s.data.repository().listTaxonomy());
        // "spa" before "bar" is the order sent, not alphabetical order, so sorting the options
        // would fail here.
        QCOMPARE(taxonomy.venues, (std::vector<VenueOption>{{QStringLiteral("spa"), QStringLiteral("Spa")},
                                                             {QStringLiteral("bar"), QStringLiteral("Bar")}}));
        QCOMPARE(taxonomy.moods, (std::vector<VenueOption>{{QStringLiteral("calm"), QStringLiteral("Calm")}}));
        QCOMPARE(taxonomy.vibes, (std::vector<VenueOption>{{QStringLiteral("jazz"), QStringLiteral("Jazz")}}));
    }

    // A track may be listed several times but ends up with one date, and a track without a date
    // gets no entry. Four entries for three tracks therefore become a map of two.
    void detailMetaKeepsTheLastAddedDateOfATrack()
    {
        Service s;
        wire::GetChannelResponse response;
        *response.mutable_channel() = channelMessage("ch-1");
        const UtcTime first = test::ManualTime::defaultStart();
        // Passing no time leaves the timestamp submessage unset, which differs on the wire from a
        // timestamp of zero. Only an unset one stands for "no date".
        auto addDate = [&](const char *track, std::optional<UtcTime> at) {
            auto *entry = response.add_track_added_dates();
            entry->set_track_id(track);
            if (at)
                *entry->mutable_added_at() = wire::toTimestamp(*at);
        };
        addDate("t1", first);
        addDate("t2", std::nullopt);
        // The second entry for t1 comes later both in the list and in time, and it replaces the
        // first: the map must hold start + 5 h. The t3 date lies an hour before the start, showing
        // that older dates are kept as well.
        addDate("t1", first + std::chrono::hours(5));
        addDate("t3", first - std::chrono::hours(1));
        s.service.enqueue(kGetChannel, test::FakeReply::message(response));

        const ChannelDetailMeta meta = test::await(s.data.repository().getChannelMeta(QStringLiteral("ch-1")));
        QCOMPARE(meta.playlist.id, QStringLiteral("ch-1"));
        QCOMPARE(meta.addedAt.size(), std::size_t(2));
        QCOMPARE(meta.addedAt.at(QStringLiteral("t1")), first + std::chrono::hours(5));
        QCOMPARE(meta.addedAt.at(QStringLiteral("t3")), first - std::chrono::hours(1));
        // The track must be absent from the map, not present with a default time.
        QVERIFY(!meta.addedAt.contains(QStringLiteral("t2")));
        QCOMPARE(sentMessage<wire::GetChannelRequest>(s.service.requestsTo(kGetChannel)[0]),
                 QStringLiteral("channel_id: \"ch-1\""));
    }

    // Uses a different id for each call, so a request sent to the wrong method or with the other
    // id would show up.
    void saveAndUnsaveSendTheChannelId()
    {
        Service s;
        s.service.enqueue(kSave, test::FakeReply::message(wire::SaveChannelResponse()));
        s.service.enqueue(kUnsave, test::FakeReply::message(wire::UnsaveChannelResponse()));
        test::await(s.data.repository().saveChannel(QStringLiteral("ch-5")));
        test::await(s.data.repository().unsaveChannel(QStringLiteral("ch-6")));
        QCOMPARE(sentMessage<wire::SaveChannelRequest>(s.service.requestsTo(kSave).at(0)),
                 QStringLiteral("channel_id: \"ch-5\""));
        QCOMPARE(sentMessage<wire::UnsaveChannelRequest>(s.service.requestsTo(kUnsave).at(0)),
                 QStringLiteral("channel_id: \"ch-6\""));
    }

    // The ConnectError must arrive with the service's code, and for the listing its message too,
    // for calls that return data and calls that return nothing.
    void failuresReachTheCallerUnchanged()
    {
        Service s;
        s.service.enqueue(kListChannels, test::FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("no")));
        s.service.enqueue(kSave, test::FakeReply::error(ConnectCode::notFound, QStringLiteral("gone")));
        try {
            test::await(s.data.repository().listChannels(ChannelQuery{}));
            // Reached only if await returned normally. QFAIL then ends the test, so a lost error
            // cannot pass unnoticed just because no catch block ran.
            QFAIL("the failure was swallowed");
        } catch (const ConnectError &error) {
            QCOMPARE(error.code(), ConnectCode::permissionDenied);
            QCOMPARE(error.message(), QStringLiteral("no"));
        }
        try {
            test::await(s.data.repository().saveChannel(QStringLiteral("x")));
            QFAIL("the failure was swallowed");
        } catch (const ConnectError &error) {
            QCOMPARE(error.code(), ConnectCode::notFound);
        }
    }

    void cancellingAbortsTheCall()
    {
        using namespace std::chrono_literals;
        Service s;
        // The reply is held back so that the call is still pending when the token is cancelled; a
        // prompt answer could complete it first.
        s.service.enqueue(kGetExplore,
                          test::FakeReply::message(wire::GetExploreContextResponse()).withDelay(20000));
        CancellationToken cancel;
        test::TaskProbe<ExploreContext> probe(s.data.repository().getExploreContext(cancel));
        // Waits up to 5 seconds, with the event loop running, until the service has seen the
        // request. Cancelling earlier could stop the call before it was sent, which would not test
        // aborting one in flight.
        QVERIFY(QTest::qWaitFor([&] { return !s.service.requestsTo(kGetExplore).empty(); }, 5000));
        cancel.cancel();
        QVERIFY(probe.waitDone(5s));
        // A cancelled call has to finish as a failure, not stay pending and not deliver an empty
        // context.
        QVERIFY(probe.failed());
    }

    // Parsing neither folds case nor trims: "Vibe" and " night" with its leading space both give
    // an empty optional. In the other direction, the key functions return the same lower-case
    // spelling that the parsers accept.
    void browseKeysParseExactly()
    {
        QCOMPARE(parseBrowseDimension(QStringLiteral("vibe")), std::optional(BrowseDimension::vibe));
        QCOMPARE(parseBrowseDimension(QStringLiteral("Vibe")), std::optional<BrowseDimension>());
        QCOMPARE(browseDimensionRouteKey(BrowseDimension::all), QStringLiteral("all"));
        QCOMPARE(parseTimeSlot(QStringLiteral("midday")), std::optional(TimeSlot::midday));
        QCOMPARE(parseTimeSlot(QStringLiteral(" night")), std::optional<TimeSlot>());
        QCOMPARE(timeSlotKey(TimeSlot::night), QStringLiteral("night"));
    }
};

// The moc include below is needed because the Q_OBJECT class is defined in a source file instead
// of a header, and it has to come after the class definition it refers to.
QAVI_TEST_GUILESS_MAIN(TestChannelsData)
#include "tst_channels_data.moc"
