// Checks the compiled wire schema against the service API's tables (transcribed in
// wire_schema_tables.inc), and the encodings and conversions that callers rely on.

#include "gen/qavi/music/v1/wire_conversions.h"

#include "qavi/music/v1/analytics.pb.h"
#include "qavi/music/v1/auth.pb.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/customer.pb.h"
#include "qavi/music/v1/device.pb.h"
#include "qavi/music/v1/gateway.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "qavi/music/v1/schedule.pb.h"
#include "qavi/music/v1/station.pb.h"
#include "qavi/music/v1/types.pb.h"
#include "support/test_main.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <map>
#include <string>
#include <vector>

using namespace qavi;
using namespace qavi::music::v1;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

namespace {

// name is the JSON name in camel case, from which snakeCase() derives the proto name. label is
// compared with "map" and "repeated", and other text stands for a singular field. For a map, type
// describes the values, as the key is checked to be a string.
struct FieldRow {
    int number;
    const char *name;
    const char *type;
    const char *label;
};

// file is the bare stem, such as "types", and has to match a key of kImports, because rows are
// grouped under it. Rows of one file must stand in the order in which the .proto declares its
// messages. Fields within a row may come in any order, since they are looked up by number.
struct MessageRow {
    const char *file;
    const char *name;
    std::vector<FieldRow> fields;
};

// values must follow the order of declaration, because everyEnumAsTabled compares them by position
// and not by number.
struct EnumRow {
    const char *file;
    const char *name;
    std::vector<std::pair<int, const char *>> values;
};

// All four names are given without the package, which the check puts in front of the service,
// request and response. Messages from another package can't be tabled this way.
struct MethodRow {
    const char *service;
    const char *method;
    const char *request;
    const char *response;
    bool serverStream;
};

#include "wire_schema_tables.inc"

// The keys drive the file check: "types" becomes "qavi/music/v1/types.proto". The values are the
// direct imports in any order, since both sides are compared as sets. A new .proto needs an entry
// here, a message in pool() and a higher file count in the check.
const std::map<std::string, std::vector<std::string>> kImports = {
    {"types", {"google/protobuf/timestamp.proto"}},
    {"analytics", {"google/protobuf/timestamp.proto", "qavi/music/v1/types.proto"}},
    {"auth", {}},
    {"catalog", {"qavi/music/v1/types.proto", "qavi/music/v1/channel.proto"}},
    {"channel", {"qavi/music/v1/types.proto", "google/protobuf/timestamp.proto"}},
    {"customer", {"google/protobuf/timestamp.proto"}},
    {"device", {"qavi/music/v1/types.proto"}},
    {"gateway", {"google/protobuf/timestamp.proto", "qavi/music/v1/types.proto"}},
    {"playback", {"qavi/music/v1/types.proto"}},
    {"schedule", {}},
    {"station", {"google/protobuf/timestamp.proto", "qavi/music/v1/types.proto"}},
};

const DescriptorPool &pool()
{
    // Touch one message of every file so that each file's descriptor is registered.
    static const bool linked = [] {
        // No descriptor() is null, so && never stops early and all eleven files are reached. The
        // linker may drop the code of a file that nothing refers to, and lookups by name in that
        // file would then return null.
        return HealthProbeResult::descriptor() && User::descriptor() && ListTracksRequest::descriptor()
            && ListChannelsRequest::descriptor() && Customer::descriptor() && StartPairingRequest::descriptor()
            && SubscribeRequest::descriptor() && AcquirePlaybackSlotRequest::descriptor() && Schedule::descriptor()
            && Station::descriptor() && Track::descriptor();
    }();
    Q_UNUSED(linked);
    return *DescriptorPool::generated_pool();
}

// Turns a JSON name back into the proto name: "trackIds" gives "track_ids". Each capital starts a
// new word, so "trackID" would give "track_i_d"; digits are copied as they are.
std::string snakeCase(const std::string &camel)
{
    std::string snake;
    for (const char c : camel) {
        if (c >= 'A' && c <= 'Z') {
            snake += '_';
            snake += char(c - 'A' + 'a');
        } else {
            snake += c;
        }
    }
    return snake;
}

// The table's type of a field: a scalar name, "Timestamp", or a message or enum name.
std::string typeOf(const FieldDescriptor &field)
{
    switch (field.type()) {
    case FieldDescriptor::TYPE_STRING:
        return "string";
    case FieldDescriptor::TYPE_BOOL:
        return "bool";
    case FieldDescriptor::TYPE_INT32:
        return "int32";
    case FieldDescriptor::TYPE_UINT32:
        return "uint32";
    case FieldDescriptor::TYPE_INT64:
        return "int64";
    case FieldDescriptor::TYPE_DOUBLE:
        return "double";
    case FieldDescriptor::TYPE_BYTES:
        return "bytes";
    case FieldDescriptor::TYPE_ENUM:
        return field.enum_type()->full_name();
    case FieldDescriptor::TYPE_MESSAGE:
        return field.message_type()->full_name();
    default:
        // This text equals nothing that expectedType() can return, so the caller's QCOMPARE fails
        // and shows the type at fault, for example "unexpected type float".
        return std::string("unexpected type ") + field.type_name();
    }
}

std::string expectedType(const std::string &tableType)
{
    static const QSet<QString> scalars = {QStringLiteral("string"), QStringLiteral("bool"), QStringLiteral("int32"),
                                          QStringLiteral("uint32"), QStringLiteral("int64"), QStringLiteral("double"),
                                          QStringLiteral("bytes")};
    if (scalars.contains(QString::fromStdString(tableType)))
        return tableType;
    if (tableType == "Timestamp")
        return "google.protobuf.Timestamp";
    // Whatever is neither a scalar nor "Timestamp" is taken for a message or enum of this package:
    // "Track" becomes "qavi.music.v1.Track". A misspelt scalar lands here too and then fails the
    // comparison.
    return "qavi.music.v1." + tableType;
}

QByteArray hex(const std::string &bytes)
{
    // The size is passed along because encoded messages can hold zero bytes, at which a conversion
    // from a plain C string would stop.
    return QByteArray(bytes.data(), qsizetype(bytes.size())).toHex(' ');
}

template<typename Message>
Message parsed(const QByteArray &bytes)
{
    Message message;
    // QVERIFY can't be used in a function that returns a value, so qFatal ends the whole run
    // instead. Empty input does parse and gives a message with its fields at their defaults.
    if (!message.ParseFromArray(bytes.constData(), int(bytes.size())))
        qFatal("test bytes do not parse");
    return message;
}

UtcTime micros(std::int64_t value)
{
    return UtcTime(std::chrono::microseconds(value));
}

} // namespace

