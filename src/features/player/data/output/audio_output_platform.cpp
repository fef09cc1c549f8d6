/*
 * Turns the untyped answers and events of one platform channel into status values, a picker result
 * and change callbacks. Each request is a coroutine that awaits a single channel call and folds
 * the channel's own errors into ordinary results, while change reports arrive separately, through
 * an event listener on the registry.
 */
#include "features/player/data/output/audio_output_platform.h"

namespace qavi {

MethodChannelAudioOutputPlatform::MethodChannelAudioOutputPlatform(MethodChannelRegistry &registry)
    : m_registry(registry), m_channel(registry, channels::kAudioOutput.toString())
{
}

std::function<void()> MethodChannelAudioOutputPlatform::watchChanges(std::function<void()> changed)
{
    const std::uint64_t id = m_registry.addEventListener(
        channels::kAudioOutput.toString(), [changed = std::move(changed)](const QString &event) {
            if (event == u"outputsChanged")
                changed();
        });
    // The remover holds the registry and the listener's id rather than this object, so it needs
    // only the registry to be alive when it is called.
    return [registry = &m_registry, id] { registry->removeEventListener(id); };
}

Task<AudioOutputStatus> MethodChannelAudioOutputPlatform::queryStatus()
{
    try {
        auto call = m_channel.invokeMethod(QStringLiteral("queryStatus"));
        const QVariant answer = co_await std::move(call);
        if (answer.typeId() == QMetaType::QString) {
            const QString text = answer.toString();
            if (text == u"available")
                co_return AudioOutputStatus::available;
            if (text == u"unavailable")
                co_return AudioOutputStatus::unavailable;
        }
        // Reached by an answer that is not a string, and by a string other than the two above,
        // such as "Available" with a capital.
        co_return AudioOutputStatus::unknown;
    } catch (const MissingPlatformHandler &) {
        co_return AudioOutputStatus::unsupported;
    } catch (const PlatformChannelError &) {
        co_return AudioOutputStatus::unknown;
    }
}

Task<bool> MethodChannelAudioOutputPlatform::showPicker()
{
    try {
        auto call = m_channel.invokeMethod(QStringLiteral("showPicker"));
        const QVariant answer = co_await std::move(call);
        // The type is checked first because toBool() also converts: without the check the string
        // "true" would pass as success.
        co_return answer.typeId() == QMetaType::Bool && answer.toBool();
    } catch (const MissingPlatformHandler &) {
        co_return false;
    } catch (const PlatformChannelError &) {
        co_return false;
    }
}

} // namespace qavi
