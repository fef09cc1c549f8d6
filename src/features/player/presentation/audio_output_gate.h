#pragma once

#include "features/player/domain/audio_output_status.h"
#include "l10n/app_localizations.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
#include <QPushButton>

namespace qavi {

class AudioOutputMonitor;
class AudioOutputPlatform;
class DialogParagraph;
class LocaleController;
class ModalOverlay;

// What the output gate and its dialog use, all borrowed: each outlives the gate.
struct AudioOutputGateServices {
    AudioOutputMonitor &monitor;
    AudioOutputPlatform &platform;
    LocaleController &locale;
    // The troubleshooting guide's address; empty: no guide link.
    QString guideUrl;
    // Opens an address in the browser; false (or a throw) when it could not.
    std::function<bool(const QUrl &)> openUrl;
};

// The body of the "No audio output device" dialog: what is wrong, what happens next, and Close,
// Open Sound settings and Try again.
class AudioOutputUnavailableDialog : public QWidget {
    Q_OBJECT
public:
    AudioOutputUnavailableDialog(AudioOutputGateServices services, QWidget *parent = nullptr);

    bool isChecking() const { return m_checking; }
    bool lastRetryFailed() const { return m_lastRetryFailed; }
    QPushButton *closeButton() const { return m_close; }
    QPushButton *settingsButton() const { return m_settings; }
    QPushButton *retryButton() const { return m_retry; }
    QWidget *stillMissingParagraph() const;
    QWidget *guideLink() const { return m_guide; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void closeRequested();

private:
    void tryAgain();
    void openSettings();
    void openGuide();
    void sync();

    AudioOutputGateServices m_services;
    AppLocalizations m_l10n;
    bool m_checking = false;
    bool m_lastRetryFailed = false;
    DialogParagraph *m_stillMissing;
    QPushButton *m_guide = nullptr;
    QPushButton *m_close;
    QPushButton *m_settings;
    QPushButton *m_retry;
};

// Watches the output monitor over the window of `host`: asks for a first check when placed and
// puts the dialog over everything whenever the status turns unavailable; closes it when an
// output is back. One dialog at a time; a dialog closed by hand stays closed until the output
// has come back and is lost again.
class AudioOutputGate : public QObject {
    Q_OBJECT
public:
    AudioOutputGate(AudioOutputGateServices services, QWidget *host);

    ModalOverlay *dialog() const { return m_dialog; }
    // How many dialogs the gate has shown.
    int dialogsShown() const { return m_shown; }

private:
    void onStatus();
    void show();
    void close();

    AudioOutputGateServices m_services;
    QPointer<QWidget> m_host;
    AudioOutputStatus m_previous;
    QPointer<ModalOverlay> m_dialog;
    int m_shown = 0;
};

} // namespace qavi
