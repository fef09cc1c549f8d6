/*
 * Admits ids only in a form that can be compared as plain text, numbers the tokens that tell
 * reservations apart, and puts a snapshot's bindings in one fixed order.
 */
#include "features/playback_host/routing/output_routing_values.h"

#include "core/platform/platform_identity.h"
#include "core/storage/record_format_error.h"
#include "core/utils/argument_error.h"

#include <algorithm>
#include <atomic>

namespace qavi {

namespace {

// Codes 0 to 31 and 127 are refused even in the middle of the text, where trimmed() does not
// reach.
bool isCanonicalIdentifier(const QString &text)
{
    if (text.isEmpty() || text.trimmed() != text)
        return false;
    return std::none_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 32 || c.unicode() == 127; });
}

} // namespace

PlaybackHostDeviceId PlaybackHostDeviceId::parse(const QString &text)
{
    if (!isCanonicalIdentifier(text))
        throw RecordFormatError(QStringLiteral("invalid device identifier"));
    return PlaybackHostDeviceId(text);
}

EndpointId EndpointId::parse(const QString &text)
{
    if (!isCanonicalIdentifier(text))
        throw RecordFormatError(u"invalid " + QString::fromLatin1(platform::kPlatformName) + u" endpoint identifier");
    // The lower-case copy serves the comparison alone: "AUTO" is refused, while "Auto-1" passes
    // and keeps its capital.
    const QString lower = text.toLower();
    if (lower == u"auto" || lower == u"default" || lower == u"default-device" || lower == u"system-default")
        throw RecordFormatError(QStringLiteral("default or automatic endpoint is not allowed"));
    return EndpointId(text);
}

RoutingToken RoutingToken::fresh()
{
    // Only uniqueness matters, which fetch_add gives even with relaxed ordering.
    static std::atomic<std::uint64_t> next{1};
    return RoutingToken(next.fetch_add(1, std::memory_order_relaxed));
}

OutputRoutingSnapshot::OutputRoutingSnapshot(std::int64_t generation, std::vector<OutputBinding> bindings)
    : m_generation(generation), m_bindings(std::move(bindings))
{
    if (m_generation < 0)
        throw ArgumentError(QStringLiteral("generation"), QStringLiteral("must not be negative"));
    // Equality compares the lists position by position, so the order must not depend on how they
    // were gathered. Bindings of one device are neither merged nor refused and keep their given
    // order.
    std::stable_sort(m_bindings.begin(), m_bindings.end(), [](const OutputBinding &a, const OutputBinding &b) {
        return a.deviceId.text() < b.deviceId.text();
    });
}

} // namespace qavi
