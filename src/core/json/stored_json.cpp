#include "core/json/stored_json.h"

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

QByteArray toCanonicalJson(const Json &value)
{
    // nlohmann::json keeps object members in a sorted map, so the conversion sorts every level.
    const std::string text = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
