#include "core/json/stored_json.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

class TestStoredJson : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keepsMemberOrderAndExactIntegers()
    {
        const QByteArray text = R"({"version":1,"z":"last?","a":9007199254740993,"big":18446744073709551615,"f":0.5,"s":"Quán cà phê"})";
        const auto parsed = parseJson(text);
        QVERIFY(parsed);
        QCOMPARE(toCompactJson(*parsed), text);
        QCOMPARE(jsonInt64(*parsed, "a"), std::optional<std::int64_t>(9007199254740993LL));
        QCOMPARE(jsonInt64(*parsed, "big"), std::nullopt);   // does not fit int64
        QCOMPARE(jsonInt64(*parsed, "f"), std::nullopt);     // a double is not an integer
        QCOMPARE(jsonString(*parsed, "s"), std::optional<QString>(QStringLiteral("Quán cà phê")));
        QCOMPARE(jsonString(*parsed, "a"), std::nullopt);
        QCOMPARE(jsonBool(*parsed, "missing"), std::nullopt);
    }

    void canonicalFormSortsEveryLevel()
    {
        const auto parsed = parseJson(R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":true})");
        QVERIFY(parsed);
        QCOMPARE(toCanonicalJson(*parsed), QByteArray(R"({"a":true,"b":{"x":[{"c":2,"d":1}],"y":1}})"));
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
        const auto nested = [](int levels) -> QByteArray { return QByteArray(levels, '[') + QByteArray(levels, ']'); };
        const auto deepest = parseJson(nested(128));
        QVERIFY(deepest);
        QCOMPARE(toCompactJson(*deepest), nested(128));
        QVERIFY(!parseJson(nested(129)));
        QVERIFY(!parseJson(nested(200000)));
    }
};

QAVI_TEST_GUILESS_MAIN(TestStoredJson)
#include "tst_stored_json.moc"
