/*
 * Checks how a setup draft is kept in a single file: that it reads back equal, which files are
 * refused and in what words, and what stays on disk when a write fails or a draft is moved aside.
 * A draft becomes a JSON payload, the payload is sealed in an envelope with its SHA-256, and the
 * store reads the same way back: first the JSON and the envelope's shape, then the checksum, then
 * the payload's own rules. Tests of refusals skip the store's write and put raw text at its path.
 * Each test or data row has its own temporary folder and a manual clock; the clock matters because
 * the names of temporary and set-aside files are made from its time.
 */
#include "features/playback_host/data/host_setup_draft_store.h"
#include "features/playback_host/domain/checksum_envelope.h"
#include "features/playback_host/host_test_support.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace qavi;

using PayloadEdit = std::function<void(Json &payload)>;
// Makes the function type known to Qt's meta-type system, so that a data row can carry an edit as
// a column.
Q_DECLARE_METATYPE(PayloadEdit)

namespace {

// A valid draft that the other tests change one point at a time. Its counts sit at their lowest
// accepted values, 0 registered and 1 allowed, so the rows with -1 and 0 are each just one step
// outside. The location is filled by position: the registered count comes before the allowed one,
// and the suggested name is last.
HostSetupDraft sampleDraft()
{
    HostSetupDraft draft;
    draft.customerId = QStringLiteral("customer-7");
    draft.customerName = QStringLiteral("Cà phê Sài Gòn");
    draft.usageMode = UsageMode::multi;
    draft.location = HostLocationOption{QStringLiteral("zone-1"), QStringLiteral("branch-1"), QStringLiteral("District 1"),
                                        QStringLiteral("zone-1"), QStringLiteral("Lounge"), 0, 1, std::nullopt};
    draft.deviceName = QStringLiteral("Lounge player");
    draft.endpointId = QStringLiteral("alsa_output.pci-0000_00_1f.3.analog-stereo");
    draft.listenTestAcknowledged = true;
    return draft;
}

// Returns the refusal with its kind in front, such as "format: " for bad content or "file: " for a
// failed file operation. The draft read is dropped, so this serves only tests that expect a
// refusal.
QString readRefusal(const HostSetupDraftStore &store)
{
    return test::refusalOf([&] { store.readNow(); });
}

} // namespace

