/*
 * Checks the strict JSON readers, the opaque id rule and the checksum envelope that wraps a
 * payload with the SHA-256 of its canonical text. Most cases are table rows that pair an input
 * with the exact refusal message, or "ok" when nothing is thrown. The envelope cases start from
 * one good text and damage it in a single way each, which shows that verification insists on the
 * canonical bytes and not merely on equal JSON.
 */
#include "features/playback_host/domain/checksum_envelope.h"
#include "features/playback_host/domain/host_json.h"
#include "features/playback_host/host_test_support.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QTest>

#include <cmath>

using namespace qavi;
using namespace qavi::host;

namespace {

// For test input that must parse. A mistake in it aborts the whole program through qFatal(), so it
// cannot pass for a refusal by the code under test.
Json parsed(const char *text)
{
    auto value = parseJson(QByteArray(text));
    if (!value)
        qFatal("test JSON does not parse: %s", text);
    return *value;
}

// Mixes a number, a null, a nested list and non-ASCII text, with members set in an order other
// than the sorted one the canonical text uses.
Json samplePayload()
{
    Json payload = Json::object();
    payload["schema_version"] = 1;
    // A hex escape swallows every hex digit that follows it. Here each one is followed by another
    // escape, a space, an "n" or the end; keep that in mind when changing the text.
    payload["name"] = "Qu\xc3\xa1n c\xc3\xa0 ph\xc3\xaa";
    payload["list"] = Json::array({1, "x", nullptr});
    return payload;
}

} // namespace

