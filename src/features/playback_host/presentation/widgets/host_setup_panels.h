#pragma once

// The middle of each setup page: what the step shows and the callbacks it calls. Panels hold no
// flow logic; the checks belong to their callers. Three of them also serve the output and removal
// pages: the sign-in form, the output picker and the binding card. Only the sign-in form and the
// location step keep state of their own, the text of their fields.

#include "features/playback_host/presentation/models/host_setup_state.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QComboBox>
#include <QFrame>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qavi {

class HostSetupController;

// The text of a setup issue in the banner.
QString hostSetupIssueText(const AppLocalizations &l10n, HostSetupIssue issue);

// The form controls of the setup, output and removal pages, over the host page style.
QString hostFormStyleSheet();

// A panel's column: no margins, the panels' spacing.
QBoxLayout *makeHostPanelColumn(QWidget *panel, int spacing = 14);

// A tinted box with a glyph and a text. "error" (coral), "teal" or "neutral" tone; with `live`
// it is announced as soon as it is shown.
class HostTintedBox : public QFrame {
    Q_OBJECT
public:
    HostTintedBox(const QString &tone, HostGlyph glyph, const QColor &glyphColour, const QString &text, bool live,
                  QWidget *parent = nullptr);
    QLabel *textLabel() const { return m_text; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QLabel *m_text = nullptr;
    bool m_live = false;
};

// ---- Welcome ----

class HostWelcomeStep : public QWidget {
    Q_OBJECT
public:
    HostWelcomeStep(const AppLocalizations &l10n, std::function<void()> signIn, std::function<void()> pair,
                    std::function<void()> severalPlayers, QWidget *parent = nullptr);
    QPushButton *signInButton() const { return m_signIn; }
    QPushButton *pairButton() const { return m_pair; }
    QPushButton *severalButton() const { return m_several; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QBoxLayout *m_buttons = nullptr;
    QPushButton *m_signIn = nullptr;
    QPushButton *m_pair = nullptr;
    QPushButton *m_several = nullptr;
};

// A drop-down whose closed face cuts a text too long for it with an ellipsis (its list shows every
// text whole): on a narrow window a long branch and zone, or an output's name, stays readable.
class HostElidingComboBox : public QComboBox {
    Q_OBJECT
    Q_PROPERTY(QString shownText READ shownText)
public:
    using QComboBox::QComboBox;

    // The text the closed drop-down shows at its current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// ---- Sign-in ----

class HostCredentialsStep : public QWidget {
    Q_OBJECT
public:
    // `submit` gets the two texts as typed.
    HostCredentialsStep(const AppLocalizations &l10n, bool signInAgain,
                        std::function<void(const QString &email, const QString &password)> submit,
                        QWidget *parent = nullptr);
    QLineEdit *emailField() const { return m_email; }
    QLineEdit *passwordField() const { return m_password; }
    QPushButton *continueButton() const { return m_continue; }

private:
    QLineEdit *m_email = nullptr;
    QLineEdit *m_password = nullptr;
    QPushButton *m_continue = nullptr;
};

// ---- Pairing ----

class HostPairingStep : public QWidget {
    Q_OBJECT
public:
    HostPairingStep(const AppLocalizations &l10n, const HostSetupState &state, std::function<void(bool)> onsite,
                    std::function<void()> newCode, QWidget *parent = nullptr);
    QLabel *codeLabel() const { return m_code; }
    QLabel *statusLabel() const { return m_status; }
    QCheckBox *onsiteBox() const { return m_onsite; }
    QPushButton *newCodeButton() const { return m_newCode; }

private:
    QLabel *m_code = nullptr;
    QLabel *m_status = nullptr;
    QCheckBox *m_onsite = nullptr;
    QPushButton *m_newCode = nullptr;
};

// ---- Location and name ----

class HostLocationStep : public QWidget {
    Q_OBJECT
public:
    HostLocationStep(const AppLocalizations &l10n, const HostSetupState &state,
                     std::function<void(const QString &locationId)> selectLocation,
                     std::function<void(const QString &name)> continueWith, QWidget *parent = nullptr);

