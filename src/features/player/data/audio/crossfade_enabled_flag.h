#pragma once

#include "core/async/value_notifier.h"
#include "core/storage/preferences_store.h"

#include <QMetaObject>

#include <functional>
#include <optional>

namespace qavi {

// The one flag through which the audio engine learns whether crossfades between tracks are
// wanted, so that the engine never depends on the settings. On its own it is false; start-up
// makes it follow the effective crossfade setting, and the engine only reads and follows it.
class CrossfadeEnabledFlag : public ValueNotifier<bool> {
public:
    explicit CrossfadeEnabledFlag(QObject *parent = nullptr);
    ~CrossfadeEnabledFlag() override;

    // Follows `source` from now on (its current value at once); replaces an earlier source.
    void follow(const ValueNotifier<bool> &source);
    // A reader that returns the flag's value at the moment it is asked.
    std::function<bool()> reader() const;

private:
    QMetaObject::Connection m_following;
};

// The stored crossfade setting: "qavi.crossfadeEnabled", with "." and the namespace appended
// inside a device runtime of the playback host; false when nothing is stored.
PreferenceKey<bool> crossfadePreferenceKey(const std::optional<QString> &storageNamespace);
bool storedCrossfadeEnabled(const PreferencesStore &preferences, const std::optional<QString> &storageNamespace);

} // namespace qavi
