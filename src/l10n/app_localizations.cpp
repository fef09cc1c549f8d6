/*
 * Finds the message catalogue for a locale and builds the texts that take arguments. The QLocale
 * lookup passes its language code to the string lookup, which alone decides what is supported.
 */
#include "l10n/app_localizations.h"

#include "core/platform/platform_identity.h"
#include "core/utils/argument_error.h"

namespace qavi {

QString languageCode(AppLanguage language)
{
    return language == AppLanguage::vi ? QStringLiteral("vi") : QStringLiteral("en");
}

QString AppLocalizations::appTitle() const
{
    return QString::fromLatin1(platform::kAppTitle);
}

QString AppLocalizations::storageCapacityOverage(const QString &amount) const
{
    if (isVietnamese())
        return u"Bản tải và bài đang phát đang vượt giới hạn " % amount % u". Hãy xoá bớt bản tải hoặc tăng giới hạn.";
    return u"Downloads and the playing track hold " % amount % u" over this limit. Delete downloads or raise the limit.";
}

AppLocalizations lookupAppLocalizations(QStringView code)
{
    // Only the language part counts: "vi", "vi_VN" and "vi-VN" are all Vietnamese.
    qsizetype cut = 0;
    // Without a separator the whole code is kept; "vi_VN" stops at cut = 2, leaving "vi".
    while (cut < code.size() && code[cut] != u'-' && code[cut] != u'_')
        ++cut;
    const QStringView language = code.left(cut);
    // The comparison is case-sensitive, so "EN" is refused, as is an empty code.
    if (language == u"en")
        return AppLocalizations(AppLanguage::en);
    if (language == u"vi")
        return AppLocalizations(AppLanguage::vi);
    // The message quotes the full code, region included, not just the part compared.
    throw ArgumentError(QStringLiteral("locale"),
                        u"AppLocalizations.delegate failed to load unsupported locale \"" % code.toString() % u"\".");
}

AppLocalizations lookupAppLocalizations(const QLocale &locale)
{
    return lookupAppLocalizations(QLocale::languageToCode(locale.language()));
}

} // namespace qavi
