#pragma once

#include "features/playback_host/presentation/models/host_view_models.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QToolButton;

namespace qavi {

class QaviScaffold;

// The question asked before the app stops playing players, or none when no player of `snapshot`
// is playing: "Exit and stop <n> players?", the players by name and zone, "Keep app open" (the
// initial focus; rejects) and "Exit and stop <n>" (accepts).
std::unique_ptr<QDialog> buildHostExitConfirmation(QWidget *parent, const AppLocalizations &l10n,
                                                   const HostPresentationSnapshot &snapshot);

// Whether the app may exit: true at once when nobody plays, else the answer of the question above
// (closing it without a choice is a no). Closing the window, Ctrl+Q and the media session's Quit
// ask this too.
bool showHostExitConfirmation(QWidget *parent, const AppLocalizations &l10n, const HostPresentationSnapshot &snapshot);

// The frame of the host's pages: a header bar with the brand, the computer's name, the computer
// settings (when asked for) and "Exit app", over the page's own content. "Exit app" asks first
// (on the frame's snapshot) and then asks the host to exit.
class HostFrame : public QWidget {
    Q_OBJECT
public:
    using Confirm = std::function<bool(QWidget *parent, const AppLocalizations &, const HostPresentationSnapshot &)>;

    // Takes `content`; borrows what `context` names.
    HostFrame(HostScreenContext context, const HostPresentationSnapshot &snapshot, QWidget *content, bool showSettings,
              QWidget *parent = nullptr, Confirm confirm = &showHostExitConfirmation);

    void setSnapshot(const HostPresentationSnapshot &snapshot);
    const HostPresentationSnapshot &snapshot() const { return m_snapshot; }
    QWidget *content() const { return m_content; }

    HostElidedLabel *computerNameLabel() const { return m_computerName; }
    QToolButton *settingsButton() const { return m_settings; }
    // One of the two is shown: the icon on a compact window, the labelled button otherwise.
    QToolButton *exitIconButton() const { return m_exitIcon; }
    QPushButton *exitButton() const { return m_exit; }

    // The exit flow of "Exit app".
    void requestExit();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitHeader();
    QString computerText() const;

    HostScreenContext m_context;
    HostPresentationSnapshot m_snapshot;
    Confirm m_confirm;
    QaviScaffold *m_scaffold = nullptr;
    QWidget *m_content = nullptr;
    HostElidedLabel *m_computerName = nullptr;
    QToolButton *m_settings = nullptr;
    QToolButton *m_exitIcon = nullptr;
    QPushButton *m_exit = nullptr;
};

} // namespace qavi
