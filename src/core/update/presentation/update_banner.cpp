/*
 * Shows the one-row update notice and ties it to the update check. buildUpdateBanner() starts the
 * check and returns a banner only if an entry is there at that moment; it does not wait for one.
 * The download button hands the entry's address to the opener it was given, while the close button
 * only emits a signal that leads to the check's dismiss(). The banner neither hides nor deletes
 * itself.
 */
#include "core/update/presentation/update_banner.h"

#include "core/theme/app_theme.h"
#include "core/update/update_check.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

namespace qavi {

bool openInBrowser(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

// The child widgets belong to the banner through their Qt parent, so the raw pointers need no
// deletion.
UpdateBanner::UpdateBanner(UpdateManifestEntry entry, const AppLocalizations &l10n, UrlOpener opener, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry)), m_opener(std::move(opener)), m_message(new QLabel(this)),
      m_download(new QPushButton(this)), m_close(new QToolButton(this))
{
    setObjectName(QStringLiteral("UpdateBanner"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 8, 8);
    layout->setSpacing(12);

    auto *icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_BrowserReload).pixmap(20, 20));
    layout->addWidget(icon);

    // The version comes from outside: never rich text.
    m_message->setTextFormat(Qt::PlainText);
    const QString english = u"Version " % m_entry.version % u" is available";
    const QString vietnamese = u"Đã có phiên bản " % m_entry.version;
    m_message->setText(l10n.pick(english, vietnamese));
    m_message->setWordWrap(true);
    // The stretch of 1 gives the spare width to the message and keeps the buttons at the far end.
    layout->addWidget(m_message, 1);

    m_download->setText(l10n.pick(u"Download", u"Tải về"));
    m_download->setFlat(true);
    m_download->setCursor(Qt::PointingHandCursor);
    QPalette palette = m_download->palette();
    palette.setColor(QPalette::ButtonText, AppTheme::kPrimary);
    m_download->setPalette(palette);
    connect(m_download, &QPushButton::clicked, this, &UpdateBanner::download);
    layout->addWidget(m_download);

    m_close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    m_close->setAutoRaise(true);
    m_close->setToolTip(l10n.pick(u"Close", u"Đóng"));
    // The button shows only an icon, so screen readers need the name.
    m_close->setAccessibleName(m_close->toolTip());
    connect(m_close, &QToolButton::clicked, this, &UpdateBanner::closeRequested);
    layout->addWidget(m_close);
}

void UpdateBanner::download()
{
    // Strict parsing makes a malformed address invalid instead of repairing it. An empty opener is
    // caught too, since calling one would throw.
    const QUrl url(m_entry.url, QUrl::StrictMode);
    if (!url.isValid() || !m_opener)
        return;
    // Not opening the browser changes nothing: the banner stays.
    try {
        // A false result is ignored, and exceptions end here because Qt does not support them
        // leaving a slot.
        m_opener(url);
    } catch (...) {
    }
}

void UpdateBanner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor fill = AppTheme::kPrimary;
    fill.setAlphaF(0.14);
    painter.fillRect(rect(), fill);
}

std::unique_ptr<UpdateBanner> buildUpdateBanner(UpdateCheck &check, const AppLocalizations &l10n, UrlOpener opener)
{
    check.start();
    // Still none while the check runs, so a caller has to build again after changed() to get a
    // banner.
    const auto entry = check.bannerEntry();
    if (!entry)
        return nullptr;
    auto banner = std::make_unique<UpdateBanner>(*entry, l10n, std::move(opener));
    // Qt drops the connection when either object is destroyed, so neither has to outlive the other
    // for it.
    QObject::connect(banner.get(), &UpdateBanner::closeRequested, &check, &UpdateCheck::dismiss);
    return banner;
}

} // namespace qavi
