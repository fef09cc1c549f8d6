// The stored-JSON reader: whatever it accepts, its compact text reads back as the same value and
// its canonical text is a fixed point.

#include "fuzz_support.h"

#include "core/json/stored_json.h"

using namespace qavi;

std::vector<QByteArray> qaviFuzzSeeds()
{
    Json object = Json::object();
    object["text"] = "caf\xc3\xa9 \xf0\x9f\x8e\xb5 \"quoted\"\n";
    // Magnitude 2^53 + 1, beyond what a double holds exactly.
    object["int"] = std::int64_t(-9007199254740993);
    // 2^64 - 1, the largest unsigned 64-bit value, which does not fit a signed one.
    object["uint"] = std::uint64_t(18446744073709551615u);
    object["float"] = 0.1;
    object["list"] = Json::array({nullptr, true, false, 1e300, -0.0});
    object["nested"] = Json::object({{"b", 1}, {"a", Json::object()}});
    // The last seed spells its characters as escapes, the second as a surrogate pair, where the
    // object above has raw UTF-8.
    return {toCompactJson(object), toCanonicalJson(object), QByteArray("[]"), QByteArray("\"\\u00e9\\ud83c\\udfb5\"")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto value = parseJson(fuzz::bytesOf(data, size));
    if (!value)
        return 0;
    const QByteArray compact = toCompactJson(*value);
    const auto again = parseJson(compact);
    fuzz::check(again.has_value(), "compact text does not parse");
    // Compares texts, since numeric equality would not tell -0.0 from 0.0.
    fuzz::check(toCompactJson(*again) == compact, "compact text is not stable");
    const QByteArray canonical = toCanonicalJson(*value);
    const auto canonicalValue = parseJson(canonical);
    // A failed parse must be ruled out before the value is dereferenced, hence the order of the
    // two conditions.
    fuzz::check(canonicalValue && toCanonicalJson(*canonicalValue) == canonical, "canonical text is not a fixed point");
    return 0;
}
