/*
 * Converts texts and instants between their protobuf and domain forms. Instants pass through a
 * signed count of microseconds, which allows times before 1970.
 */
#include "gen/qavi/music/v1/wire_conversions.h"

#include <limits>

namespace qavi::music::v1 {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Floor division: towards minus infinity, unlike C++'s truncating "/".
constexpr std::int64_t floorDiv(std::int64_t value, std::int64_t divisor)
{
    // C++ truncates towards zero, so an inexact negative result is one too high: -1 / 1'000'000
    // gives 0, corrected to -1.
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

} // namespace

google::protobuf::Timestamp toTimestamp(UtcTime instant)
{
    const std::int64_t micros = instant.time_since_epoch().count();
    const std::int64_t seconds = floorDiv(micros, kMicrosPerSecond);
    google::protobuf::Timestamp timestamp;
    timestamp.set_seconds(seconds);
    // Flooring keeps the rest within 0 to 999'999, so the nanos fit 32 bits: -1 µs becomes seconds
    // -1 and nanos 999'999'000.
    timestamp.set_nanos(static_cast<std::int32_t>((micros - seconds * kMicrosPerSecond) * 1000));
    return timestamp;
}

UtcTime fromTimestamp(const google::protobuf::Timestamp &timestamp)
{
    using Limits = std::numeric_limits<std::int64_t>;
    const std::int64_t seconds = timestamp.seconds();
    // Drops anything finer than a microsecond: 1999 ns reads as 1.
    const std::int64_t subMicros = timestamp.nanos() / 1000;
    std::int64_t micros = 0;
    // A seconds value from the wire can be anything; saturate instead of overflowing.
    if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros)
        || __builtin_add_overflow(micros, subMicros, &micros))
        micros = seconds < 0 ? Limits::min() : Limits::max();
    return UtcTime(std::chrono::microseconds(micros));
}

QString wireText(const std::string &value)
{
    return QString::fromStdString(value);
}

std::optional<QString> wireTextOrNone(const std::string &value)
{
    // Only a zero-length text counts as none; a single space is kept.
    if (value.empty())
        return std::nullopt;
    return wireText(value);
}

std::vector<QString> wireTexts(const google::protobuf::RepeatedPtrField<std::string> &values)
{
    // Empty entries stay in, so positions match the wire field.
    std::vector<QString> copy;
    copy.reserve(std::size_t(values.size()));
    for (const std::string &value : values)
        copy.push_back(wireText(value));
    return copy;
}

} // namespace qavi::music::v1
