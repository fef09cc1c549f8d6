/*
 * Draws the setup flow's pages from a controller's state and turns presses into calls on that
 * controller. bind() attaches a controller and draws it; from then on each stateChanged runs
 * render(), which asks frameFor() to describe the step (title, panel, buttons) and swaps the
 * matching widgets into holders that stay in place. Presses go back to the controller, directly or
 * as spawned tasks, and their effect is seen through a later render. Where leaving needs work from
 * the controller first, small coroutines wait for it and navigate only if the screen still exists.
 */
#include "features/playback_host/presentation/screens/host_setup_screen.h"

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"
#include "core/widgets/content_bounds.h"
#include "core/widgets/qavi_scaffold.h"
#include "core/widgets/qavi_wordmark.h"
#include "features/playback_host/presentation/host_setup_controller.h"
#include "features/playback_host/presentation/widgets/host_focus_place.h"
#include "features/playback_host/presentation/widgets/host_setup_panels.h"
#include "features/player/domain/player_navigation.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

namespace qavi {

namespace {

const QString kHost = QStringLiteral("/host");
const QString kTag = QStringLiteral("playback_host.setup");

// Takes its arguments by value because it outlives the call that spawns it. The shared pointer
// keeps the controller alive across the wait, while the QPointer turns null if the screen is
// deleted meanwhile, and then nobody navigates.
Task<> afterFinishing(QPointer<HostSetupScreen> screen, std::shared_ptr<HostSetupController> controller,
                      QString destination, std::function<void(const QString &)> go)
{
    co_await controller->finishSetupSession();
    if (screen && go)
        go(destination);
}

// Leaves only when the controller answers leaveSetup; with another answer the user stays on the
// page. The answer is known only after the wait, so the caller cannot navigate by itself.
Task<> afterCancelling(QPointer<HostSetupScreen> screen, std::shared_ptr<HostSetupController> controller,
                       std::function<void(const QString &)> go)
{
    const HostSetupCancelExit exit = co_await controller->cancel();
    if (screen && exit == HostSetupCancelExit::leaveSetup && go)
        go(kHost);
}

// Ends the recovery step's set-aside in the same way as a cancel: the controller's answer decides
// whether the page is left for /host.
Task<> afterSettingAside(QPointer<HostSetupScreen> screen, std::shared_ptr<HostSetupController> controller,
                         std::function<void(const QString &)> go)
{
    const HostSetupCancelExit exit = co_await controller->setAsideUnfinishedSetup();
    if (screen && exit == HostSetupCancelExit::leaveSetup && go)
        go(kHost);
}

} // namespace

// Matches exactly and with case: "add", which addPlayer() puts in its route, gives addDevice,
// while "Add", an empty value or an unknown one falls through to the first setup.
HostSetupPurpose hostSetupPurposeOf(const QString &purposeParameter)
{
    if (purposeParameter == u"add")
        return HostSetupPurpose::addDevice;
    if (purposeParameter == u"mode")
        return HostSetupPurpose::changeMode;
    return HostSetupPurpose::initial;
}

// ---- HostSetupProgress ----

QStringList HostSetupProgress::labelsFor(const AppLocalizations &l10n, const HostSetupState &state)
{
    // The order has to agree with the numbers positionOf() gives out: the first label here is
    // position 1.
    QStringList labels{l10n.pick(u"Authorize", u"Cấp quyền"),
                       l10n.pick(u"Usage and location", u"Cách dùng và địa điểm")};
    // Only a first setup with single mode chosen gets the short list. Before a mode is chosen the
    // optional differs from single, so four labels are shown, and the row drops to two once single
    // is selected.
    if (state.purpose == HostSetupPurpose::initial && state.selectedUsageMode == UsageMode::single)
        return labels;
    labels << l10n.pick(u"Output", u"Ngõ ra") << l10n.pick(u"Review", u"Xem lại");
    return labels;
}

// Gives a position counted from 1, with several steps sharing one segment. It is capped at the
// number of labels: review is 4, but with the two labels of a single first setup it becomes 2, so
// the last segment stays the current one.
int HostSetupProgress::positionOf(HostSetupStep step, int count)
{
    int position = 1;
    switch (step) {
    case HostSetupStep::welcome:
    case HostSetupStep::authorize:
    case HostSetupStep::pairing:
    case HostSetupStep::recovery:
        position = 1;
        break;
    case HostSetupStep::location:
    case HostSetupStep::mode:
        position = 2;
        break;
    case HostSetupStep::output:
        position = 3;
        break;
    case HostSetupStep::review:
    case HostSetupStep::complete:
        position = 4;
        break;
    }
    return qMin(position, count);
}

// m_position is worked out from m_labels, so the class has to declare m_labels first: members are
// initialised in the order of their declaration, not in the order written here.
HostSetupProgress::HostSetupProgress(const AppLocalizations &l10n, const HostSetupState &state, QWidget *parent)
    : QWidget(parent), m_labels(labelsFor(l10n, state)), m_position(positionOf(state.step, m_labels.size()))
{
    setObjectName(QStringLiteral("HostSetupProgress"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (int i = 0; i < m_labels.size(); ++i) {
        auto *segment = new QWidget(this);
        segment->setObjectName(QStringLiteral("HostSetupProgressSegment"));
        auto *column = new QVBoxLayout(segment);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        auto *bar = new QFrame(segment);
        bar->setFixedHeight(4);
        // i counts from 0 and m_position from 1. At position 2 of 4, bars 0 and 1 are done and
        // bars 2 and 3 are not, so the current segment counts as done; the label with i + 1 == 2
        // is the one marked current.
        bar->setProperty("role", i < m_position ? QStringLiteral("progressDone") : QStringLiteral("progressTodo"));
        column->addWidget(bar);
        auto *label = new HostElidedLabel(i + 1 == m_position ? QStringLiteral("progressLabelCurrent")
                                                              : QStringLiteral("progressLabel"),
                                          m_labels[i], segment);
        column->addWidget(label);
        row->addWidget(segment, 1);
    }
    const QString count = QString::number(m_labels.size());
    const QString position = QString::number(m_position);
    const QString label = m_labels.value(m_position - 1);
    // A screen reader gets the whole row as one phrase, such as "Step 2 of 4: Usage and location",
    // because the coloured bars say nothing to it.
    setAccessibleName(l10n.isVietnamese() ? QString(u"Bước " + position + u'/' + count + u": " + label)
                                          : QString(u"Step " + position + u" of " + count + u": " + label));
    // The row lies inside m_content, whose widgets focusFirstControl() searches, so it must not
    // accept the keys.
    setFocusPolicy(Qt::NoFocus);
}

// ---- SetupIssueBanner ----

SetupIssueBanner::SetupIssueBanner(const AppLocalizations &l10n, HostSetupIssue issue, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("SetupIssueBanner"));
    setProperty("tone", QStringLiteral("error"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    row->addWidget(makeHostGlyphLabel(HostGlyph::warning, HostColours::kWarning, 22, this), 0, Qt::AlignTop);
    const QString text = hostSetupIssueText(l10n, issue);
    m_text = makeHostLabel(QStringLiteral("noticeText"), text, this, true);
    row->addWidget(m_text, 1);
    setAccessibleName(text);
}

// The alert makes assistive technology speak up about a text that appears away from the keyboard
// focus. render() builds a new banner for each state that carries an issue, so an issue that
// persists is announced again after a state change.
void SetupIssueBanner::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

// ---- HostStartupContinuation ----

HostStartupContinuation::HostStartupContinuation(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("HostStartupContinuation"));
    auto *body = new QWidget;
    auto *centre = new QVBoxLayout(body);
    auto *ring = makeHostGlyphLabel(HostGlyph::busy, AppTheme::kPrimary, 32, body);
    // The ring is only a picture, so it needs a name of its own for a screen reader.
    ring->setAccessibleName(QStringLiteral("…"));
    centre->addWidget(ring, 0, Qt::AlignCenter);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QaviScaffold(body, nullptr, this));
}

// ---- HostSetupScreen ----

struct HostSetupScreen::Frame {
    // frameFor() fills one of these for each render(), which builds the title, panel and buttons
    // from it and then drops it.
    QString title;
    // A builder rather than a finished widget, so that render() can keep the panel it has without
    // making a second one. render() passes null as parent, and the holder's layout gives the panel
    // its parent afterwards.
    std::function<QWidget *(QWidget *parent)> panel;
    // Keeps the panel of the same step (it holds what the user typed).
    bool keepsPanel = false;
    // Without a label there is no primary button at all. A label without a handler in `primary`
    // gives a button that stays disabled.
    std::optional<QString> primaryLabel;
    std::function<void()> primary;
    bool primaryEnabled = true;
    // Wins over the secondary choice: render() draws one or the other, so a step that sets
    // secondaryLabel must leave this empty.
    std::function<void()> back;
    // The other choice of a step without Back, at the start of the row (outlined).
    std::optional<QString> secondaryLabel;
    std::function<void()> secondary;
    bool cancellable = true;
};

// Builds what lasts as long as the screen: the header, the title and an empty holder for each
// changing part. `fresh` makes the controller of a further add flow; without it addPlayer()
// navigates instead.
HostSetupScreen::HostSetupScreen(HostScreenContext context, std::shared_ptr<HostSetupController> controller,
                                 FreshController fresh, QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_fresh(std::move(fresh))
{
    setObjectName(QStringLiteral("HostSetupScreen"));
    const AppLocalizations l10n = m_context.l10n();
    setStyleSheet(hostPageStyleSheet() + hostFormStyleSheet());

    auto *page = new QWidget;
    auto *pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(0, 0, 0, 0);
    pageColumn->setSpacing(0);
    auto *header = new QFrame(page);
    header->setProperty("role", QStringLiteral("headerBar"));
    auto *bar = new QHBoxLayout(header);
    bar->setContentsMargins(20, 10, 14, 10);
    bar->addWidget(new QaviWordmark(30, header), 0, Qt::AlignVCenter);
    bar->addStretch(1);
    // Sits in the header, outside m_content, so focusFirstControl() does not find it. render()
    // only shows, hides and enables it.
    m_cancel = makeHostButton(QStringLiteral("text"), l10n.pick(u"Cancel setup", u"Hủy thiết lập"), header);
    m_cancel->setObjectName(QStringLiteral("HostCancelSetup"));
    bar->addWidget(m_cancel, 0, Qt::AlignVCenter);
    pageColumn->addWidget(header);

    auto *scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("HostSetupContent"));
    m_column = new QVBoxLayout(m_content);
    // Room at both sides on a narrow window too: the steps never touch the window's edge.
    m_column->setContentsMargins(20, 28, 20, 28);
    m_column->setSpacing(18);
    // Each part of the page has its place; a part the step lacks leaves no gap.
    const auto holder = [this] {
        // Hidden from the start because a box layout gives a hidden widget neither room nor
        // spacing. replace() shows it once it has something to hold.
        auto *box = new QWidget(m_content);
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        box->hide();
        return box;
    };
    m_progressHolder = holder();
    m_column->addWidget(m_progressHolder);
    m_title = makeHostLabel(QStringLiteral("stepTitle"), QString(), m_content, true);
    m_title->setObjectName(QStringLiteral("HostSetupTitle"));
    m_title->setAccessibleDescription(QStringLiteral("heading"));
    m_column->addWidget(m_title);
    m_panelHolder = holder();
    m_column->addWidget(m_panelHolder);
    m_bannerHolder = holder();
    m_column->addWidget(m_bannerHolder);
    m_actionsHolder = holder();
    m_column->addWidget(m_actionsHolder);
    m_column->addStretch(1);
    scroll->setWidget(new ContentBounds(m_content, 720));
    pageColumn->addWidget(scroll, 1);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QaviScaffold(page, nullptr, this));

    connect(m_cancel, &QPushButton::clicked, this, &HostSetupScreen::cancel);
    if (m_context.locale)
        connect(m_context.locale, &LocaleController::changed, this, [this] {
            // The button is made once and not by render(), so its text has to be changed by hand.
            m_cancel->setText(m_context.l10n().pick(u"Cancel setup", u"Hủy thiết lập"));
            // Every part is drawn again in the new language, the panel too.
            m_panelStep.reset();
            // With m_panelStep empty, render() takes the step for a new one: it builds the panel
            // again even where the frame would keep it, and the keys go to the first control.
            render();
        });
    // Has to come last: bind() renders at once, and render() uses m_cancel, m_title and all the
    // holders built above.
    bind(std::move(controller));
}

HostSetupScreen::~HostSetupScreen() = default;

// Attaches the controller of a flow, or lets go of the present one when given null. With null
// nothing is redrawn: the last page stays up, and cancel() then goes straight to /host.
void HostSetupScreen::bind(std::shared_ptr<HostSetupController> controller)
{
    // A spawned coroutine may still share the old controller, so dropping our pointer need not
    // destroy it. Left connected, its signals would go on calling render() for a flow this screen
    // no longer shows.
    if (m_controller)
        disconnect(m_controller.get(), nullptr, this, nullptr);
    m_controller = std::move(controller);
    // A new flow draws every part afresh and leaves nothing of the previous one's history.
    m_previous.reset();
    // Matters when the new flow starts on the step the old one ended on: render() would otherwise
    // keep the old panel, whose callbacks point at the previous controller.
    m_panelStep.reset();
    if (m_controller) {
        connect(m_controller.get(), &HostSetupController::stateChanged, this, &HostSetupScreen::render);
        render();
    }
}

// Puts `next` into the holder in the place of what `slot` names. A null `next` empties the holder
// and hides it. `next` comes without a parent; adding it to the layout makes it a child of the
// holder, which then owns it.
void HostSetupScreen::replace(QPointer<QWidget> &slot, QWidget *next, QWidget *holder, const HostFocusPlace &focus)
{
    // What is replaced may be the button whose press led here, so it goes once the loop is back.
    if (slot) {
        // Should it hold the keys, it lets go of them: render() gives them back.
        focus.release(slot);
        // deleteLater() leaves the old widget alive until the event loop runs, so it is taken out
        // of the layout and hidden now. Otherwise both old and new would take up room until then.
        holder->layout()->removeWidget(slot);
        slot->hide();
        slot->deleteLater();
    }
    slot = next;
    if (next) {
        holder->layout()->addWidget(next);
        // Shown now rather than once the event loop is back, so that render() finds its controls
        // to give the keys to.
        next->show();
    }
    holder->setVisible(next != nullptr);
}

void HostSetupScreen::focusFirstControl()
{
    // The keys start in the step, not on "Cancel setup" at the top, nor on the other choice beside
    // the primary control (a set-aside is never what Enter does first).
    for (QWidget *candidate : m_content->findChildren<QWidget *>()) {
        if (candidate == m_secondary)
            continue;
        // isVisibleTo() also holds while the window itself is not shown yet, and it rules out
        // replaced controls that wait for deletion, since replace() hid them. Labels are passed
        // over because one with selectable text can accept the Tab key too. If nothing qualifies,
        // the focus stays where it is.
        if (candidate->isVisibleTo(m_content) && candidate->isEnabled() &&
            (candidate->focusPolicy() & Qt::TabFocus) && !qobject_cast<QLabel *>(candidate)) {
            candidate->setFocus();
            return;
        }
    }
}

// Describes the page for one state and touches no widget. The builders capture `state` by copy,
// because callbacks made from it, such as those of the completion step, are called long after
// render() has returned.
HostSetupScreen::Frame HostSetupScreen::frameFor(const HostSetupState &state)
{
    const AppLocalizations l10n = m_context.l10n();
    HostSetupController *controller = m_controller.get();
    // Button handlers hold the controller weakly: widgets then do not keep a finished flow alive,
    // and a press that comes after the controller is gone does nothing.
    const QPointer<HostSetupController> owner(controller);
    // Turns a call that returns a task into a button handler. run([](HostSetupController &c) {
    // return c.recover(); }) starts nothing by itself; the press checks that the controller still
    // exists, then makes the task and spawns it.
    const auto run = [owner](auto call) {
        return [owner, call] {
            if (owner)
                spawn(call(*owner), kTag);
        };
    };
    const auto back = [owner] {
        if (owner)
            owner->back();
    };
    const bool modeFlow = state.purpose == HostSetupPurpose::changeMode;
    Frame frame;
    // Back is the default, so a new step gets it unless it says otherwise. Welcome, recovery and
    // complete clear it, as does authorize outside the first setup.
    frame.back = back;
    switch (state.step) {
    case HostSetupStep::welcome:
        frame.title = l10n.pick(u"Play music on this computer", u"Phát nhạc trên máy tính này");
        frame.back = nullptr;
        // There is no primary button on this step: the panel's three choices move the flow on
        // themselves.
        frame.panel = [l10n, owner, run](QWidget *parent) -> QWidget * {
            return new HostWelcomeStep(
                l10n,
                [owner] {
                    if (owner)
                        owner->beginAccountAuthentication();
                },
                run([](HostSetupController &c) { return c.beginPairing(); }),
                [owner] {
                    if (owner)
                        owner->beginMultiDeviceAuthentication();
                },
                parent);
        };
        break;
    case HostSetupStep::authorize:
        frame.title = modeFlow ? l10n.pick(u"Sign in again to change setup", u"Đăng nhập lại để đổi thiết lập")
                               : l10n.pick(u"Sign in to set up", u"Đăng nhập để thiết lập");
        // Only the first setup has a welcome to go back to.
        if (state.purpose != HostSetupPurpose::initial)
            frame.back = nullptr;
        // A state change on this step, such as busy turning on or an issue arriving, would
        // otherwise build the form anew and empty what was typed.
        frame.keepsPanel = true;
        frame.panel = [l10n, owner, modeFlow](QWidget *parent) -> QWidget * {
            return new HostCredentialsStep(
                l10n, modeFlow,
                [owner](const QString &email, const QString &password) {
                    if (owner)
                        spawn(owner->authenticate(email, password), kTag);
                },
                parent);
        };
        break;
    case HostSetupStep::pairing:
        frame.title = l10n.pick(u"Pair with a code", u"Ghép nối bằng mã");
        // This panel is not kept, so every state change builds it again from the captured state;
        // that is how a change in the pairing reaches the page.
        frame.panel = [l10n, state, owner, run](QWidget *parent) -> QWidget * {
            return new HostPairingStep(
                l10n, state,
                [owner](bool confirmed) {
                    if (owner)
                        owner->confirmPairingOnsite(confirmed);
                },
                run([](HostSetupController &c) { return c.beginPairing(); }), parent);
        };
        frame.primaryLabel = l10n.pick(u"Continue to location", u"Tiếp tục đến địa điểm");
        frame.primary = [owner] {
            if (owner)
                owner->continuePairing();
        };
        // Needs both the authorization and the confirmation made on site; one without the other
        // leaves the button disabled.
        frame.primaryEnabled = state.authorization.has_value() && state.pairingOnsiteConfirmed;
        break;
    case HostSetupStep::location:
        frame.title = state.selectedUsageMode == UsageMode::single
                          ? l10n.pick(u"Choose location", u"Chọn địa điểm")
                          : l10n.pick(u"Choose usage and location", u"Chọn cách sử dụng và địa điểm");
        // Kept for the name being typed, so the state captured by the builder grows old; render()
        // passes later states in through setState(). The panel goes on by itself with
        // continueLocation(), hence no primary label.
        frame.keepsPanel = true;
        frame.panel = [l10n, state, owner](QWidget *parent) -> QWidget * {
            return new HostLocationStep(
                l10n, state,
                [owner](const QString &id) {
                    if (owner)
                        owner->selectLocation(id);
                },
                [owner](const QString &name) {
                    if (owner)
                        spawn(owner->continueLocation(name), kTag);
                },
                parent);
        };
        break;
    case HostSetupStep::mode:
        frame.title = l10n.pick(u"Change how this app is used", u"Đổi cách sử dụng ứng dụng");
        frame.panel = [l10n, state, owner](QWidget *parent) {
            return makeHostModeChangeStep(
                l10n, state,
                [owner](UsageMode mode) {
                    if (owner)
                        owner->selectUsageMode(mode);
                },
                parent);
        };
        frame.primaryLabel = l10n.pick(u"Review change", u"Xem lại thay đổi");
        frame.primary = [owner] {
            if (owner)
                owner->reviewModeChange();
        };
        frame.primaryEnabled = state.selectedUsageMode.has_value();
        break;
    case HostSetupStep::output:
        frame.title = l10n.pick(u"Choose and test an audio output", u"Chọn và kiểm tra ngõ ra âm thanh");
        // Unlike the button handlers, this builder uses the controller without a check. That holds
        // because render() calls it at once, while m_controller still owns the controller; it must
        // not be stored and called later.
        frame.panel = [l10n, state, controller](QWidget *parent) {
            return makeHostOutputStep(l10n, state, *controller, parent);
        };
        frame.primaryLabel = l10n.pick(u"Review setup", u"Xem lại thiết lập");
        frame.primary = [owner] {
            if (owner)
                owner->reviewSetup();
        };
        // An output has to be chosen, and a running test holds the button back until it ends.
        // Whether a test was ever made is not asked here.
        frame.primaryEnabled = state.selectedEndpointId.has_value() && !state.testingOutput;
        break;
    case HostSetupStep::review:
        frame.title = modeFlow ? l10n.pick(u"Review setup change", u"Xem lại thay đổi thiết lập")
                               : l10n.pick(u"Review before finishing", u"Xem lại trước khi hoàn tất");
        frame.panel = [l10n, state, modeFlow](QWidget *parent) {
            return modeFlow ? makeHostModeReviewStep(l10n, state, parent)
                            : makeHostSetupReviewStep(l10n, state, parent);
        };
        frame.primaryLabel = modeFlow ? l10n.pick(u"Apply usage mode", u"Áp dụng chế độ sử dụng")
                                      : l10n.pick(u"Finish setup", u"Hoàn tất thiết lập");
        // Two kinds of flow end on this step: changeMode commits the mode, while a first setup and
        // an added device both commit the setup.
        if (modeFlow)
            frame.primary = run([](HostSetupController &c) { return c.commitModeChange(); });
        else
            frame.primary = run([](HostSetupController &c) { return c.commitSetup(); });
        break;
    case HostSetupStep::recovery: {
        frame.back = nullptr;
        HostRecoveryFlags flags;
        // Null unless the surface holds this alternative, so every use below tests it first. A
        // variant holds one alternative at a time, so `recovery` and `resuming` never apply
        // together.
        const auto *recovery = std::get_if<HostSurfaceRecoveryRequired>(&state.surface);
        const bool resuming = std::holds_alternative<HostSurfaceUpgradeResuming>(state.surface);
        const QString recover = l10n.pick(u"Recover registration", u"Khôi phục đăng ký");
        frame.title = recover;
        frame.primaryLabel = recover;
        // The title and label start as "Recover registration", and each branch changes only what
        // differs. The stalled case has to be tested before plain resuming, which would match it
        // too and take its button away.
        if (resuming && state.legacyUpgradeStalled) {
            frame.title = l10n.pick(u"Upgrade not finished", u"Nâng cấp chưa xong");
            frame.primaryLabel = l10n.pick(u"Try again", u"Thử lại");
            flags.stalled = true;
        } else if (resuming) {
            frame.title = l10n.pick(u"Finishing the upgrade", u"Đang hoàn tất nâng cấp");
            // No label means no primary button. As Back and the secondary choice are empty as
            // well, render() builds no row of buttons, and the page waits for the next state.
            frame.primaryLabel.reset();
            flags.resuming = true;
        } else if (recovery && recovery->reason == HostRecoveryReason::manifest) {
            frame.title = l10n.pick(u"Restore this computer's setup", u"Khôi phục cài đặt trên máy này");
            frame.primaryLabel = l10n.pick(u"Try again", u"Thử lại");
            flags.manifest = true;
        } else if (recovery && recovery->reason == HostRecoveryReason::upgrade) {
            frame.primaryLabel = l10n.pick(u"Verify existing player", u"Xác thực bộ phát hiện có");
            flags.upgrade = true;
        } else if (recovery && recovery->reason == HostRecoveryReason::provisioning && recovery->leftover) {
            flags.leftover = recovery->leftover;
            // `retry` splits the leftovers in two. Without it, setting aside becomes the primary
            // action and the title says why; with it, the default title and "Recover registration"
            // stay, and setting aside is added below as the secondary choice.
            if (!recovery->leftover->retry) {
                frame.title = recovery->leftover->draft == HostSetupLeftover::Draft::damaged
                                  ? l10n.pick(u"Unfinished setup cannot be read",
                                              u"Không đọc được lần thiết lập còn dở")
                                  : l10n.pick(u"Unfinished setup cannot be finished",
                                              u"Không thể hoàn tất lần thiết lập còn dở");
                frame.primaryLabel = l10n.pick(u"Set aside unfinished setup", u"Gác lại thiết lập còn dở");
            }
        }
        // run() does not fit here because the page may have to be left afterwards, so the screen
        // and the shared controller go along to the coroutine. Capturing plain `this` will do:
        // render() connects the handler with this screen as context, so the connection ends with
        // it.
        const auto setAside = [this] {
            if (m_controller)
                spawn(afterSettingAside(QPointer<HostSetupScreen>(this), m_controller, m_context.go), kTag);
        };
        // Picks what the primary button does. A leftover that cannot be retried is set aside; any
        // other label, "Try again" included, runs recover(); with no label, as in an upgrade still
        // under way, no handler is set.
        if (flags.leftover && !flags.leftover->retry) {
            frame.primary = setAside;
        } else if (frame.primaryLabel) {
            frame.primary = run([](HostSetupController &c) { return c.recover(); });
            // Its recovery failed for a cause that may pass: trying again comes first, and the
            // set-aside, whose panel says what it leaves at the service, is the other choice.
            if (flags.leftover) {
                frame.secondaryLabel = l10n.pick(u"Set aside unfinished setup", u"Gác lại thiết lập còn dở");
                frame.secondary = setAside;
            }
        }
        if (state.heldUp && !state.deviceName.isEmpty())
            flags.heldUpPlayer = state.deviceName;
        // Only the routing and provisioning reasons offer a cancel. For the manifest and upgrade
        // reasons, and for an upgrade being resumed, where `recovery` is null, the header's button
        // is hidden.
        frame.cancellable = recovery && (recovery->reason == HostRecoveryReason::routing ||
                                         recovery->reason == HostRecoveryReason::provisioning);
        frame.panel = [l10n, flags](QWidget *parent) { return makeHostRecoveryStep(l10n, flags, parent); };
        break;
    }
    case HostSetupStep::complete:
        frame.back = nullptr;
        frame.title = modeFlow ? l10n.pick(u"Usage mode updated", u"Đã cập nhật chế độ sử dụng")
                               : l10n.pick(u"Player ready", u"Bộ phát đã sẵn sàng");
        frame.panel = [this, l10n, state](QWidget *parent) {
            // The completion step keeps these callbacks for later presses, so they get a guarded
            // pointer. The builder itself runs inside render(), where plain `this` is enough.
            const QPointer<HostSetupScreen> self(this);
            return makeHostCompletionStep(
                l10n, state,
                [self, state] {
                    if (self)
                        self->openCompletedDestination(state);
                },
                [self] {
                    if (self)
                        self->addPlayer();
                },
                parent);
        };
        break;
    }
    return frame;
}

// Draws the whole page from the controller's present state: after each stateChanged, on bind() and
// after a language change. Only a panel the frame asks to keep survives; the progress row, banner
// and buttons are made anew each time, so pointers to them must not be held from one render to the
// next.
void HostSetupScreen::render()
{
    if (!m_controller)
        return;
    const HostSetupState state = m_controller->state();
    // Stores the new state and hands back the one drawn before, which is empty on the first render
    // after bind(). The check at the end needs both, so that it leaves when upgradeFinished turns
    // true and not again on each later render while it stays true.
    const std::optional<HostSetupState> previous = std::exchange(m_previous, state);
    const AppLocalizations l10n = m_context.l10n();
    const Frame frame = frameFor(state);
    // Where the keys are, read before any part is replaced: Qt moves them on from a hidden control.
    const HostFocusPlace focus(m_content);

    m_progress = new HostSetupProgress(l10n, state);
    replace(m_progressSlot, m_progress, m_progressHolder, focus);
    m_title->setText(frame.title);
    m_title->setAccessibleName(frame.title);

    bool newStep = false;
    // All three must hold to keep a panel. Going from authorize to location builds a new one
    // although both steps keep theirs, because the step differs.
    if (m_panelStep == state.step && frame.keepsPanel && m_panel) {
        // Of the two kept panels only this one shows parts of the state; the credentials form was
        // built without it and has nothing to update.
        if (auto *location = qobject_cast<HostLocationStep *>(m_panel.data()))
            location->setState(state);
    } else {
        replace(m_panel, frame.panel(nullptr), m_panelHolder, focus);
        // Compared before m_panelStep is overwritten. Output to output rebuilds the panel but
        // gives false, so the keys return to where they were; location to output gives true and
        // sends them to the first control.
        newStep = m_panelStep != state.step;
        m_panelStep = state.step;
        // Queued because the banner and the buttons below still belong to the previous state at
        // this point. The call runs when the page is complete, and Qt drops it if the screen is
        // destroyed first.
        if (newStep)
            QMetaObject::invokeMethod(this, &HostSetupScreen::focusFirstControl, Qt::QueuedConnection);
    }

    m_banner = state.issue ? new SetupIssueBanner(l10n, *state.issue) : nullptr;
    replace(m_bannerSlot, m_banner, m_bannerHolder, focus);

    // Cleared first, so that a step lacking one of these buttons does not keep a pointer to an old
    // one about to be deleted. focusFirstControl() compares against m_secondary.
    m_back = nullptr;
    m_secondary = nullptr;
    m_primary = nullptr;
    QWidget *actions = nullptr;
    if (frame.back || frame.secondaryLabel || frame.primaryLabel) {
        actions = new QWidget;
        actions->setObjectName(QStringLiteral("HostSetupActions"));
        auto *row = new QHBoxLayout(actions);
        row->setContentsMargins(0, 6, 0, 0);
        if (frame.back) {
            m_back = makeHostButton(QStringLiteral("outlined"), l10n.pick(u"Back", u"Quay lại"), actions,
                                    HostGlyph::back);
            m_back->setObjectName(QStringLiteral("HostSetupBack"));
            m_back->setEnabled(!state.busy);
            connect(m_back, &QPushButton::clicked, this, frame.back);
            row->addWidget(m_back);
        } else if (frame.secondaryLabel) {
            m_secondary = makeHostButton(QStringLiteral("outlined"), *frame.secondaryLabel, actions);
            m_secondary->setObjectName(QStringLiteral("HostSetupSecondary"));
            m_secondary->setAccessibleName(*frame.secondaryLabel);
            m_secondary->setEnabled(!state.busy && frame.secondary);
            if (frame.secondary)
                connect(m_secondary, &QPushButton::clicked, this, frame.secondary);
            row->addWidget(m_secondary);
        }
        row->addStretch(1);
        if (frame.primaryLabel) {
            // While busy a glyph stands in for the text. The accessible name set below keeps the
            // label for screen readers, and the minimum width keeps the button from shrinking to
            // the glyph.
            m_primary = makeHostButton(QStringLiteral("filled"), state.busy ? QString() : *frame.primaryLabel,
                                       actions, state.busy ? std::optional(HostGlyph::busy) : std::nullopt);
            m_primary->setObjectName(QStringLiteral("HostSetupPrimary"));
            m_primary->setAccessibleName(*frame.primaryLabel);
            m_primary->setMinimumWidth(140);
            // Busy, a missing handler or an unmet condition of the step each disable the button on
            // their own; as it is rebuilt on every render, it follows the state without further
            // wiring.
            m_primary->setEnabled(!state.busy && frame.primary && frame.primaryEnabled);
            if (frame.primary)
                connect(m_primary, &QPushButton::clicked, this, frame.primary);
            row->addWidget(m_primary);
        }
    }
    replace(m_actionsSlot, actions, m_actionsHolder, focus);

    m_cancel->setVisible(frame.cancellable);
    m_cancel->setEnabled(!state.busy);
    // On the same step the keys stay on the control they were on, or on the new one standing for it.
    if (!newStep && focus.inPage() && !focus.restore())
        focusFirstControl();

    // A recovery that needed no output step finished: the flow leaves by itself.
    if (state.upgradeFinished && !(previous && previous->upgradeFinished))
        openCompletedDestination(state);
}

// Shared by the completion panel, by cancel() on the finished page and by render() when an upgrade
// finishes. It ends the setup session first and navigates afterwards.
void HostSetupScreen::openCompletedDestination(const HostSetupState &state)
{
    if (!m_controller) {
        if (m_context.go)
            m_context.go(kHost);
        return;
    }
    QString destination = kHost;
    // Opens the new player's channels unless multi mode is selected; an unset mode counts as not
    // multi. Without a completion there is no device id to build the route from, so the flow goes
    // to /host.
    if (state.selectedUsageMode != UsageMode::multi && state.completion)
        destination = DevicePlayerRouteBuilder(state.completion->deviceId).channels();
    spawn(afterFinishing(QPointer<HostSetupScreen>(this), m_controller, destination, m_context.go), kTag);
}

// The way out depends on where the flow stands: with no controller it goes to /host at once, on
// the finished page it does what opening the player would do, and on any other step the
// controller's answer to cancel() decides.
void HostSetupScreen::cancel()
{
    if (!m_controller) {
        // No flow is left to cancel: the way out stays open.
        if (m_context.go)
            m_context.go(kHost);
        return;
    }
    // On the finished page the way out is the flow's destination.
    if (m_controller->state().step == HostSetupStep::complete) {
        openCompletedDestination(m_controller->state());
        return;
    }
    spawn(afterCancelling(QPointer<HostSetupScreen>(this), m_controller, m_context.go), kTag);
}

// Starts another add flow. A finished add flow with a factory starts the next one in place; in the
// other cases the router is asked for the add page, and a first setup or mode change keeps its
// controller until then.
void HostSetupScreen::addPlayer()
{
    const bool addFlow = m_controller && m_controller->state().purpose == HostSetupPurpose::addDevice;
    // This page already is the add flow's: the router keeps a page whose location does not change,
    // so the page starts the next flow itself.
    if (addFlow && m_fresh) {
        // The press that led here comes from the completion panel, which this call replaces.
        // replace() defers the deletion, so the panel is still alive when its handler returns.
        bind(m_fresh(HostSetupPurpose::addDevice));
        return;
    }
    // The next add flow starts fresh: this screen lets go of a finished add flow before it leaves.
    if (addFlow)
        bind(nullptr);
    if (m_context.go)
        m_context.go(QStringLiteral("/host/setup?purpose=add"));
}

} // namespace qavi