    // A later state of the same step: the field takes a new name the user did not type.
    void setState(const HostSetupState &state);

    QComboBox *locationBox() const { return m_location; }
    QLabel *countLabel() const { return m_count; }
    QLineEdit *nameField() const { return m_name; }
    QPushButton *continueButton() const { return m_continue; }

private:
    void present();

    AppLocalizations m_l10n;
    HostSetupState m_state;
    std::function<void(const QString &)> m_select;
    std::function<void(const QString &)> m_continueWith;
    QComboBox *m_location = nullptr;
    QLabel *m_count = nullptr;
    QLineEdit *m_name = nullptr;
    QLabel *m_nameHint = nullptr;
    QPushButton *m_continue = nullptr;
};

// ---- Usage mode ----

// The usage mode shown, not chosen: a lock, the mode's name and why it stays.
QWidget *makeHostReadOnlyMode(const AppLocalizations &l10n, UsageMode mode, QWidget *parent);

// The name of a usage mode; none counts as one player.
QString hostUsageModeName(const AppLocalizations &l10n, std::optional<UsageMode> mode);

class HostUsageModeSelector : public QWidget {
    Q_OBJECT
public:
    HostUsageModeSelector(const AppLocalizations &l10n, std::optional<UsageMode> selected,
                          std::function<void(UsageMode)> select, bool singleAllowed, QWidget *parent = nullptr);
    // The entry of a mode: a checkable button announced with its state.
    QPushButton *option(UsageMode mode) const { return mode == UsageMode::single ? m_single : m_multi; }

private:
    QPushButton *m_single = nullptr;
    QPushButton *m_multi = nullptr;
};

QWidget *makeHostModeChangeStep(const AppLocalizations &l10n, const HostSetupState &state,
                                std::function<void(UsageMode)> select, QWidget *parent);

// ---- Output ----

// The player, zone and output a binding joins, as one card: a row from 640 px, stacked below.
class DeviceBindingSummary : public QFrame {
    Q_OBJECT
public:
    static constexpr int kRowWidth = 640;

    DeviceBindingSummary(const AppLocalizations &l10n, const QString &zone, const QString &player,
                         const QString &output, QWidget *parent = nullptr);
    bool isRow() const { return m_row; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange(bool row);

    QGridLayout *m_grid = nullptr;
    QList<QWidget *> m_items;
    QList<QWidget *> m_arrows;
    bool m_row = false;
};

struct OutputSelectionInput {
    QList<HostAudioEndpoint> endpoints;
    std::optional<QString> selectedToken;
    std::optional<QString> ownerDeviceId;
    bool testing = false;
    bool passed = false;
    bool acknowledged = false;
};

// The output picker with its 2-second test and the "heard" box.
class OutputSelectionFields : public QWidget {
    Q_OBJECT
public:
    OutputSelectionFields(const AppLocalizations &l10n, const OutputSelectionInput &input,
                          std::function<void(const QString &token)> select, std::function<void()> test,
                          std::function<void(bool)> acknowledge, QWidget *parent = nullptr);

    // Null when no output is listed.
    QComboBox *outputBox() const { return m_box; }
    QPushButton *testButton() const { return m_test; }
    QCheckBox *heardBox() const { return m_heard; }
    QLabel *heardSubtitle() const { return m_heardSubtitle; }
    // Only when no output is listed.
    HostTintedBox *emptyNotice() const { return m_empty; }

