/*
 * Checks the rules that the host manifest and the device descriptor keep, both when they are read
 * from JSON and when they are built directly. Two tables pair a patch with the exact refusal text
 * it must lead to, or with "ok". For each row patched() edits fresh JSON from manifestJson() or
 * descriptorJson(), the matching loader reads it, and an accepted record must write the same
 * canonical JSON back. The other slots look at member order, direct construction, revocation and
 * the texts of the enumerations.
 */
#include "features/playback_host/domain/host_json.h"
#include "features/playback_host/host_records_fixtures.h"
#include "features/playback_host/host_test_support.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

namespace {

// Applies edits to a record's JSON: each member of `patch` is a JSON pointer and the value to put
// there; the text "$delete" removes the member instead.
Json patched(Json json, const QByteArray &patch)
{
    // A patch that does not parse, or parses to something other than an object, ends the run here.
    // Otherwise a typing error in a table row could look like a refusal by the loader.
    const auto edits = parseJson(patch);
    if (!edits || !edits->is_object())
        qFatal("bad patch %s", patch.constData());
    // The edits land one after another on the function's own copy, so a later edit sees what an
    // earlier one did and the caller's value stays as it was.
    for (auto it = edits->begin(); it != edits->end(); ++it) {
        const Json::json_pointer pointer(it.key());
        // Erasing goes through the parent: for "/usage_mode" the parent pointer is the empty one,
        // which means the whole document, and back() is "usage_mode". Other values are assigned
        // through operator[], which creates a member that is not there yet; that is how a patch of
        // "/extra" adds one.
        if (it.value() == "$delete")
            json[pointer.parent_pointer()].erase(pointer.back());
        else
            json[pointer] = it.value();
    }
    return json;
}

// The valid manifest that each manifest patch starts from. Only dev-a has an output binding, so
// there are two descriptor references but one binding reference. The rows address these entries by
// index, so reordering or adding devices here changes what a pointer such as
// "/descriptor_references/1/device_id" hits.
Json manifestJson()
{
    return test::manifestOf(2, {test::sampleDescriptor(QStringLiteral("dev-a"), 1, QStringLiteral("dev-a")),
                                test::sampleDescriptor(QStringLiteral("dev-b"))})
        .toJson();
}

// The valid descriptor that each descriptor patch starts from: active, with a customer and an
// output binding. Rows that change only the status or only the customer count on this starting
// pair.
Json descriptorJson()
{
    return test::sampleDescriptor(QStringLiteral("dev-a"), 4, QStringLiteral("dev-a")).toJson();
}

// 64 lower-case hex characters, the shape the digest rule accepts, so a reference built with it
// cannot be refused because of its digest.
const char *const kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

} // namespace

