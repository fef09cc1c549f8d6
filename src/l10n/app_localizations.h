#pragma once

#include <QLocale>
#include <QString>

namespace qavi {

enum class AppLanguage { en, vi };

// The locales of the application, in the order of the root view's supported list.
inline constexpr AppLanguage kSupportedLanguages[] = {AppLanguage::en, AppLanguage::vi};

// "en" or "vi".
QString languageCode(AppLanguage language);

// The message catalogue of one language. Screens hold each text as an English and a Vietnamese
// literal and pick one through pick(); messages with arguments live here.
class AppLocalizations {
public:
    explicit AppLocalizations(AppLanguage language) : m_language(language) {}

    AppLanguage language() const { return m_language; }
    // The canonical locale name: "en" or "vi".
    QString localeName() const { return languageCode(m_language); }
    bool isVietnamese() const { return m_language == AppLanguage::vi; }

    QString pick(QStringView english, QStringView vietnamese) const
    {
        return (isVietnamese() ? vietnamese : english).toString();
    }

    // The application title, the same in every language.
    QString appTitle() const;
    QString storageCapacityOverage(const QString &amount) const;

private:
    AppLanguage m_language;
};

// The catalogue of a locale; only its language counts ("vi_VN" is Vietnamese). Throws
// ArgumentError("locale") for a language the application does not speak.
AppLocalizations lookupAppLocalizations(const QLocale &locale);
AppLocalizations lookupAppLocalizations(QStringView languageCode);

} // namespace qavi
