/*
 * Compares two version texts by turning each into three numbers and deciding at the first pair
 * that differs, from left to right. If either text does not parse, the answer is malformed, never
 * newer or older.
 */
#include "core/update/semver.h"

#include "core/platform/platform_identity.h"

#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace qavi {

namespace {

std::optional<std::array<qulonglong, 3>> parseVersion(QStringView text)
{
    // Cut before trimming, so that a blank in front of the "+" goes as well: "1.2.3 +45" becomes
    // "1.2.3".
    const qsizetype plus = text.indexOf(u'+');
    if (plus >= 0)
        text = text.left(plus);
    text = text.trimmed();
    const auto parts = text.split(u'.');
    if (parts.size() != 3)
        return std::nullopt;
    std::array<qulonglong, 3> numbers{};
    for (std::size_t i = 0; i < 3; ++i) {
        const QStringView part = parts[qsizetype(i)];
        if (part.isEmpty())
            return std::nullopt;
        // The number conversion alone would tolerate blanks, as in "1. 2.3".
        for (const QChar c : part) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
        }
        bool ok = false;
        numbers[i] = part.toULongLong(&ok);
        // Digits alone can still be too large for 64 bits.
        if (!ok)
            return std::nullopt;
    }
    return numbers;
}

} // namespace

SemverComparison compareSemver(QStringView remote, QStringView running)
{
    const auto theirs = parseVersion(remote);
    const auto ours = parseVersion(running);
    if (!theirs || !ours)
        return SemverComparison::malformed;
    for (std::size_t i = 0; i < 3; ++i) {
        // Numbers are compared, not text: 1.10.0 is newer than 1.9.0.
        if ((*theirs)[i] != (*ours)[i])
            return (*theirs)[i] > (*ours)[i] ? SemverComparison::newer : SemverComparison::older;
    }
    return SemverComparison::equal;
}

SemverComparison compareSemver(QStringView remote)
{
    return compareSemver(remote, QString::fromLatin1(platform::kAppVersion));
}

} // namespace qavi
