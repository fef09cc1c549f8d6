/*
 * Pins down the rules for stored JSON: strict parsing, typed member reads, compact text that keeps
 * member order and canonical text that sorts it. Text enters through parseJson, and what it yields
 * goes on to the readers and writers. The canonical tests also build values in code, since those
 * can hold things that no JSON text can, such as NaN or binary data. Refusals differ by side:
 * parseJson returns an empty result, while toCanonicalJson throws ArgumentError.
 */
#include "core/json/stored_json.h"
#include "core/utils/argument_error.h"
#include "support/test_main.h"

#include <QTest>

#include <limits>

using namespace qavi;

// Test data columns travel through QVariant, which needs Json declared as a metatype, and the
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(qavi::Json)

class TestStoredJson : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keepsMemberOrderAndExactIntegers()
    {
        // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so the
        // round trip shows that integers are not passed through one. The value of big is 2^64 - 1,
        // which fits only an unsigned 64-bit integer.
        const QByteArray text = R"({"version":1,"z":"last?","a":9007199254740993,"big":18446744073709551615,"f":0.5,"s":"Quán cà phê"})";
        const auto parsed = parseJson(text);
        QVERIFY(parsed);
        QCOMPARE(toCompactJson(*parsed), text);
        QCOMPARE(jsonInt64(*parsed, "a"), std::optional<std::int64_t>(9007199254740993LL));
        QCOMPARE(jsonInt64(*parsed, "big"), std::nullopt);   // does not fit int64
        QCOMPARE(jsonInt64(*parsed, "f"), std::nullopt);     // a double is not an integer
        QCOMPARE(jsonString(*parsed, "s"), std::optional<QString>(QStringLiteral("Quán cà phê")));
        // A member of the wrong type reads as nullopt, just like a missing one, so a caller cannot
        // tell the two apart from the result.
        QCOMPARE(jsonString(*parsed, "a"), std::nullopt);
        QCOMPARE(jsonBool(*parsed, "missing"), std::nullopt);
    }

    void canonicalFormSortsEveryLevel()
    {
        // The object holding d and c sits in a list inside b, so sorting has to go down through
        // lists as well as objects.
        const auto parsed = parseJson(R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":true})");
        QVERIFY(parsed);
        QCOMPARE(toCanonicalJson(*parsed), QByteArray(R"({"a":true,"b":{"x":[{"c":2,"d":1}],"y":1}})"));
    }

    void canonicalFormOfBuiltValues_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<QByteArray>("expected");
        Json mixed = Json::object();
        // Upper case sorts ahead of lower case: B is 0x42 and a is 0x61, so the expected order is
        // B, a, b.
        mixed["b"] = 1;
        mixed["a"] = Json::array({true, nullptr});
        mixed["B"] = "x";
        QTest::newRow("members in code-unit order") << mixed << QByteArray(R"({"B":"x","a":[true,null],"b":1})");
        // U+1F3B5 is the surrogate pair D83C DFB5 in UTF-16, below U+E000; in UTF-8 it sorts above.
        Json planes = Json::object();
        // This key is U+E000. Comparing UTF-8 bytes would put it first, since EE is below F0, but
        // the expected text has it last.
        planes["\xee\x80\x80"] = 1;
        planes["\xf0\x9f\x8e\xb5"] = 2;
        QTest::newRow("surrogate pair before U+E000")
            << planes << QByteArray("{\"\xf0\x9f\x8e\xb5\":2,\"\xee\x80\x80\":1}");
        Json prefix = Json::object();
        prefix["ab"] = 1;
        prefix["a"] = 2;
        QTest::newRow("a prefix sorts first") << prefix << QByteArray(R"({"a":2,"ab":1})");
        QTest::newRow("empty object") << Json::object() << QByteArray("{}");
        QTest::newRow("empty list") << Json::array() << QByteArray("[]");
        // The first two numbers lie beyond 2^53, so they come out exact only if they are written
        // as integers.
        QTest::newRow("integers") << Json::array({std::int64_t(-9007199254740993), std::uint64_t(18446744073709551615u), 0})
                                  << QByteArray("[-9007199254740993,18446744073709551615,0]");
        QTest::newRow("finite float") << Json(0.5) << QByteArray("0.5");
        // The quote and the newline are escaped, while the accented letter stays as it is.
        QTest::newRow("escaped text") << Json("a\"b\n\u00e9") << QByteArray("\"a\\\"b\\n\u00e9\"");
    }
    void canonicalFormOfBuiltValues()
    {
        QFETCH(Json, value);
        QFETCH(QByteArray, expected);
        QCOMPARE(toCanonicalJson(value), expected);
    }

    void canonicalFormRefusesValuesWithoutAFaithfulText_data()
    {
        QTest::addColumn<Json>("value");
        QTest::newRow("NaN") << Json(std::numeric_limits<double>::quiet_NaN());
        // Some bad values sit inside a list or an object, so the refusal must also cover nested
        // values and keys.
        QTest::newRow("infinity") << Json::array({std::numeric_limits<double>::infinity()});
        QTest::newRow("negative infinity") << Json::object({{"x", -std::numeric_limits<double>::infinity()}});
        QTest::newRow("invalid UTF-8 text") << Json::object({{"x", "\xff"}});
        QTest::newRow("invalid UTF-8 key") << Json::object({{"\xc3", 1}});
        // These three bytes would decode to U+D800, half of a surrogate pair, which UTF-8 does not
        // allow on its own.
        QTest::newRow("encoded surrogate") << Json("\xed\xa0\x80");
        QTest::newRow("binary") << Json::binary({1, 2});
    }
    void canonicalFormRefusesValuesWithoutAFaithfulText()
    {
        QFETCH(Json, value);
        // Caught by hand because the error's name and message are checked as well as its type.
        try {
            toCanonicalJson(value);
            QFAIL("accepted");
        } catch (const ArgumentError &error) {
            QCOMPARE(error.name(), QStringLiteral("value"));
            QCOMPARE(error.message(), QStringLiteral("Unsupported canonical JSON value"));
        }
    }

    void strictParsing_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("trailing comma") << QByteArray("{\"a\":1,}");
        QTest::newRow("comment") << QByteArray("{\"a\":1 /* no */}");
        QTest::newRow("single quotes") << QByteArray("{'a':1}");
        QTest::newRow("truncated") << QByteArray("{\"a\":");
        QTest::newRow("two documents") << QByteArray("{} {}");
        QTest::newRow("bad utf-8") << QByteArray("\"\xff\"");
        QTest::newRow("empty") << QByteArray();
    }
    void strictParsing()
    {
        QFETCH(QByteArray, text);
        QVERIFY(!parseJson(text));
    }

    // Deep nesting is refused at parse time, so writing a value back can never overflow the stack.
    void nestingDepthIsBounded()
    {
        // Builds lists inside lists: nested(3) is [[[]]]. The explicit return type makes the
        // result a QByteArray even if string builder expressions are enabled for the + operator.
        const auto nested = [](int levels) -> QByteArray { return QByteArray(levels, '[') + QByteArray(levels, ']'); };
        const auto deepest = parseJson(nested(128));
        QVERIFY(deepest);
        QCOMPARE(toCompactJson(*deepest), nested(128));
        // 128 levels is the last depth accepted. The 200000 levels below show that the limit stops
        // the parser itself and is not merely checked after a full descent.
        QVERIFY(!parseJson(nested(129)));
        QVERIFY(!parseJson(nested(200000)));
    }
};

QAVI_TEST_GUILESS_MAIN(TestStoredJson)
#include "tst_stored_json.moc"
