#pragma once

#include "features/playback_host/presentation/models/host_view_models.h"
#include "features/playback_host/presentation/widgets/host_frame.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QPointer>
#include <QWidget>

#include <exception>
#include <optional>

class QPushButton;

namespace qavi {

class HostCredentialsStep;
class HostPageColumn;
class HostPresentationPort;

// The text of a failed sign-in or removal on the removal page.
QString hostRemovalFailureText(const AppLocalizations &l10n, const std::exception_ptr &error);

// Removes one player for good: a fresh sign-in, a review of what goes, then the removal. The page
// keeps naming the player after its row left the snapshot, and leaving it in any step cancels the
// setup session the sign-in opened.
class HostRemoveDeviceScreen : public QWidget {
    Q_OBJECT
public:
    enum class Step { authenticate, review, removing, removed, pendingNetwork };

    // Borrows what `context` names; the port must outlive the page's last cancel.
    HostRemoveDeviceScreen(HostScreenContext context, QString deviceId, QWidget *parent = nullptr,
                           HostFrame::Confirm confirmExit = &showHostExitConfirmation);
    ~HostRemoveDeviceScreen() override;

    Step step() const { return m_step; }
    HostFrame *frame() const { return m_frame; }
    QString titleText() const;
    // Null outside the sign-in step.
    HostCredentialsStep *credentials() const { return m_credentials; }
    QPushButton *removeButton() const { return m_remove; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *openListButton() const { return m_openList; }
    // The failure's message, or null.
    QWidget *failureMessage() const { return m_failureLabel; }
    // The notice of the step (or of a player that is gone), or null.
    QWidget *statusNotice() const { return m_notice; }

private:
    struct Subject {
        QString playerName;
        QString zoneName;
        std::optional<QString> outputLabel;
    };

    void present(const HostPresentationSnapshot &snapshot);
    void rebuild();
    void signIn(const QString &email, const QString &password);
    void remove();
    void leave();

    HostScreenContext m_context;
    // Read once: the page still cancels the setup session through it while it closes.
    HostPresentationPort *m_port = nullptr;
    QString m_deviceId;
    HostFrame::Confirm m_confirmExit;
    std::optional<HostPresentationSnapshot> m_snapshot;
    Step m_step = Step::authenticate;
    // A sign-in is on its way.
    bool m_signingIn = false;
    std::optional<QString> m_authorizationId;
    std::exception_ptr m_failure;
    std::optional<Subject> m_subject;

    QPointer<HostFrame> m_frame;
    // The frame is drawn again by the next rebuild (the language changed).
    bool m_renewFrame = false;
    QWidget *m_host = nullptr;
    QPointer<HostPageColumn> m_column;
    QPointer<QWidget> m_body;
    // The keys were placed in the page once; later rebuilds give them back where they were.
    bool m_focusPlaced = false;
    HostCredentialsStep *m_credentials = nullptr;
    QPushButton *m_remove = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_openList = nullptr;
    QWidget *m_failureLabel = nullptr;
    QWidget *m_notice = nullptr;

    friend class HostRemoveDeviceTasks;
};

} // namespace qavi
