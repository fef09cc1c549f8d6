#pragma once

#include "core/async/clock.h"

#include <QString>

#include <optional>

namespace qavi {

// UTC ISO-8601 text: "2026-03-29T01:00:00.123Z", with three more digits of microseconds only
// when they are not zero ("…00.123456Z").
QString formatIsoUtc(UtcTime time);

// Parses ISO-8601 instants: a date ("2026-03-29"), or a date and time with "T" or a blank, with
// optional seconds and fraction (up to microseconds; longer fractions are truncated), and "Z" or
// an offset ("+07:00", "+0700", "+07"). A time without zone is local time. Anything else: none.
std::optional<UtcTime> parseIsoInstant(QStringView text);

} // namespace qavi
