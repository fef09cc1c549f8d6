#pragma once

// Stored JSON documents whose member order or 64-bit integers matter. Include only where a
// document is read or written: the underlying header is large.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qavi {

// Keeps members in insertion order; integers stay integers (int64/uint64) apart from doubles.
using Json = nlohmann::ordered_json;

// Strict RFC 8259 parsing (no comments, no trailing commas); none for anything else.
std::optional<Json> parseJson(QByteArrayView utf8);
// The same; when the text does not parse, `error` (when given) receives the parser's reason.
std::optional<Json> parseJson(QByteArrayView utf8, QString *error);

// Compact UTF-8 text in member order; characters outside ASCII written as themselves.
QByteArray toCompactJson(const Json &value);
// Compact UTF-8 text with object members sorted by key at every level (by UTF-16 code units,
// unit by unit): one text per value, for checksums and comparisons. A value without a faithful
// text (NaN, an infinity, text that is not valid UTF-8, binary) throws
// ArgumentError("value", "Unsupported canonical JSON value").
QByteArray toCanonicalJson(const Json &value);

inline std::string toStdString(const QString &text)
{
    return text.toStdString();
}
inline QString toQString(const std::string &text)
{
    return QString::fromStdString(text);
}

// Typed member reads that never throw: none when absent or of another type.
std::optional<QString> jsonString(const Json &object, std::string_view key);
std::optional<std::int64_t> jsonInt64(const Json &object, std::string_view key);
std::optional<bool> jsonBool(const Json &object, std::string_view key);

} // namespace qavi
