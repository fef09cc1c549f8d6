/*
 * Mirrors another boolean notifier into a flag of its own and reads the stored crossfade
 * preference, which defaults to false.
 */
#include "features/player/data/audio/crossfade_enabled_flag.h"

#include "features/playback_host/runtime/device_runtime_scope.h"

#include <QPointer>

namespace qavi {

CrossfadeEnabledFlag::CrossfadeEnabledFlag(QObject *parent) : ValueNotifier<bool>(false, parent) {}

CrossfadeEnabledFlag::~CrossfadeEnabledFlag() = default;

void CrossfadeEnabledFlag::follow(const ValueNotifier<bool> &source)
{
    // Dropped first, or a replaced source would go on overwriting the flag.
    QObject::disconnect(m_following);
    // Guards the cast in the handler: the pointer turns null once the source is destroyed, and the
    // flag then keeps its last value.
    QPointer<const ValueNotifierBase> watched(&source);
    m_following = QObject::connect(&source, &ValueNotifierBase::changed, this, [this, watched] {
        if (watched)
            set(static_cast<const ValueNotifier<bool> *>(watched.data())->value());
    });
    set(source.value());
}

std::function<bool()> CrossfadeEnabledFlag::reader() const
{
    // The reader may outlive the flag; it then returns false.
    QPointer<const CrossfadeEnabledFlag> self(this);
    return [self] { return self && self->value(); };
}

PreferenceKey<bool> crossfadePreferenceKey(const std::optional<QString> &storageNamespace)
{
    return PreferenceKey<bool>{deviceScopedPreferenceKey(QStringLiteral("qavi.crossfadeEnabled"), storageNamespace), false};
}

bool storedCrossfadeEnabled(const PreferencesStore &preferences, const std::optional<QString> &storageNamespace)
{
    return preferences.get(crossfadePreferenceKey(storageNamespace));
}

} // namespace qavi