class TestHostJson : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The "reader" column picks the function to call, and every message starts from the context
    // "ctx" that the test passes in.
    void strictReaders_data()
    {
        QTest::addColumn<QByteArray>("object");
        QTest::addColumn<QString>("reader");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, const char *object, const char *reader, const char *expected) {
            QTest::newRow(name) << QByteArray(object) << QString::fromLatin1(reader) << QString::fromLatin1(expected);
        };
        row("object", R"({"a":1})", "object", "ok");
        row("list is no object", "[1]", "object", "format: ctx must be an object");
        row("null is no object", "null", "object", "format: ctx must be an object");
        // The members are in the reverse order of the required list: the set of keys counts, not
        // their order.
        row("exact keys", R"({"b":1,"a":2})", "exact", "ok");
        row("missing key", R"({"a":2})", "exact", "format: ctx has unexpected or missing fields");
        row("extra key", R"({"a":1,"b":2,"c":3})", "exact", "format: ctx has unexpected or missing fields");
        // The number of members is right here, so comparing counts alone would let this through.
        row("other key", R"({"a":1,"c":2})", "exact", "format: ctx has unexpected or missing fields");
        row("string", R"({"s":"x"})", "string", "ok");
        // Only emptiness is refused; the text is not trimmed first.
        row("blank string passes", R"({"s":"  "})", "string", "ok");
        row("empty string", R"({"s":""})", "string", "format: ctx.s must be a non-empty string");
        row("number for string", R"({"s":5})", "string", "format: ctx.s must be a non-empty string");
        row("missing string", R"({})", "string", "format: ctx.s must be a non-empty string");
        row("positive", R"({"n":1})", "positive", "ok");
        // This is the largest signed 64-bit value, 2^63 - 1. The "beyond 64 bits" row is one
        // higher and would turn negative if it were simply cast.
        row("large positive", R"({"n":9223372036854775807})", "positive", "ok");
        row("zero", R"({"n":0})", "positive", "format: ctx.n must be a positive integer");
        row("negative", R"({"n":-3})", "positive", "format: ctx.n must be a positive integer");
        // The JSON type decides, not the value: 1.0 is a float even though it equals 1.
        row("float", R"({"n":1.0})", "positive", "format: ctx.n must be a positive integer");
        row("text number", R"({"n":"1"})", "positive", "format: ctx.n must be a positive integer");
        row("beyond 64 bits", R"({"n":9223372036854775808})", "positive", "format: ctx.n must be a positive integer");
        row("missing number", R"({})", "positive", "format: ctx.n must be a positive integer");
    }
    void strictReaders()
    {
        QFETCH(QByteArray, object);
        QFETCH(QString, reader);
        QFETCH(QString, expected);
        const Json value = parsed(object.constData());
        const QString context = QStringLiteral("ctx");
        QCOMPARE(test::refusalOf([&] {
                     // The last branch takes any name not matched before it, so a misspelt reader
                     // in a row would silently run requirePositiveInt().
                     if (reader == u"object")
                         requireJsonObject(value, context);
                     else if (reader == u"exact")
                         requireExactKeys(value, {"a", "b"}, context);
                     else if (reader == u"string")
                         requireNonEmptyString(value, "s", context);
                     else
                         requirePositiveInt(value, "n", context);
                 }),
                 expected);
    }

    void readersReturnTheValues()
    {
        // In the raw string the escape reaches the JSON parser undecoded, while in the expected
        // QStringLiteral the compiler resolves it. Equal results show that the parser decoded it.
        const Json value = parsed(R"({"s":"caf\u00e9","n":42})");
        QCOMPARE(requireNonEmptyString(value, "s", QStringLiteral("c")), QStringLiteral("caf\u00e9"));
        QCOMPARE(requirePositiveInt(value, "n", QStringLiteral("c")), std::int64_t(42));
        // Comparing addresses shows that the reader hands back its own argument and no copy, so
        // the result must not outlive that value.
        QCOMPARE(&requireJsonObject(value, QStringLiteral("c")), &value);
    }

    void opaqueIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("one letter") << QStringLiteral("a") << true;
        QTest::newRow("digit first, punctuation") << QStringLiteral("0.b-c_d") << true;
        // The longest accepted id; the row with 129 characters is the first length refused.
        QTest::newRow("128 characters") << QString(128, u'x') << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("dash first") << QStringLiteral("-a") << false;
        QTest::newRow("dot first") << QStringLiteral(".a") << false;
        QTest::newRow("blank inside") << QStringLiteral("a b") << false;
        QTest::newRow("slash") << QStringLiteral("a/b") << false;
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        // In many regular expression dialects "$" also matches before a final line break, so a
        // pattern ending in it would accept this id.
        QTest::newRow("trailing line break") << QStringLiteral("a\n") << false;
        QTest::newRow("129 characters") << QString(129, u'x') << false;
        QTest::newRow("non-ASCII letter") << QStringLiteral("caf\u00e9") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
    }
    void opaqueIds()
    {
        QFETCH(QString, id);
        QFETCH(bool, accepted);
        // The inner check compares the returned id with the one passed in. If it fails, it records
        // the failure and leaves only the lambda.
        QCOMPARE(test::refusalOf([&] { QCOMPARE(requireOpaqueId(id, QStringLiteral("device_id")), id); }),
                 accepted ? QStringLiteral("ok") : QStringLiteral("format: device_id must be a safe opaque identifier"));
    }

    void envelopeTextIsCanonicalWithItsDigest()
    {
        const Json payload = samplePayload();
        const QByteArray text = checksumEnvelopeText(payload);
        const QString digest = canonicalSha256(payload);
        QVERIFY(isLowerCaseSha256(digest));
        // Canonical text has sorted members and no white space. The literal is split because a raw
        // string would keep \xc3 as four characters, so the UTF-8 bytes need ordinary pieces
        // between the raw ones.
        QCOMPARE(text, QByteArray(R"({"payload":{"list":[1,"x",null],"name":"Qu)" "\xc3\xa1n c\xc3\xa0 ph\xc3\xaa"
                                  R"(","schema_version":1},"sha256":")")
                           + digest.toLatin1() + "\"}");
        const auto verified = verifyChecksumEnvelope(text);
        QCOMPARE(verified.sha256, digest);
        // Compares canonical text, so the payload that comes back must match in content down to
        // each member.
        QCOMPARE(canonicalJson(verified.payload), canonicalJson(payload));
        // The digest is that of the payload's canonical text.
        QCOMPARE(canonicalSha256(parsed(R"({"b":1,"a":2})")),
                 QString::fromLatin1(QCryptographicHash::hash(R"({"a":2,"b":1})", QCryptographicHash::Sha256).toHex()));
    }

    void envelopeRefusals_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        const QByteArray good = checksumEnvelopeText(samplePayload());
        const QString digest = canonicalSha256(samplePayload());
        const QString payloadText = QString::fromUtf8(canonicalJson(samplePayload()));
        const QString verification = QStringLiteral("format: Checksum envelope failed canonical digest verification");
        QTest::newRow("as written") << good << QStringLiteral("ok");
        // Parses to the same value as the good text, so the refusal comes from comparing bytes.
        QTest::newRow("final line break") << QByteArray(good + "\n") << verification;
        // Upper-case hex stands for the same digest, but only the lower-case spelling is accepted.
        QTest::newRow("upper-case digest") << QByteArray(good).replace(digest.toLatin1(), digest.toUpper().toLatin1())
                                           << verification;
        QTest::newRow("white space")
            << QByteArray(good).replace("\"payload\":", "\"payload\": ") << verification;
        // Both members are intact and the digest is correct; only "sha256" now comes before
        // "payload", which is not the sorted order.
        QTest::newRow("members reordered")
            << (u"{\"sha256\":\"" + digest + u"\",\"payload\":" + payloadText + u'}').toUtf8() << verification;
        QTest::newRow("escaped differently") << QByteArray(good).replace("\"x\"", "\"\\u0078\"") << verification;
        // The text is still canonical here, so it takes the recomputed digest to notice the
        // change.
        QTest::newRow("payload changed, digest kept") << QByteArray(good).replace("\"x\"", "\"y\"") << verification;
        QTest::newRow("short digest") << QByteArray(good).replace(digest.toLatin1(), digest.left(63).toLatin1())
                                      << verification;
        // The digest "00" could not verify either, yet the message is about the fields: the shape
        // is checked before the digest. The next rows rely on the same order.
        QTest::newRow("third member")
            << QByteArray(R"({"extra":1,"payload":{},"sha256":"00"})")
            << QStringLiteral("format: checksum_envelope has unexpected or missing fields");
        QTest::newRow("list payload")
            << QByteArray(R"({"payload":[],"sha256":"00"})")
            << QStringLiteral("format: checksum_envelope.payload must be an object");
        QTest::newRow("number digest")
            << QByteArray(R"({"payload":{},"sha256":5})")
            << QStringLiteral("format: checksum_envelope.sha256 must be a non-empty string");
        QTest::newRow("empty digest")
            << QByteArray(R"({"payload":{},"sha256":""})")
            << QStringLiteral("format: checksum_envelope.sha256 must be a non-empty string");
        QTest::newRow("list envelope") << QByteArray("[]")
                                       << QStringLiteral("format: checksum_envelope must be an object");
        // Dropping the final brace leaves text that no longer parses, which is reported apart from
        // a failed digest.
        QTest::newRow("truncated") << good.left(good.size() - 1)
                                   << QStringLiteral("format: Checksum envelope is not valid JSON");
        QTest::newRow("empty file") << QByteArray() << QStringLiteral("format: Checksum envelope is not valid JSON");
    }
    void envelopeRefusals()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        QCOMPARE(test::refusalOf([&] { verifyChecksumEnvelope(text); }), expected);
    }

    void aPayloadMustBeAnObject()
    {
        // A wrong payload from the caller is an argument error, unlike the "format" refusals for
        // text that was read.
        QCOMPARE(test::refusalOf([] { checksumEnvelopeText(Json::array()); }),
                 QStringLiteral("argument(payload): must be an object"));
        // JSON has no form for NaN. The payload is an object and passes that check, so the refusal
        // comes from writing the canonical text, which names "value" instead of "payload".
        QCOMPARE(test::refusalOf([] { checksumEnvelopeText(Json::object({{"x", std::nan("")}})); }),
                 QStringLiteral("argument(value): Unsupported canonical JSON value"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostJson)
#include "tst_host_json.moc"
