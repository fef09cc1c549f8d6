#pragma once

// Conversions between wire values and domain values that every caller of the service clients
// shares: texts, instants to and from google.protobuf.Timestamp, and the reading of open enums.

#include "core/async/clock.h"

#include <QString>

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/repeated_field.h>
#include <google/protobuf/timestamp.pb.h>

#include <optional>
#include <string>
#include <vector>

namespace qavi::music::v1 {

// Wire strings are UTF-8.
QString wireText(const std::string &value);
// An empty string is how proto3 leaves a text unset: none.
std::optional<QString> wireTextOrNone(const std::string &value);
std::vector<QString> wireTexts(const google::protobuf::RepeatedPtrField<std::string> &values);

// seconds = floor(µs / 1 000 000), nanos = the non-negative rest in nanoseconds.
google::protobuf::Timestamp toTimestamp(UtcTime instant);
// µs = seconds × 1 000 000 + nanos / 1000 (truncating); an unset Timestamp reads as the epoch.
// Values beyond what UtcTime can hold saturate at its limits.
UtcTime fromTimestamp(const google::protobuf::Timestamp &timestamp);

// Enums are open: a singular field may hold a number that this build does not know. The domain
// reads such a number as the enum's 0 value (UNSPECIFIED).
template<typename Enum>
Enum knownOrUnspecified(Enum value)
{
    const auto *descriptor = google::protobuf::GetEnumDescriptor<Enum>();
    return descriptor->FindValueByNumber(static_cast<int>(value)) != nullptr ? value : static_cast<Enum>(0);
}

// A repeated enum field read for the domain: only the known numbers, in their order.
template<typename Enum>
std::vector<Enum> knownValues(const google::protobuf::RepeatedField<int> &values)
{
    const auto *descriptor = google::protobuf::GetEnumDescriptor<Enum>();
    std::vector<Enum> known;
    known.reserve(static_cast<std::size_t>(values.size()));
    for (const int value : values) {
        if (descriptor->FindValueByNumber(value) != nullptr)
            known.push_back(static_cast<Enum>(value));
    }
    return known;
}

} // namespace qavi::music::v1
