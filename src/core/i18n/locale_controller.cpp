/*
 * Resolves the stored code once at construction; after that the language changes only through
 * setLanguage(), which writes, waits for the store, then publishes.
 */
#include "core/i18n/locale_controller.h"

#include "core/storage/preferences_store.h"

#include <QPointer>

namespace qavi {

LocaleController::LocaleController(PreferencesStore *preferences, QObject *parent)
    : QObject(parent), m_preferences(preferences),
      m_language(resolve(preferences ? preferences->string(kPreferenceKey) : std::nullopt))
{
}

AppLanguage LocaleController::resolve(const std::optional<QString> &storedCode)
{
    for (const AppLanguage candidate : {AppLanguage::vi, AppLanguage::en}) {
        if (storedCode && *storedCode == languageCode(candidate))
            return candidate;
    }
    return AppLanguage::vi;
}

Task<> LocaleController::setLanguage(AppLanguage language)
{
    if (!m_preferences)
        throw PreferencesWriteError(kPreferenceKey);
    m_preferences->setString(kPreferenceKey, languageCode(language));
    // The controller may be destroyed during the wait, so no member is touched afterwards until
    // this pointer is checked.
    const QPointer<LocaleController> self(this);
    co_await m_preferences->saved();
    // An overlapping call may already have published this language; changed() is then not emitted
    // again.
    if (!self || m_language == language)
        co_return;
    m_language = language;
    Q_EMIT changed();
}

} // namespace qavi
