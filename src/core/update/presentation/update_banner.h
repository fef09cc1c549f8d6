#pragma once

#include "core/update/update_manifest.h"
#include "l10n/app_localizations.h"

#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QToolButton;

namespace qavi {

class UpdateCheck;

// Opens an address in the external browser; false when it could not.
using UrlOpener = std::function<bool(const QUrl &url)>;
// QDesktopServices::openUrl.
bool openInBrowser(const QUrl &url);

// One row offering a newer release: an update icon, "Version <version> is available", a
// "Download" text button that opens the entry's address in the browser, and a close button.
// The version is shown exactly as received, as plain text.
class UpdateBanner : public QWidget {
    Q_OBJECT
public:
    UpdateBanner(UpdateManifestEntry entry, const AppLocalizations &l10n, UrlOpener opener, QWidget *parent = nullptr);

    const UpdateManifestEntry &entry() const { return m_entry; }
    QLabel *messageLabel() const { return m_message; }
    QPushButton *downloadButton() const { return m_download; }
    QToolButton *closeButton() const { return m_close; }

Q_SIGNALS:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void download();

    UpdateManifestEntry m_entry;
    UrlOpener m_opener;
    QLabel *m_message;
    QPushButton *m_download;
    QToolButton *m_close;
};

// The banner for the check's current state, or none when there is no newer entry (also while the
// check runs or after it failed) or the banner was closed in this run. Closing it dismisses the
// check's banner. Starts the check when nothing has yet.
std::unique_ptr<UpdateBanner> buildUpdateBanner(UpdateCheck &check, const AppLocalizations &l10n,
                                                UrlOpener opener = openInBrowser);

} // namespace qavi
