#pragma once

#include "features/settings/presentation/privacy_policy_link.h"
#include "l10n/app_localizations.h"

#include <QPointer>
#include <QWidget>

namespace qavi {

class TelemetryConsentController;
class TelemetryConsentDialog;

// The modal consent prompt over the whole window: a black barrier at 54 % (a tap on it does
// nothing) with the consent dialog centred on it. While it is shown, back gestures do nothing and
// the keyboard focus stays inside it; when it goes away the focus returns to where it was.
// Place it as a child of the window; it follows the window's size.
class TelemetryConsentPrompt : public QWidget {
    Q_OBJECT
public:
    static constexpr double kBarrierOpacity = 0.54;

    TelemetryConsentPrompt(TelemetryConsentController &controller, const AppLocalizations &l10n,
                           QWidget *window, UrlLauncher launcher = systemUrlLauncher());
    ~TelemetryConsentPrompt() override;

    TelemetryConsentDialog *dialog() const { return m_dialog; }
    void setLocalizations(const AppLocalizations &l10n);

Q_SIGNALS:
    // The answer is stored.
    void answered();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool holdsFocus() const;
    void focusInside();

    TelemetryConsentDialog *m_dialog;
    // Where the focus was before the prompt took it.
    QPointer<QWidget> m_previousFocus;
};

} // namespace qavi