// No state is shared between the tests: every one builds its folder, clock and store itself, and
// the folder is deleted when the test ends.
class TestHostSetupDraftStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The two rows differ in each field that has a special form: the mode, the optional name, the
    // counts and the flag. A field that was written but not read back, or fixed to one value,
    // would fail at least one row.
    void draftReadsBackEqual_data()
    {
        QTest::addColumn<HostSetupDraft>("draft");
        HostSetupDraft smallest = sampleDraft();
        QTest::newRow("registered 0, allowed 1, no suggested name") << smallest;
        HostSetupDraft named = sampleDraft();
        named.usageMode = UsageMode::single;
        named.location.suggestedDeviceName = QStringLiteral("Quầy bar");
        named.location.registeredCount = 4;
        named.location.allowedCount = 5;
        named.listenTestAcknowledged = false;
        QTest::newRow("single, suggested name, not acknowledged") << named;
    }

    void draftReadsBackEqual()
    {
        QFETCH(HostSetupDraft, draft);
        QTemporaryDir dir;
        test::ManualTime time;
        HostSetupDraftStore store(hostSetupDraftPath(dir.path()), time);
        test::await(store.write(draft));
        QCOMPARE(test::await(store.read()), std::optional<HostSetupDraft>(draft));
        // The file is the canonical envelope of the payload, and nothing else is left beside it.
        QCOMPARE(test::contentOf(store.path()), host::checksumEnvelopeText(draft.toJson()));
        // The listing is of the whole folder, so a temporary file left behind by the write would
        // show up here.
        QCOMPARE(test::filesBelow(dir.path()), QStringList{QStringLiteral("host/setup-draft.json")});
    }

    // Follows a draft from absent to written, replaced and cleared. An absent file is an ordinary
    // state: read() answers with nothing and clear() has nothing to do.
    void writeReplacesAndClearRemoves()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        HostSetupDraftStore store(hostSetupDraftPath(dir.path()), time);
        QCOMPARE(test::await(store.read()), std::nullopt);
        test::await(store.clear()); // no draft: no failure

        test::await(store.write(sampleDraft()));
        HostSetupDraft second = sampleDraft();
        second.deviceName = QStringLiteral("Terrace player");
        // A write's temporary file is named after the clock's microseconds. Moving the clock on
        // gives the second write another name than the first had, as in real use.
        time.advance(std::chrono::seconds(1));
        test::await(store.write(second));
        QCOMPARE(test::await(store.read())->deviceName, QStringLiteral("Terrace player"));
        QCOMPARE(test::filesBelow(dir.path()).size(), 1);

        test::await(store.clear());
        QCOMPARE(test::await(store.read()), std::nullopt);
        QVERIFY(test::filesBelow(dir.path()).isEmpty());
    }

    // Each row gives an edit of a valid payload and the exact refusal, which names the field by
    // its path. Most edits touch one field; the last one breaks two rules to show which is
    // reported.
    void brokenPayloadIsRefused_data()
    {
        QTest::addColumn<PayloadEdit>("edit");
        QTest::addColumn<QString>("refusal");
        // Returns a reference, so an edit changes the payload itself and not a copy. The rows
        // capture this helper by value because their functions run after this one has returned.
        const auto location = [](Json &p) -> Json & { return p["location"]; };

        QTest::newRow("allowed_count 0") << PayloadEdit([=](Json &p) { location(p)["allowed_count"] = 0; })
                                         << QStringLiteral("format: host_setup_draft.location.allowed_count must be a positive integer");
        // Numbers are not converted from text: "1" is refused with the same words as 0.
        QTest::newRow("allowed_count as text") << PayloadEdit([=](Json &p) { location(p)["allowed_count"] = "1"; })
                                               << QStringLiteral("format: host_setup_draft.location.allowed_count must be a positive integer");
        QTest::newRow("registered_count -1") << PayloadEdit([=](Json &p) { location(p)["registered_count"] = -1; })
                                             << QStringLiteral("format: host_setup_draft.location.registered_count must be a non-negative integer");
        // A fraction is refused, not rounded to a whole count.
        QTest::newRow("registered_count 1.5") << PayloadEdit([=](Json &p) { location(p)["registered_count"] = 1.5; })
                                              << QStringLiteral("format: host_setup_draft.location.registered_count must be a non-negative integer");
        // The key must be there even when no name is suggested, as in the sample draft. Leaving it
        // out counts as a wrong shape, not as "no suggestion".
        QTest::newRow("suggested_device_name missing") << PayloadEdit([=](Json &p) { location(p).erase("suggested_device_name"); })
                                                       << QStringLiteral("format: host_setup_draft.location has unexpected or missing fields");
        QTest::newRow("suggested_device_name a number") << PayloadEdit([=](Json &p) { location(p)["suggested_device_name"] = 3; })
                                                        << QStringLiteral("format: host setup draft fields are invalid");
        QTest::newRow("listen_test_acknowledged as text") << PayloadEdit([](Json &p) { p["listen_test_acknowledged"] = "true"; })
                                                          << QStringLiteral("format: host setup draft fields are invalid");
        // The mode is compared by exact spelling, so a capital letter is enough to refuse it.
        QTest::newRow("usage_mode Multi") << PayloadEdit([](Json &p) { p["usage_mode"] = "Multi"; })
                                          << QStringLiteral("format: usage_mode must be single or multi");
        QTest::newRow("usage_mode a number") << PayloadEdit([](Json &p) { p["usage_mode"] = 1; })
                                             << QStringLiteral("format: usage_mode must be single or multi");
        QTest::newRow("customer_id empty") << PayloadEdit([](Json &p) { p["customer_id"] = ""; })
                                           << QStringLiteral("format: host_setup_draft.customer_id must be a non-empty string");
        // For a required text, null is treated like an empty string and gets the same refusal.
        QTest::newRow("zone_name null") << PayloadEdit([=](Json &p) { location(p)["zone_name"] = nullptr; })
                                        << QStringLiteral("format: host_setup_draft.location.zone_name must be a non-empty string");
        QTest::newRow("endpoint_id empty") << PayloadEdit([](Json &p) { p["endpoint_id"] = ""; })
                                           << QStringLiteral("format: host_setup_draft.endpoint_id must be a non-empty string");
        // The set of fields is exact in both directions: a field too many is refused just like one
        // too few.
        QTest::newRow("an extra member") << PayloadEdit([](Json &p) { p["extra"] = true; })
                                         << QStringLiteral("format: host_setup_draft has unexpected or missing fields");
        QTest::newRow("location a list") << PayloadEdit([](Json &p) { p["location"] = Json::array(); })
                                         << QStringLiteral("format: host_setup_draft.location must be an object");
        // The shape is checked before the values: a missing key wins over a bad mode.
        QTest::newRow("bad mode and missing key") << PayloadEdit([](Json &p) {
            p["usage_mode"] = "Multi";
            p.erase("device_name");
        }) << QStringLiteral("format: host_setup_draft has unexpected or missing fields");
    }

    // The payload is edited as JSON because a HostSetupDraft could not hold such values as text in
    // a count or a missing key. The file is then written without the store, whose write takes only
    // a draft.
    void brokenPayloadIsRefused()
    {
        QFETCH(PayloadEdit, edit);
        QFETCH(QString, refusal);
        QTemporaryDir dir;
        test::ManualTime time;
        HostSetupDraftStore store(hostSetupDraftPath(dir.path()), time);
        Json payload = sampleDraft().toJson();
        edit(payload);
        // A rightly sealed envelope: only the payload's own rules can refuse it.
        test::writeRaw(store.path(), host::checksumEnvelopeText(payload));
        QCOMPARE(readRefusal(store), refusal);
    }

    // The rows fall into two groups. Up to the edited value the envelope has the right shape and
    // fails on its checksum; the later ones fail before the checksum is looked at.
    void brokenEnvelopeIsRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("refusal");
        const Json payload = sampleDraft().toJson();
        const QByteArray good = host::checksumEnvelopeText(payload);
        const QByteArray digest = host::canonicalSha256(payload).toLatin1();

        // The JSON still means the same with the space in it, yet it is refused: the file must
        // match the canonical text byte for byte. insert() changes its object, hence the copy that
        // keeps the good text whole for the rows below.
        QTest::newRow("an added space") << QByteArray(good).insert(1, ' ')
                                        << QStringLiteral("format: host setup draft checksum is invalid");
        QTest::newRow("a trailing newline") << good + '\n' << QStringLiteral("format: host setup draft checksum is invalid");
        // The replacement has 64 characters, the length of a SHA-256 in hex, so it differs from
        // the true digest in value and not in form.
        QByteArray otherDigest = good;
        otherDigest.replace(digest, QByteArray(64, 'a'));
        QTest::newRow("another digest") << otherDigest << QStringLiteral("format: host setup draft checksum is invalid");
        QByteArray upperDigest = good;
        upperDigest.replace(digest, digest.toUpper());
        QTest::newRow("an upper-case digest") << upperDigest << QStringLiteral("format: host setup draft checksum is invalid");
        // Only the device name contains this text; the zone is just "Lounge". One letter changes,
        // so the payload stays valid and only the digest no longer fits.
        QByteArray edited = good;
        edited.replace("Lounge player", "Lounge playeR");
        QTest::newRow("an edited value") << edited << QStringLiteral("format: host setup draft checksum is invalid");
        QTest::newRow("not JSON") << QByteArray("{\"payload\":") << QStringLiteral("format: host setup draft is not valid JSON");
        QTest::newRow("a list") << QByteArray("[]") << QStringLiteral("format: host_setup_draft_envelope must be an object");
        // The digest "a" cannot belong to any payload, but the refusal speaks of the fields. The
        // shape is therefore checked before the checksum.
        QTest::newRow("an extra key") << QByteArray("{\"payload\":{},\"sha256\":\"a\",\"x\":1}")
                                      << QStringLiteral("format: host_setup_draft_envelope has unexpected or missing fields");
        QTest::newRow("payload text") << QByteArray("{\"payload\":\"x\",\"sha256\":\"a\"}")
                                      << QStringLiteral("format: host_setup_draft_envelope.payload must be an object");
        // An empty payload breaks the draft's rules too, but the envelope's digest is reported:
        // the envelope is judged before what it holds.
        QTest::newRow("empty digest") << QByteArray("{\"payload\":{},\"sha256\":\"\"}")
                                      << QStringLiteral("format: host_setup_draft_envelope.sha256 must be a non-empty string");
    }

    void brokenEnvelopeIsRefused()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, refusal);
        QTemporaryDir dir;
        test::ManualTime time;
        HostSetupDraftStore store(hostSetupDraftPath(dir.path()), time);
        test::writeRaw(store.path(), text);
        QCOMPARE(readRefusal(store), refusal);
    }

    // A write goes to a temporary file first and takes the draft's place by a rename. A failure
    // before the rename must therefore leave the earlier draft as it was.
    void failedWriteKeepsTheEarlierDraft()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        HostSetupDraftStore store(hostSetupDraftPath(dir.path()), time);
        test::await(store.write(sampleDraft()));
        // A folder where the temporary file must go makes the next write fail before the rename.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.utcNow().time_since_epoch());
        // The clock has not moved since the first write, so the next write will choose this very
        // name. It is free at this point because the first write's temporary file was renamed
        // away.
        QVERIFY(QDir().mkpath(store.path() + u".tmp." + QString::number(micros.count())));
        HostSetupDraft second = sampleDraft();
        second.deviceName = QStringLiteral("Terrace player");
        // Only the kind of the failure is compared, which sets it apart from the "format: "
        // refusals of bad content.
        QVERIFY(test::refusalOf([&] { store.writeNow(second); }).startsWith(u"file: "));
        QCOMPARE(store.readNow(), std::optional<HostSetupDraft>(sampleDraft()));
    }

    // A draft that cannot be read is moved aside whole, under a name of its own that says when;
    // a second one set aside in the same second takes the next free name and the first stays.
    void anUnreadableDraftIsSetAside_data()
    {
        // The two rows fail at different stages: "{}" is valid JSON with the wrong fields, while
        // the first 40 bytes of a good envelope are not JSON at all.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty object") << QByteArray("{}")
                                      << QStringLiteral("host_setup_draft_envelope has unexpected or missing fields");
        QTest::newRow("cut short") << host::checksumEnvelopeText(sampleDraft().toJson()).left(40)
                                   << QStringLiteral("host setup draft is not valid JSON");
    }
    void anUnreadableDraftIsSetAside()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        test::ManualTime time;
        HostSetupDraftStore store(hostSetupDraftPath(dir.path()), time);
        test::writeRaw(store.path(), text);

        const std::optional<HostSetupDraftSetAside> first = test::await(store.setAside());
        // The manual clock starts at this time and is not advanced in the test, so both set-aside
        // files get the same stamp and their names must collide.
        const QString stamp = QStringLiteral("20260101T000000Z");
        QVERIFY(first);
        QCOMPARE(first->path, store.path() + u".damaged-" + stamp);
        // The reason is the refusal's text without the "format: " in front that readRefusal()
        // shows.
        QCOMPARE(first->reason, std::optional<QString>(reason));
        QCOMPARE(test::contentOf(first->path), text);
        // Once the file is moved, its path is free, and the store reports no draft instead of
        // failing again.
        QCOMPARE(test::await(store.read()), std::nullopt);

        test::writeRaw(store.path(), "{damaged again");
        const std::optional<HostSetupDraftSetAside> second = test::await(store.setAside());
        QVERIFY(second);
        // The stamped name is already taken, so the suffix "-2" is added. Without it the second
        // move would hit the first file, whose bytes are checked again below.
        QCOMPARE(second->path, store.path() + u".damaged-" + stamp + u"-2");
        QCOMPARE(test::contentOf(second->path), QByteArray("{damaged again"));
        QCOMPARE(test::contentOf(first->path), text);
        // The whole folder is compared: both kept files are there and nothing remains under the
        // draft's own name.
        QCOMPARE(test::filesBelow(dir.path()),
                 (QStringList{u"host/setup-draft.json.damaged-" + stamp, u"host/setup-draft.json.damaged-" + stamp + u"-2"}));
    }

    // A draft that reads is set aside under a name that says so, with no reason; no draft, nothing to do.
    void aReadableDraftIsSetAsideAsItIs()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        HostSetupDraftStore store(hostSetupDraftPath(dir.path()), time);
        // With no file there is nothing to move, and the empty answer tells this apart from a
        // draft that was set aside without a reason.
        QCOMPARE(test::await(store.setAside()), std::nullopt);

        test::await(store.write(sampleDraft()));
        // Taken before the move, so the comparison below shows that the file was kept byte for
        // byte and not written anew.
        const QByteArray written = test::contentOf(store.path());
        const std::optional<HostSetupDraftSetAside> kept = test::await(store.setAside());
        QVERIFY(kept);
        // The name carries "set-aside" where an unreadable draft gets "damaged", so the folder
        // alone shows which kind was kept.
        QCOMPARE(kept->path, store.path() + u".set-aside-20260101T000000Z");
        QCOMPARE(kept->reason, std::nullopt);
        QCOMPARE(test::contentOf(kept->path), written);
        QCOMPARE(test::await(store.read()), std::nullopt);
        QCOMPARE(test::filesBelow(dir.path()), QStringList{QStringLiteral("host/setup-draft.json.set-aside-20260101T000000Z")});
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostSetupDraftStore)
#include "tst_host_setup_draft_store.moc"
