#pragma once

#include "core/async/task.h"
#include "l10n/app_localizations.h"

#include <QObject>

namespace qavi {

class PreferencesStore;

// The current language of the interface. Vietnamese unless the user chose otherwise; the choice
// is kept under "qavi.locale" ("en" or "vi").
class LocaleController : public QObject {
    Q_OBJECT
public:
    static inline const QString kPreferenceKey = QStringLiteral("qavi.locale");

    // `preferences` may be null while the store is not available: the language is then Vietnamese.
    explicit LocaleController(PreferencesStore *preferences, QObject *parent = nullptr);

    AppLanguage language() const { return m_language; }
    AppLocalizations localizations() const { return AppLocalizations(m_language); }

    // Stores the choice first and publishes it only once it is on disk; a failed write fails with
    // PreferencesWriteError and leaves the language unchanged.
    Task<> setLanguage(AppLanguage language);

    // The language for a stored code: the first of Vietnamese, English with that code; else Vietnamese.
    static AppLanguage resolve(const std::optional<QString> &storedCode);

Q_SIGNALS:
    void changed();

private:
    PreferencesStore *m_preferences;
    AppLanguage m_language;
};

} // namespace qavi
