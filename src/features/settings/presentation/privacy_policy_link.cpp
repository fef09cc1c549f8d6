/*
 * Builds the address of the privacy page and a text button that opens it. The button holds both
 * the address and the launcher, so a click goes through open(), which checks the address, calls
 * the launcher and reports each failure in the same snack bar.
 */
#include "features/settings/presentation/privacy_policy_link.h"

#include "features/settings/presentation/snack_bar.h"

#include <QDesktopServices>

namespace qavi {

QUrl privacyPolicyUrl()
{
    // StrictMode turns a malformed host into an invalid URL, which open() then refuses to launch.
    return QUrl(QStringLiteral("https://" QAVI_PRIVACY_POLICY_HOST "/privacy.html"), QUrl::StrictMode);
}

UrlLauncher systemUrlLauncher()
{
    return [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

PrivacyPolicyLink::PrivacyPolicyLink(const AppLocalizations &l10n, UrlLauncher launcher, QUrl address,
                                     QWidget *parent)
    : QPushButton(parent), m_l10n(l10n), m_launcher(std::move(launcher)), m_address(std::move(address))
{
    setObjectName(QStringLiteral("PrivacyPolicyLink"));
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    QFont underlined = font();
    underlined.setUnderline(true);
    setFont(underlined);
    setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
    connect(this, &QPushButton::clicked, this, &PrivacyPolicyLink::open);
    setLocalizations(l10n);
}

void PrivacyPolicyLink::setLocalizations(const AppLocalizations &l10n)
{
    // Kept as well as applied, since open() picks its failure text later.
    m_l10n = l10n;
    setText(l10n.pick(u"Privacy policy", u"Chính sách bảo mật"));
}

void PrivacyPolicyLink::open()
{
    bool opened = false;
    if (m_address.isValid() && m_address.scheme() == u"https" && !m_address.host().isEmpty() && m_launcher) {
        // A launcher that throws counts as one that returned false, so nothing escapes into Qt's
        // signal delivery.
        try {
            opened = m_launcher(m_address);
        } catch (...) {
            opened = false;
        }
    }
    if (!opened) {
        SnackBar::show(this, m_l10n.pick(u"Could not open the privacy policy in your browser.",
                                         u"Không mở được Chính sách bảo mật trên trình duyệt."));
    }
}

} // namespace qavi