// QTest calls the private slots by itself, and a slot with a _data companion once per row. The
// class has no fields, so no slot depends on what another one left behind.
class TestHostRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void membersComeInTheirOrder()
    {
        // Joining the keys into one text makes a missing, extra, renamed or moved member fail the
        // same comparison. The expected order is not alphabetical, so it also needs a Json type
        // that keeps insertion order; the default object type of nlohmann's library sorts its
        // keys.
        QStringList keys;
        const Json manifest = manifestJson();
        for (auto it = manifest.begin(); it != manifest.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys.join(u','),
                 QStringLiteral("schema_version,generation,host_id,customer_context,usage_mode,selected_device_id,"
                                "pending_removal_device_id,descriptor_references,setup_operation_references,"
                                "binding_references"));
        // The list is used again, and without clearing it the descriptor's keys would follow the
        // manifest's.
        keys.clear();
        const Json descriptor = descriptorJson();
        for (auto it = descriptor.begin(); it != descriptor.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys.join(u','),
                 QStringLiteral("schema_version,generation,host_id,device_id,zone_id,device_name,zone_name,branch_id,"
                                "branch_name,platform,customer_context,namespace_references,output_binding_reference,"
                                "status"));
        QCOMPARE(toCompactJson(manifest["customer_context"]),
                 QByteArray(R"({"customer_id":"cust-1","customer_name":"Qu)" "\xc3\xa1n C\xc3\xa0 Ph\xc3\xaa"
                            R"(","verified_at_unix_milliseconds":1767225600000})"));
        QCOMPARE(toCompactJson(manifest["descriptor_references"][1]["device_id"]), QByteArray(R"("dev-b")"));
        QCOMPARE(toCompactJson(manifest["binding_references"]), QByteArray(R"([{"device_id":"dev-a","binding_id":"dev-a"}])"));
        // An optional value that is not set is still written, as null. Leaving the member out
        // would make the record unreadable, since the loader refuses a missing member.
        QCOMPARE(toCompactJson(manifest["pending_removal_device_id"]), QByteArray("null"));
        QCOMPARE(toCompactJson(descriptor["namespace_references"]["reporting_queue_id"]), QByteArray(R"("dev-a.reports")"));
        QCOMPARE(toCompactJson(descriptor["status"]), QByteArray(R"("active")"));
    }

    // Every rule, through the loader: it reads exactly what the writer writes and builds the records
    // with their constructors, so a stored record obeys the same rules as a new one.
    void manifestRules_data()
    {
        // The expected column holds the whole refusal text, not just the fact of a refusal, so a
        // row passes only when the rule it is about is the one that answers.
        QTest::addColumn<QByteArray>("patch");
        QTest::addColumn<QString>("expected");
        // One message covers several faults: a selection without devices, devices without a
        // selection, a selected or pending id that is not configured, and a repeated device. Only
        // the row names tell these cases apart.
        const QString selection = QStringLiteral(
            "argument(descriptorReferences): Descriptor references must have an exact selection and pending removal");
        const QString bindings =
            QStringLiteral("argument(bindingReferences): Binding references must belong to configured devices");
        const QString schema = QStringLiteral("argument(manifest): Unsupported manifest schema or generation");
        const auto row = [](const char *name, const char *patch, const QString &expected) {
            QTest::newRow(name) << QByteArray(patch) << expected;
        };
        // The empty patch proves that the starting manifest is accepted. Without this row, a
        // refusal further down could come from the starting JSON instead of its patch.
        row("as written", "{}", QStringLiteral("ok"));
        row("pending removal of a configured device", R"({"/pending_removal_device_id":"dev-b"})", QStringLiteral("ok"));
        row("single mode", R"({"/usage_mode":"single"})", QStringLiteral("ok"));
        // The bindings are emptied together with the devices, because a binding left for dev-a
        // would belong to no configured device and be refused for that.
        row("no devices, none selected",
            R"({"/descriptor_references":[],"/binding_references":[],"/selected_device_id":null})", QStringLiteral("ok"));
        row("no devices, one selected", R"({"/descriptor_references":[],"/binding_references":[]})", selection);
        row("devices, none selected", R"({"/selected_device_id":null})", selection);
        row("selected device not configured", R"({"/selected_device_id":"dev-c"})", selection);
        row("pending removal not configured", R"({"/pending_removal_device_id":"dev-c"})", selection);
        // Both references now name dev-a. Each id is configured, so what is refused here is the
        // repetition.
        row("two references for one device", R"({"/descriptor_references/1/device_id":"dev-a"})", selection);
        row("binding of an unconfigured device", R"({"/binding_references/0/device_id":"dev-c"})", bindings);
        // The starting list has one entry, so assigning to index 1 appends a second. Its binding
        // id is valid and differs from the first, which leaves the repeated device as the only
        // fault.
        row("two bindings for one device",
            R"({"/binding_references/1":{"device_id":"dev-a","binding_id":"other"}})", bindings);
        row("schema 2", R"({"/schema_version":2})", schema);
        row("generation 0", R"({"/generation":0})", schema);
        // Together the identifier rows refuse a leading "-" or ".", a "/", a blank, a line break
        // and the empty text. Inside an id a hyphen is fine, as in "dev-a".
        row("unsafe host id", R"({"/host_id":"-host"})", QStringLiteral("format: host_id must be a safe opaque identifier"));
        row("unsafe selected id", R"({"/selected_device_id":"a/b"})",
            QStringLiteral("format: selected_device_id must be a safe opaque identifier"));
        row("unsafe pending id", R"({"/pending_removal_device_id":".a"})",
            QStringLiteral("format: pending_removal_device_id must be a safe opaque identifier"));
        // Zero is the boundary of "positive"; a negative time is tried in
        // constructorsApplyTheSameRules().
        row("verification time 0", R"({"/customer_context/verified_at_unix_milliseconds":0})",
            QStringLiteral("argument(verifiedAtUnixMilliseconds): must be positive"));
        row("customer name with a leading blank", R"({"/customer_context/customer_name":" Quan"})",
            QStringLiteral("argument(customerName): must be a non-empty trimmed value"));
        row("unsafe customer id", R"({"/customer_context/customer_id":""})",
            QStringLiteral("format: customer_id must be a safe opaque identifier"));
        // This digest has the full 64 characters and differs from a valid one only by six capital
        // letters, so it is the case that is refused and not the length.
        row("upper-case reference digest", R"({"/descriptor_references/0/sha256":"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"})",
            QStringLiteral("format: descriptor.sha256 must be a lower-case SHA-256 hex digest"));
        row("short reference digest", R"({"/descriptor_references/0/sha256":"0123"})",
            QStringLiteral("format: descriptor.sha256 must be a lower-case SHA-256 hex digest"));
        row("reference generation 0", R"({"/descriptor_references/0/generation":0})",
            QStringLiteral("argument(generation): must be positive"));
        row("unsafe reference device", R"({"/descriptor_references/0/device_id":"a b"})",
            QStringLiteral("format: device_id must be a safe opaque identifier"));
        // The patch is a raw string, so \n reaches the JSON parser as two characters and becomes a
        // real line feed there. The row catches a check that overlooks a line feed at the very
        // end, as "$" does in Perl-style patterns.
        row("unsafe operation id", R"({"/setup_operation_references/0/operation_id":"op\n"})",
            QStringLiteral("format: operation_id must be a safe opaque identifier"));
        row("unsafe binding id", R"({"/binding_references/0/binding_id":"x/y"})",
            QStringLiteral("format: binding.binding_id must be a safe opaque identifier"));
        row("unsafe binding device", R"({"/binding_references/0/device_id":"-x"})",
            QStringLiteral("format: binding.device_id must be a safe opaque identifier"));
        // The loader's own refusals.
        row("extra member", R"({"/extra":1})", QStringLiteral("format: host_manifest has unexpected or missing fields"));
        // Extra and missing members share one message: the set of members has to match exactly.
        row("missing member", R"({"/usage_mode":"$delete"})",
            QStringLiteral("format: host_manifest has unexpected or missing fields"));
        row("extra customer member", R"({"/customer_context/extra":1})",
            QStringLiteral("format: host_manifest.customer_context has unexpected or missing fields"));
        row("extra reference member", R"({"/descriptor_references/0/extra":1})",
            QStringLiteral("format: host_manifest.descriptor_references has unexpected or missing fields"));
        row("unknown usage mode", R"({"/usage_mode":"Multi"})",
            QStringLiteral("format: host_manifest.usage_mode must be \"single\" or \"multi\""));
        // The manifest needs a customer at all times, unlike the descriptor, where null is allowed
        // for one status.
        row("null customer", R"({"/customer_context":null})",
            QStringLiteral("format: host_manifest.customer_context must be an object"));
        row("text generation", R"({"/generation":"2"})", QStringLiteral("format: host_manifest.generation must be an integer"));
        // The JSON parser stores 2.0 as a floating-point number, so the loader goes by the type of
        // the number and not by whether its value is whole.
        row("fractional generation", R"({"/generation":2.0})",
            QStringLiteral("format: host_manifest.generation must be an integer"));
        row("number for host id", R"({"/host_id":7})", QStringLiteral("format: host_manifest.host_id must be a string"));
        row("number for selection", R"({"/selected_device_id":7})",
            QStringLiteral("format: host_manifest.selected_device_id must be a string or null"));
        row("object for a list", R"({"/setup_operation_references":{}})",
            QStringLiteral("format: host_manifest.setup_operation_references must be a list"));
        // A refusal inside a list names the list but not the index, so the text is the same
        // whichever entry is at fault.
        row("text in a list", R"({"/setup_operation_references/0":"op-1"})",
            QStringLiteral("format: host_manifest.setup_operation_references must be an object"));
    }
    void manifestRules()
    {
        QFETCH(QByteArray, patch);
        QFETCH(QString, expected);
        // Patching happens outside the guarded call below, so trouble with the patch itself is not
        // taken for a refusal of the record.
        const Json json = patched(manifestJson(), patch);
        QCOMPARE(test::refusalOf([&] {
                     const HostManifest manifest = hostManifestFromJson(json);
                     // Reached only when the loader accepts the JSON; the record must then write
                     // back what was read. By default a failing QCOMPARE returns from the lambda
                     // only, but QTest has recorded the failure by then, so the row fails even if
                     // the outer comparison matches.
                     QCOMPARE(host::canonicalJson(manifest.toJson()), host::canonicalJson(json));
                 }),
                 expected);
    }

    void descriptorRules_data()
    {
        QTest::addColumn<QByteArray>("patch");
        QTest::addColumn<QString>("expected");
        // Only the end of the message is shared; each row puts its own argument name in front.
        const QString display = QStringLiteral("must be a non-empty trimmed value");
        const QString required = QStringLiteral(
            "argument(customerContext): Verified customer context is required for this status");
        const QString schema = QStringLiteral("argument(descriptor): Unsupported descriptor schema or generation");
        const auto row = [](const char *name, const char *patch, const QString &expected) {
            QTest::newRow(name) << QByteArray(patch) << expected;
        };
        row("as written", "{}", QStringLiteral("ok"));
        row("no output binding", R"({"/output_binding_reference":null})", QStringLiteral("ok"));
        // Status and customer change together because they are bound to each other: the next rows
        // show that a legacy record with a customer is refused, and so is an active or revoked one
        // without.
        row("legacy without customer", R"({"/status":"legacy_identity_unverified","/customer_context":null})",
            QStringLiteral("ok"));
        row("legacy with customer", R"({"/status":"legacy_identity_unverified"})",
            QStringLiteral("argument(customerContext): Legacy identity must not claim verified customer context"));
        row("active without customer", R"({"/customer_context":null})", required);
        row("revoked without customer", R"({"/status":"revoked","/customer_context":null})", required);
        row("device name with a leading blank", R"({"/device_name":" Bar"})", u"argument(device_name): " + display);
        row("empty zone name", R"({"/zone_name":""})", u"argument(zone_name): " + display);
        row("branch name with a trailing blank", R"({"/branch_name":"D1 "})", u"argument(branch_name): " + display);
        // The line break sits at the end of the text, where it counts as white space to trim just
        // like the blank in the row above.
        row("platform with a line break", R"({"/platform":"linux\n"})", u"argument(platform): " + display);
        row("schema 2", R"({"/schema_version":2})", schema);
        row("generation 0", R"({"/generation":0})", schema);
        row("unsafe host id", R"({"/host_id":"h/1"})", QStringLiteral("format: host_id must be a safe opaque identifier"));
        row("unsafe zone id", R"({"/zone_id":"_z"})", QStringLiteral("format: zone_id must be a safe opaque identifier"));
        row("unsafe branch id", R"({"/branch_id":"b 1"})",
            QStringLiteral("format: branch_id must be a safe opaque identifier"));
        // Absence is written as null, which an earlier row accepts. The empty text does not stand
        // for absence and is refused as an identifier.
        row("unsafe binding reference", R"({"/output_binding_reference":""})",
            QStringLiteral("format: output_binding_reference must be a safe opaque identifier"));
        row("unsafe store id", R"({"/namespace_references/schedule_store_id":"../x"})",
            QStringLiteral("format: schedule_store_id must be a safe opaque identifier"));
        // Both ids are unsafe but one message comes out. The patch lists the consent store first
        // and the credential key is still the one reported, so the order of the checks decides,
        // not the order of the edits.
        row("first unsafe store id wins",
            R"({"/namespace_references/consent_store_id":"-c","/namespace_references/credential_key_id":"-k"})",
            QStringLiteral("format: credential_key_id must be a safe opaque identifier"));
        // The member's value is null and it is refused all the same: presence counts, not content.
        row("extra member", R"({"/extra":null})",
            QStringLiteral("format: device_descriptor has unexpected or missing fields"));
        row("extra namespace member", R"({"/namespace_references/extra":"x"})",
            QStringLiteral("format: device_descriptor.namespace_references has unexpected or missing fields"));
        // The stored text is in snake case, so the name of the enumerator itself is not a valid
        // status.
        row("unknown status", R"({"/status":"legacyIdentityUnverified"})",
            QStringLiteral("format: device_descriptor.status must be \"active\", \"revoked\" or \"legacy_identity_unverified\""));
        // An empty list must not pass for "no customer"; only null does.
        row("list for customer", R"({"/customer_context":[]})",
            QStringLiteral("format: device_descriptor.customer_context must be an object"));
    }
    void descriptorRules()
    {
        QFETCH(QByteArray, patch);
        QFETCH(QString, expected);
        const Json json = patched(descriptorJson(), patch);
        QCOMPARE(test::refusalOf([&] {
                     const DeviceRuntimeDescriptor descriptor = deviceRuntimeDescriptorFromJson(json);
                     // The accepted rows include a null output binding and a null customer, so
                     // this also shows that nulls survive reading and writing.
                     QCOMPARE(host::canonicalJson(descriptor.toJson()), host::canonicalJson(json));
                 }),
                 expected);
    }

    void constructorsApplyTheSameRules()
    {
        QCOMPARE(test::refusalOf([] {
                     // A device is selected while the reference list is empty, the same fault as
                     // the row "no devices, one selected", and the text must be the same without
                     // any JSON involved.
                     HostManifest(1, 1, QStringLiteral("host-1"), test::sampleCustomer(), UsageMode::single,
                                  QStringLiteral("dev-a"), {}, {}, {});
                 }),
                 QStringLiteral("argument(descriptorReferences): Descriptor references must have an exact selection "
                                "and pending removal"));
        QCOMPARE(test::refusalOf([] { DeviceDescriptorReference(QStringLiteral("dev-a"), 1, QString::fromLatin1(kDigest)); }),
                 QStringLiteral("ok"));
        QCOMPARE(test::refusalOf([] { test::sampleCustomer(-1); }),
                 QStringLiteral("argument(verifiedAtUnixMilliseconds): must be positive"));
        // The status is revoked and the customer is left out, which is allowed for a legacy record
        // only.
        QCOMPARE(test::refusalOf([] {
                     test::sampleDescriptor(QStringLiteral("dev-a"), 1, std::nullopt, std::nullopt,
                                            DeviceRuntimeStatus::revoked);
                 }),
                 QStringLiteral("argument(customerContext): Verified customer context is required for this status"));
    }

    void asRevokedIsTheNextGeneration()
    {
        const auto descriptor = test::sampleDescriptor(QStringLiteral("dev-a"), 4, QStringLiteral("dev-a"));
        const auto revoked = descriptor.asRevoked();
        QCOMPARE(revoked.generation(), std::int64_t(5));
        QCOMPARE(revoked.status(), DeviceRuntimeStatus::revoked);
        // The expected JSON is the original's with just two members changed, generation 4 to 5 and
        // the status. If asRevoked() touched anything else, such as the customer or the output
        // binding, the comparison would fail.
        Json expected = descriptor.toJson();
        expected["generation"] = 5;
        expected["status"] = "revoked";
        QCOMPARE(toCompactJson(revoked.toJson()), toCompactJson(expected));
        // The digest has to follow the content, so that a revoked record can be told from the one
        // it replaces.
        QVERIFY(HostManifestStore::descriptorDigest(revoked) != HostManifestStore::descriptorDigest(descriptor));
        QCOMPARE(deviceRuntimeDescriptorFromJson(revoked.toJson()), revoked);
    }

    void textsOfTheEnumerations()
    {
        QCOMPARE(usageModeText(UsageMode::single), QStringLiteral("single"));
        QCOMPARE(usageModeFromText(u"multi"), std::optional<UsageMode>(UsageMode::multi));
        // Matching is case-sensitive, and an unknown text gives an empty optional instead of an
        // exception, so callers must check the result before using it.
        QCOMPARE(usageModeFromText(u"MULTI"), std::nullopt);
        QCOMPARE(deviceRuntimeStatusText(DeviceRuntimeStatus::legacyIdentityUnverified),
                 QStringLiteral("legacy_identity_unverified"));
        QCOMPARE(deviceRuntimeStatusFromText(u"revoked"), std::optional<DeviceRuntimeStatus>(DeviceRuntimeStatus::revoked));
    }
};

// The .moc file has to be included after the class, because a class with Q_OBJECT defined in a
// .cpp file is visible to its generated code only there.
QAVI_TEST_GUILESS_MAIN(TestHostRecords)
#include "tst_host_records.moc"
