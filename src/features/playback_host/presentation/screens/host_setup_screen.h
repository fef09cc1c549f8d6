#pragma once

#include "features/playback_host/presentation/models/host_setup_state.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;

namespace qavi {

class HostFocusPlace;
class HostSetupController;

// The steps of a setup flow as segments over their labels: two for a first setup of one player,
// four otherwise; the current one and those before it in the accent colour.
class HostSetupProgress : public QWidget {
    Q_OBJECT
public:
    HostSetupProgress(const AppLocalizations &l10n, const HostSetupState &state, QWidget *parent = nullptr);

    const QStringList &labels() const { return m_labels; }
    // Counted from 1.
    int position() const { return m_position; }

    static QStringList labelsFor(const AppLocalizations &l10n, const HostSetupState &state);
    static int positionOf(HostSetupStep step, int count);

private:
    QStringList m_labels;
    int m_position = 1;
};

// A setup issue as a tinted box with an error icon; announced as soon as it shows.
class SetupIssueBanner : public QFrame {
    Q_OBJECT
public:
    SetupIssueBanner(const AppLocalizations &l10n, HostSetupIssue issue, QWidget *parent = nullptr);
    QLabel *textLabel() const { return m_text; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QLabel *m_text = nullptr;
};

// The waiting page of the host routes while the host or a player gets ready: the app's background
// and a small ring in the accent colour.
class HostStartupContinuation : public QWidget {
    Q_OBJECT
public:
    explicit HostStartupContinuation(QWidget *parent = nullptr);
};

// The page of "/host/setup": one setup flow, step by step, over its controller. It leaves the flow
// in three places only: the finished flow's destination, a cancel that leaves, and "Add player".
class HostSetupScreen : public QWidget {
    Q_OBJECT
public:
    // A new controller of a purpose, the one held so far forgotten.
    using FreshController = std::function<std::shared_ptr<HostSetupController>(HostSetupPurpose)>;

    // Holds `controller` while it lives; borrows what `context` names. `fresh` lets the page of an
    // added player start the next add flow in place, since asking the router for the location it
    // already shows changes nothing (none: the page only asks the router).
    HostSetupScreen(HostScreenContext context, std::shared_ptr<HostSetupController> controller,
                    FreshController fresh = {}, QWidget *parent = nullptr);
    ~HostSetupScreen() override;

    HostSetupController *controller() const { return m_controller.get(); }

    QPushButton *cancelButton() const { return m_cancel; }
    // Null when the step has no such control.
    QPushButton *backButton() const { return m_back; }
    QPushButton *primaryButton() const { return m_primary; }
    // The other choice beside the primary control, on steps without Back (none elsewhere).
    QPushButton *secondaryButton() const { return m_secondary; }
    QLabel *titleLabel() const { return m_title; }
    HostSetupProgress *progress() const { return m_progress; }
    SetupIssueBanner *issueBanner() const { return m_banner; }
    QWidget *panel() const { return m_panel; }

private:
    struct Frame;

    void bind(std::shared_ptr<HostSetupController> controller);
    void render();
    Frame frameFor(const HostSetupState &state);
    void replace(QPointer<QWidget> &slot, QWidget *next, QWidget *holder, const HostFocusPlace &focus);
    void focusFirstControl();
    void openCompletedDestination(const HostSetupState &state);
    void cancel();
    void addPlayer();

    HostScreenContext m_context;
    std::shared_ptr<HostSetupController> m_controller;
    FreshController m_fresh;
    std::optional<HostSetupState> m_previous;
    QBoxLayout *m_column = nullptr;
    QWidget *m_content = nullptr;
    QWidget *m_progressHolder = nullptr;
    QWidget *m_panelHolder = nullptr;
    QWidget *m_bannerHolder = nullptr;
    QWidget *m_actionsHolder = nullptr;
    QPushButton *m_cancel = nullptr;
    QLabel *m_title = nullptr;
    QPointer<QWidget> m_progressSlot;
    QPointer<QWidget> m_panel;
    QPointer<QWidget> m_bannerSlot;
    QPointer<QWidget> m_actionsSlot;
    HostSetupProgress *m_progress = nullptr;
    SetupIssueBanner *m_banner = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_secondary = nullptr;
    QPushButton *m_primary = nullptr;
    std::optional<HostSetupStep> m_panelStep;
};

// The purpose a "/host/setup" location asks for by its "purpose" parameter: "add" adds a player,
// "mode" changes the usage mode, anything else is the first setup.
HostSetupPurpose hostSetupPurposeOf(const QString &purposeParameter);

} // namespace qavi
