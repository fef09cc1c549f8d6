#pragma once

// The canonical text and the strict readers that every playback-host file goes through. A reader
// never repairs or defaults anything: it returns what was asked for or throws RecordFormatError with
// a fixed text naming the place ("context" is a dotted path such as "checksum_envelope.payload").

#include "core/json/stored_json.h"

#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace qavi::host {

// The canonical UTF-8 text of a value (object members sorted by UTF-16 code units, no white space).
// Throws ArgumentError("value", "Unsupported canonical JSON value") for NaN, infinities and text
// that is not valid UTF-8.
QByteArray canonicalJson(const Json &value);

// The value itself when it is an object: "<context> must be an object" otherwise.
const Json &requireJsonObject(const Json &value, const QString &context);
// "<context> has unexpected or missing fields" unless the object has exactly these keys.
void requireExactKeys(const Json &object, std::initializer_list<std::string_view> keys, const QString &context);
// "<context>.<key> must be a non-empty string" when missing, not text or empty (blanks pass).
QString requireNonEmptyString(const Json &object, std::string_view key, const QString &context);
// "<context>.<key> must be a positive integer" when missing, not an integer or not above 0.
std::int64_t requirePositiveInt(const Json &object, std::string_view key, const QString &context);
// "<name> must be a safe opaque identifier" unless the whole text is 1 to 128 characters: an ASCII
// letter or digit, then ASCII letters, digits, ".", "_" or "-". Such an id is safe as a file name.
const QString &requireOpaqueId(const QString &text, const QString &name);
bool isOpaqueId(QStringView text);

// An integer as int64 (also one the parser kept as unsigned), or none when the value is not an
// integer or does not fit.
std::optional<std::int64_t> integerValue(const Json &value);
// A member key as text, for messages.
QString keyText(std::string_view key);

} // namespace qavi::host