    // "label · status": the detail when the output is available to the owner, else who uses it;
    // the label alone when that status is empty.
    static QString optionText(const AppLocalizations &l10n, const HostAudioEndpoint &endpoint,
                              const std::optional<QString> &owner);

private:
    QComboBox *m_box = nullptr;
    QPushButton *m_test = nullptr;
    QCheckBox *m_heard = nullptr;
    QLabel *m_heardSubtitle = nullptr;
    HostTintedBox *m_empty = nullptr;
};

// The output step of the setup flow, over its controller.
QWidget *makeHostOutputStep(const AppLocalizations &l10n, const HostSetupState &state,
                            HostSetupController &controller, QWidget *parent);

// ---- Reviews, recovery and completion ----

QWidget *makeHostSetupReviewStep(const AppLocalizations &l10n, const HostSetupState &state, QWidget *parent);
QWidget *makeHostModeReviewStep(const AppLocalizations &l10n, const HostSetupState &state, QWidget *parent);

struct HostRecoveryFlags {
    bool upgrade = false;
    bool manifest = false;
    bool resuming = false;
    bool stalled = false;
    // An unfinished setup whose recovery failed, and what it left: with a retry cause it may still
    // be finished (the page tries again first), else it can only be set aside.
    std::optional<HostSetupLeftover> leftover;
    // The player whose setup the host refused until the unfinished setup is recovered.
    std::optional<QString> heldUpPlayer;
};
QWidget *makeHostRecoveryStep(const AppLocalizations &l10n, HostRecoveryFlags flags, QWidget *parent);

QWidget *makeHostCompletionStep(const AppLocalizations &l10n, const HostSetupState &state, std::function<void()> open,
                                std::function<void()> addPlayer, QWidget *parent);

// The zone a setup binds: the chosen location's, else the finished player's, else "Unknown zone".
QString hostSetupZoneName(const AppLocalizations &l10n, const HostSetupState &state);

} // namespace qavi

namespace qavi {

class HostFocusPlace;
class QToolButtonHolder;

// The head of a host page: a round back button (tooltip "Back") and the page's title.
QWidget *makeHostPageHeader(const AppLocalizations &l10n, const QString &title, std::function<void()> onBack,
                            QWidget *parent);

// The body of a host page inside the frame: a scrolling column, centred and width-limited, whose
// content is rebuilt in place. The scroll area stays, so a page rebuilt from a new snapshot stays
// where the user scrolled it; a rebuild waits while a drop-down of the page is open, which it
// would otherwise close under the user's pointer.
class HostPageColumn : public QScrollArea {
    Q_OBJECT
public:
    explicit HostPageColumn(int maxWidth = 860, QWidget *parent = nullptr);

    // A new, empty body and its column to fill; the previous body is hidden and goes once the
    // event loop is back (it may hold the button whose press led here). Call settle() once it is
    // filled.
    QBoxLayout *renew();
    // Shows the filled body in place of the previous one, at the place the view was scrolled to.
    void settle();
    QWidget *body() const { return m_body; }
    // After settle(), gives the keys back where `focus` read them before the rebuild: to their
    // control or the rebuilt one standing for it. When that is gone they go to the first control
    // (as focusFirstHostControl() picks them) wholly in view, else to the first one; keys moved so
    // follow the first control in view through later rebuilds (a page that still waits for its
    // content gains its controls) until the user presses a key or a mouse button.
    void giveFocusBack(const HostFocusPlace &focus);

    // Whether a pop-up of a control of this page (a drop-down's list) is open; `then` runs once it
    // has closed.
    bool waitForPopup(std::function<void()> then);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Brings the control the keys move to into view, as QScrollArea does, only on the user's move.
    bool focusNextPrevChild(bool next) override;

private:
    QWidget *m_content = nullptr;
    QPointer<QWidget> m_body;
    int m_scrolledTo = 0;
    // Where the view goes back to while the new body settles (its size can take a few passes of
    // the layout); -1 once it is there or the user scrolled.
    int m_restoreTo = -1;
    bool m_waiting = false;
    std::function<void()> m_afterPopup;
    // The keys are where this column moved them, and the user has not acted since.
    bool m_keysMoved = false;
};

// Puts the keyboard focus on the first control of `area` a user acts on (not a back button or a
// label), so that the keys start in the page rather than on the frame's header.
void focusFirstHostControl(QWidget *area);

// Where a page sends the keys whose control is gone or disabled: the first control of `area` (as
// focusFirstHostControl() picks them) wholly inside `view` (`area` itself, or a viewport around
// it), else its first control at all.
void focusFirstHostControlInView(QWidget *area, QWidget *view);

// A centred progress ring, for a page that waits for its data.
QWidget *makeHostWaiting(QWidget *parent);

} // namespace qavi
