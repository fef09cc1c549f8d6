#pragma once

#include "l10n/app_localizations.h"

#include <QPushButton>
#include <QUrl>

#include <functional>

namespace qavi {

// The privacy-policy page: "https://<privacy host>/privacy.html"; the host is a build setting.
QUrl privacyPolicyUrl();

// Opens an address in the external browser; false when it could not.
using UrlLauncher = std::function<bool(const QUrl &)>;
// The desktop's browser (QDesktopServices).
UrlLauncher systemUrlLauncher();

// An underlined text button "Privacy policy" that opens the privacy-policy page in the external
// browser; when that fails, a snack bar says so.
class PrivacyPolicyLink : public QPushButton {
    Q_OBJECT
public:
    PrivacyPolicyLink(const AppLocalizations &l10n, UrlLauncher launcher = systemUrlLauncher(),
                      QUrl address = privacyPolicyUrl(), QWidget *parent = nullptr);

    void setLocalizations(const AppLocalizations &l10n);

private:
    void open();

    AppLocalizations m_l10n;
    UrlLauncher m_launcher;
    QUrl m_address;
};

} // namespace qavi
