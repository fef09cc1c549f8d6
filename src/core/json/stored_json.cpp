#include "core/json/stored_json.h"

#include "core/utils/argument_error.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qavi {

std::optional<Json> parseJson(QByteArrayView utf8)
{
    return parseJson(utf8, nullptr);
}

std::optional<Json> parseJson(QByteArrayView utf8, QString *error)
{
    // Writing a value back recurses once per level, so a document nested deeper than any we write
    // (a damaged or hostile file) is refused instead of overflowing the stack later.
    constexpr int kMaxDepth = 128;
    bool tooDeep = false;
    const Json::parser_callback_t depthGuard = [&tooDeep](int depth, Json::parse_event_t, Json &) {
        if (depth >= kMaxDepth) // depth counts from 0 at the outermost value
            tooDeep = true;
        return !tooDeep;
    };
    Json value;
    try {
        value = Json::parse(utf8.begin(), utf8.end(), depthGuard, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
    } catch (const Json::exception &failure) {
        if (error)
            *error = QString::fromUtf8(failure.what());
        return std::nullopt;
    }
    if (tooDeep || value.is_discarded()) {
        if (error)
            *error = QStringLiteral("nested deeper than %1 levels").arg(kMaxDepth);
        return std::nullopt;
    }
    return value;
}

QByteArray toCompactJson(const Json &value)
{
    const std::string text = value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

namespace {

[[noreturn]] void unsupportedCanonicalValue()
{
    throw ArgumentError(QStringLiteral("value"), QStringLiteral("Unsupported canonical JSON value"));
}

// A text as a JSON string literal; text that is not valid UTF-8 has no canonical form.
void appendStringLiteral(const std::string &text, std::string &out)
{
    try {
        out += Json(text).dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (const Json::type_error &) {
        unsupportedCanonicalValue();
    }
}

void appendCanonical(const Json &value, std::string &out)
{
    switch (value.type()) {
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
        // NaN and the infinities have no JSON text; writing them as null would change the value.
        if (!std::isfinite(value.get<double>()))
            unsupportedCanonicalValue();
        out += value.dump();
        return;
    case Json::value_t::string:
        appendStringLiteral(value.get_ref<const std::string &>(), out);
        return;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json &element : value) {
            if (!first)
                out += ',';
            first = false;
            appendCanonical(element, out);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        // Keys are ordered by their UTF-16 code units, which differs from UTF-8 byte order once a
        // key holds characters beyond U+FFFF (surrogate pairs sort below U+E000..U+FFFF).
        struct Member {
            QString key;
            std::string literal;
            const Json *value;
        };
        std::vector<Member> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
            Member member{QString(), std::string(), &it.value()};
            appendStringLiteral(it.key(), member.literal); // refuses invalid UTF-8 first
            member.key = QString::fromUtf8(it.key().data(), qsizetype(it.key().size()));
            members.push_back(std::move(member));
        }
        std::sort(members.begin(), members.end(),
                  [](const Member &a, const Member &b) { return a.key < b.key; });
        out += '{';
        bool first = true;
        for (const Member &member : members) {
            if (!first)
                out += ',';
            first = false;
            out += member.literal;
            out += ':';
            appendCanonical(*member.value, out);
        }
        out += '}';
        return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    unsupportedCanonicalValue();
}

} // namespace

QByteArray toCanonicalJson(const Json &value)
{
    std::string text;
    appendCanonical(value, text);
    return QByteArray(text.data(), qsizetype(text.size()));
}

std::optional<QString> jsonString(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return toQString(it->get<std::string>());
}

std::optional<std::int64_t> jsonInt64(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned())
        return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value <= std::uint64_t(INT64_MAX))
            return std::int64_t(value);
    }
    return std::nullopt;
}

std::optional<bool> jsonBool(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

} // namespace qavi
