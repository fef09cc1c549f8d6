/*
 * Reads single values out of decoded JSON and throws with the dotted place when one has the wrong
 * kind or range. The object and key checks are meant to come first, followed by the member
 * readers. integerValue is the shared base for integers and reports failure as none, which leaves
 * the wording of the error to its caller.
 */
#include "features/playback_host/domain/host_json.h"

#include "core/storage/record_format_error.h"

namespace qavi::host {

QByteArray canonicalJson(const Json &value)
{
    return toCanonicalJson(value);
}

QString keyText(std::string_view key)
{
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// Returns a reference to the argument, so the document it belongs to must outlive the result.
const Json &requireJsonObject(const Json &value, const QString &context)
{
    // Object keys of a decoded document are always text here, so only the kind is checked.
    if (!value.is_object())
        throw RecordFormatError(context + u" must be an object");
    return value;
}

void requireExactKeys(const Json &object, std::initializer_list<std::string_view> keys, const QString &context)
{
    // Equal counts plus every listed key present leave no room for an unknown one, provided the
    // list has no repeats. For keys a and c, the object {a, b} passes the count and fails on c.
    bool exact = object.is_object() && object.size() == keys.size();
    for (auto it = keys.begin(); exact && it != keys.end(); ++it)
        exact = object.contains(*it);
    if (!exact)
        throw RecordFormatError(context + u" has unexpected or missing fields");
}

QString requireNonEmptyString(const Json &object, std::string_view key, const QString &context)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        throw RecordFormatError(context + u'.' + keyText(key) + u" must be a non-empty string");
    return QString::fromStdString(it->get_ref<const std::string &>());
}

std::optional<std::int64_t> integerValue(const Json &value)
{
    // Must come before the test below, because is_number_integer() is also true for unsigned
    // values. 9223372036854775808, one above INT64_MAX, gives none here instead of wrapping to a
    // negative number.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(INT64_MAX))
            return std::nullopt;
        return std::int64_t(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

std::int64_t requirePositiveInt(const Json &object, std::string_view key, const QString &context)
{
    const auto it = object.find(key);
    const auto number = it == object.end() ? std::nullopt : integerValue(*it);
    if (!number || *number <= 0)
        throw RecordFormatError(context + u'.' + keyText(key) + u" must be a positive integer");
    return *number;
}

bool isOpaqueId(QStringView text)
{
    if (text.isEmpty() || text.size() > 128)
        return false;
    const auto alphanumeric = [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    };
    if (!alphanumeric(text.front()))
        return false;
    for (const QChar c : text.mid(1)) {
        if (!alphanumeric(c) && c != u'.' && c != u'_' && c != u'-')
            return false;
    }
    return true;
}

const QString &requireOpaqueId(const QString &text, const QString &name)
{
    // The result refers to the caller's own string, so it must not be kept when a temporary was
    // passed.
    if (!isOpaqueId(text))
        throw RecordFormatError(name + u" must be a safe opaque identifier");
    return text;
}

} // namespace qavi::host