// The first four tests compare the descriptors in pool() with the rows of the tables. The others
// encode and decode sample messages, and compare exact bytes where the form on the wire matters.
// They share no state, so each can run alone.
class TestWireSchema : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void filesHoldExactlyTheTabledMessagesAndEnums()
    {
        std::map<std::string, std::vector<std::string>> messages;
        std::map<std::string, std::vector<std::string>> enums;
        for (const auto &row : kMessages)
            messages[row.file].push_back(row.name);
        for (const auto &row : kEnums)
            enums[row.file].push_back(row.name);
        // The loop below walks kImports, so this count keeps a deleted entry from silently taking
        // its file out of the check.
        QCOMPARE(kImports.size(), std::size_t(11));
        for (const auto &[file, imports] : kImports) {
            const auto *descriptor = pool().FindFileByName("qavi/music/v1/" + file + ".proto");
            QVERIFY2(descriptor, file.c_str());
            QCOMPARE(descriptor->package(), std::string("qavi.music.v1"));
            QCOMPARE(descriptor->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
            std::vector<std::string> gotMessages;
            for (int i = 0; i < descriptor->message_type_count(); ++i)
                gotMessages.push_back(descriptor->message_type(i)->name());
            // operator[] yields an empty list for a file without rows, which matches only a file
            // that declares none. These are vectors, so the order counts. Only top-level messages
            // are seen; the entry type that protobuf generates for a map is nested in its message.
            QVERIFY2(gotMessages == messages[file], file.c_str());
            std::vector<std::string> gotEnums;
            for (int i = 0; i < descriptor->enum_type_count(); ++i)
                gotEnums.push_back(descriptor->enum_type(i)->name());
            QVERIFY2(gotEnums == enums[file], file.c_str());
            QSet<QString> gotImports;
            for (int i = 0; i < descriptor->dependency_count(); ++i)
                gotImports.insert(QString::fromStdString(descriptor->dependency(i)->name()));
            QSet<QString> wantImports;
            for (const auto &name : imports)
                wantImports.insert(QString::fromStdString(name));
            QCOMPARE(gotImports, wantImports);
        }
    }

    void everyFieldAsTabled()
    {
        int checked = 0;
        for (const auto &row : kMessages) {
            const Descriptor *message = pool().FindMessageTypeByName(std::string("qavi.music.v1.") + row.name);
            QVERIFY2(message, row.name);
            // Equal counts, together with each tabled number being found below, mean that the
            // message has no field outside the table, as long as a row doesn't repeat a number.
            QCOMPARE(message->field_count(), int(row.fields.size()));
            // protobuf makes a synthetic oneof for each proto3 "optional" field and counts it
            // here, so zero rules out those fields as well as real oneofs.
            QCOMPARE(message->oneof_decl_count(), 0);
            for (const auto &expected : row.fields) {
                const QByteArray where = QByteArray(row.name) + '.' + expected.name;
                const FieldDescriptor *field = message->FindFieldByNumber(expected.number);
                QVERIFY2(field, where.constData());
                QCOMPARE(field->json_name(), std::string(expected.name));
                QCOMPARE(field->name(), snakeCase(expected.name));
                const std::string label = expected.label;
                if (label == "map") {
                    QVERIFY2(field->is_map(), where.constData());
                    // On the wire a map is a repeated message with the key as field 1 and the
                    // value as field 2. protobuf names the entry after the field, so LoudnessEntry
                    // fits only a map called loudness; a map with another name would fail here.
                    const Descriptor *entry = field->message_type();
                    QCOMPARE(entry->name(), std::string("LoudnessEntry"));
                    QCOMPARE(entry->field(0)->number(), 1);
                    QCOMPARE(typeOf(*entry->field(0)), std::string("string"));
                    QCOMPARE(entry->field(1)->number(), 2);
                    QCOMPARE(typeOf(*entry->field(1)), expectedType(expected.type));
                } else {
                    QVERIFY2(!field->is_map(), where.constData());
                    QCOMPARE(field->is_repeated(), label == "repeated");
                    QCOMPARE(typeOf(*field), expectedType(expected.type));
                    // proto3 rules: presence only for message fields; numeric lists packed.
                    QCOMPARE(field->has_presence(), !field->is_repeated() && field->message_type() != nullptr);
                    // Strings, bytes and messages have no packed form and are not packable, which
                    // leaves number, bool and enum lists to be checked.
                    if (field->is_repeated() && field->is_packable())
                        QVERIFY2(field->is_packed(), where.constData());
                }
                ++checked;
            }
        }
        // Catches a field that was removed from both the schema and the table, which the checks
        // above would accept. The number has to change with each field added or dropped.
        QCOMPARE(checked, 446);
    }

    void everyEnumAsTabled()
    {
        for (const auto &row : kEnums) {
            const auto *descriptor = pool().FindEnumTypeByName(std::string("qavi.music.v1.") + row.name);
            QVERIFY2(descriptor, row.name);
            QCOMPARE(descriptor->value_count(), int(row.values.size()));
            for (int i = 0; i < descriptor->value_count(); ++i) {
                QCOMPARE(descriptor->value(i)->number(), row.values[std::size_t(i)].first);
                QCOMPARE(descriptor->value(i)->name(), std::string(row.values[std::size_t(i)].second));
            }
            // proto3 wants zero as the first value, because an enum field that is absent from the
            // wire reads as that value.
            QCOMPARE(descriptor->value(0)->number(), 0);
        }
    }

    void everyServiceAndMethodAsTabled()
    {
        QSet<QString> services;
        for (const auto &row : kMethods) {
            services.insert(QLatin1String(row.service));
            const auto *service = pool().FindServiceByName(std::string("qavi.music.v1.") + row.service);
            QVERIFY2(service, row.service);
            const auto *method = service->FindMethodByName(row.method);
            QVERIFY2(method, row.method);
            QCOMPARE(method->input_type()->full_name(), std::string("qavi.music.v1.") + row.request);
            QCOMPARE(method->output_type()->full_name(), std::string("qavi.music.v1.") + row.response);
            QCOMPARE(method->server_streaming(), row.serverStream);
            QVERIFY(!method->client_streaming());
        }
        QCOMPARE(kMethods.size(), std::size_t(49));
        QCOMPARE(services.size(), 12);
        // The loop above shows that each tabled method exists. This sum shows the reverse: the
        // tabled services have no method beyond the rows.
        int methods = 0;
        for (const auto &name : services)
            methods += pool().FindServiceByName("qavi.music.v1." + name.toStdString())->method_count();
        QCOMPARE(methods, 49);
    }

    void numericListsArePackedAndReadEitherWay()
    {
        DeviceCommand command;
        command.add_requested_support_scopes(SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL);
        command.add_requested_support_scopes(SUPPORT_SESSION_SCOPE_LIVE_LOGS);
        // 0x7a is field 15 with wire type 2 (15 * 8 + 2 = 122). One tag and the length 2 cover
        // both values, 1 and 3.
        QCOMPARE(hex(command.SerializeAsString()), QByteArray("7a 02 01 03"));
        // The same list unpacked: the tag 0x78 (15 * 8 + 0) is repeated before each value. A
        // protobuf parser has to accept either form, whichever the schema declares.
        const auto unpacked = parsed<DeviceCommand>(QByteArray::fromHex("78017803"));
        QCOMPARE(unpacked.requested_support_scopes_size(), 2);
        QCOMPARE(unpacked.requested_support_scopes(1), int(SUPPORT_SESSION_SCOPE_LIVE_LOGS));

        GetDeviceSetupCapabilitiesResponse capabilities;
        capabilities.add_supported_protocol_versions(1);
        capabilities.add_supported_protocol_versions(2);
        QCOMPARE(hex(capabilities.SerializeAsString()), QByteArray("0a 02 01 02"));

        ResolvedStationBlock block;
        for (int index : {0, 1, 2})
            block.add_track_indexes(index);
        // 0x4a is field 9 with wire type 2. Index 0 is written as a byte of its own, since only
        // singular fields leave out their default; dropping an element would shift those after it.
        QCOMPARE(hex(block.SerializeAsString()), QByteArray("4a 03 00 01 02"));
    }

    void defaultsAreNotWritten()
    {
        LoginRequest login;
        login.set_client(LOGIN_CLIENT_APP);
        // Only field 3 is sent, with the value 2. The email and password were not set, and an
        // empty string is the default.
        QCOMPARE(hex(login.SerializeAsString()), QByteArray("18 02"));

        HealthProbeResult probe;
        probe.set_kind(HEALTH_PROBE_KIND_CACHE_READ_WRITE);
        probe.set_duration_ms(12);
        // 0x08 is field 1, the kind, holding 4; 0x30 is field 6 (6 * 8 = 48), the duration,
        // holding 12.
        QCOMPARE(hex(probe.SerializeAsString()), QByteArray("08 04 30 0c"));   // no fields 7 and 8

        DeviceState state;
        state.set_channel_id("c");
        QVERIFY(!QByteArray::fromStdString(state.SerializeAsString()).startsWith(char(0x0a)));   // no field 1

        QVERIFY(GetTaxonomyRequest().SerializeAsString().empty());
        const auto empty = parsed<GetExploreContextResponse>({});
        QVERIFY(!empty.has_lead());
        QVERIFY(!empty.has_slot_ends_at());
        // Reading an unset submessage is allowed: lead() returns the default instance, whose id is
        // empty. has_lead() is what tells unset from set but empty.
        QCOMPARE(empty.lead().id(), std::string());
    }

    void mapKeepsTheLastEntryOfAKey()
    {
        GetTrackLoudnessResponse first;
        (*first.mutable_loudness())["t1"].set_gain_db(-3.5);
        GetTrackLoudnessResponse second;
        (*second.mutable_loudness())["t1"].set_gain_db(1.25);
        // Two encodings joined end to end parse as one merged message, so this imitates a sender
        // that repeats a key. The later entry replaces the earlier one, which leaves one entry
        // with 1.25.
        const QByteArray both = QByteArray::fromStdString(first.SerializeAsString() + second.SerializeAsString());
        const auto response = parsed<GetTrackLoudnessResponse>(both);
        QCOMPARE(response.loudness_size(), 1);
        QCOMPARE(response.loudness().at("t1").gain_db(), 1.25);
        QCOMPARE(parsed<GetTrackLoudnessResponse>({}).loudness_size(), 0);
    }

    void largeNumbersSurvive()
    {
        // 9007199254740993 is the smallest positive integer that a double can't hold; it would be
        // rounded to 9007199254740992. A detour through a double would therefore show as a
        // difference of one.
        const std::int64_t beyondDouble = (std::int64_t(1) << 53) + 1;
        Station station;
        station.set_version(beyondDouble);
        DeviceState state;
        state.set_station_version(-beyondDouble);
        BatchReportDownloadsResponse acked;
        acked.set_acked_through_seq(std::numeric_limits<std::int64_t>::max());
        QCOMPARE(parsed<Station>(QByteArray::fromStdString(station.SerializeAsString())).version(), beyondDouble);
        QCOMPARE(parsed<DeviceState>(QByteArray::fromStdString(state.SerializeAsString())).station_version(), -beyondDouble);
        QCOMPARE(parsed<BatchReportDownloadsResponse>(QByteArray::fromStdString(acked.SerializeAsString())).acked_through_seq(),
                 std::numeric_limits<std::int64_t>::max());
    }

    void openEnumsReadUnknownNumbersAsUnspecified()
    {
        // HealthProbeResult{reason 47}: a number from a gap of the table.
        const auto probe = parsed<HealthProbeResult>(QByteArray::fromHex("182f"));
        // Decoding keeps the raw number (0x2f is 47). The mapping to the zero value happens only
        // when knownOrUnspecified() is called, so callers that switch on the type should go
        // through it.
        QCOMPARE(int(probe.reason()), 47);
        QCOMPARE(knownOrUnspecified(probe.reason()), HEALTH_REASON_CODE_UNSPECIFIED);
        QCOMPARE(knownOrUnspecified(HEALTH_REASON_CODE_CDN_EMPTY_RANGE), HEALTH_REASON_CODE_CDN_EMPTY_RANGE);
        // SupportSession{approved_scopes [1, 9, 3]}: the unknown number is left out, order kept.
        const auto session = parsed<SupportSession>(QByteArray::fromHex("2a03010903"));
        QCOMPARE(knownValues<SupportSessionScope>(session.approved_scopes()),
                 (std::vector<SupportSessionScope>{SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL, SUPPORT_SESSION_SCOPE_LIVE_LOGS}));
        // A DeviceCommand with an unknown type still decodes the rest.
        const auto command = parsed<DeviceCommand>(QByteArray::fromHex("0863120163"));
        QCOMPARE(knownOrUnspecified(command.type()), COMMAND_TYPE_UNSPECIFIED);
        QCOMPARE(command.channel_id(), std::string("c"));
    }

    void timestampConversion_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<int>("nanos");
        QTest::newRow("epoch") << qint64(0) << qint64(0) << 0;
        // nanos counts forward from seconds, so times before the epoch round seconds down: -1 µs
        // is -1 s plus 999,999,000 ns, and -1.5 s is -2 s plus 500,000,000 ns. Division that
        // truncates towards zero would leave nanos negative.
        QTest::newRow("one microsecond before the epoch") << qint64(-1) << qint64(-1) << 999'999'000;
        QTest::newRow("one second and a half before") << qint64(-1'500'000) << qint64(-2) << 500'000'000;
        // An exact multiple must not be moved down a further second, to -2 s plus a full
        // 1,000,000,000 ns, which is outside the range of nanos.
        QTest::newRow("a whole second before") << qint64(-1'000'000) << qint64(-1) << 0;
        QTest::newRow("2026") << qint64(1'774'746'000'123'456) << qint64(1'774'746'000) << 123'456'000;
        // The last microsecond that a protobuf Timestamp may express, as its range ends with the
        // year 9999.
        QTest::newRow("year 9999") << qint64(253'402'300'799'999'999) << qint64(253'402'300'799) << 999'999'000;
    }

    void timestampConversion()
    {
        QFETCH(qint64, micros);
        QFETCH(qint64, seconds);
        QFETCH(int, nanos);
        // The leading :: is needed because QFETCH has declared a local called micros, which hides
        // the helper function.
        const auto timestamp = toTimestamp(::micros(micros));
        QCOMPARE(timestamp.seconds(), seconds);
        QCOMPARE(timestamp.nanos(), nanos);
        QVERIFY(timestamp.nanos() >= 0 && timestamp.nanos() < 1'000'000'000);
        QCOMPARE(fromTimestamp(timestamp).time_since_epoch().count(), micros);
    }

    void timestampReading()
    {
        google::protobuf::Timestamp finer;
        finer.set_seconds(10);
        finer.set_nanos(1'999);   // sub-microsecond parts are dropped
        // 1,999 ns counts as 1 µs and is not rounded up to 2, so 10 s gives 10,000,000 + 1.
        QCOMPARE(fromTimestamp(finer).time_since_epoch().count(), qint64(10'000'001));

        google::protobuf::Timestamp huge;
        huge.set_seconds(std::numeric_limits<std::int64_t>::max());
        // These seconds times 1,000,000 don't fit in 64 bits. The conversion has to clamp to the
        // nearest end of UtcTime, as a wrapped product could turn a far future time into a past
        // one.
        QCOMPARE(fromTimestamp(huge), UtcTime::max());
        huge.set_seconds(std::numeric_limits<std::int64_t>::min());
        QCOMPARE(fromTimestamp(huge), UtcTime::min());

        // Unset reads as the epoch; set to the epoch still counts as set.
        ChannelTrackAddedAt unset;
        unset.set_track_id("t");
        QVERIFY(!unset.has_added_at());
        QCOMPARE(fromTimestamp(unset.added_at()), micros(0));
        ChannelTrackAddedAt epoch;
        *epoch.mutable_added_at() = toTimestamp(micros(0));
        // Both numbers of the epoch are zero and are left out, so the Timestamp is encoded as a
        // tag with length 0. That alone has to keep has_added_at() true after the round trip.
        const auto decoded = parsed<ChannelTrackAddedAt>(QByteArray::fromStdString(epoch.SerializeAsString()));
        QVERIFY(decoded.has_added_at());
        QCOMPARE(fromTimestamp(decoded.added_at()), micros(0));
    }
};

QAVI_TEST_GUILESS_MAIN(TestWireSchema)
#include "tst_wire_schema.moc"
