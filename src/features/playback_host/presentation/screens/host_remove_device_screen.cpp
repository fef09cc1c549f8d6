/*
 * Takes one player from a fresh sign-in through a review to its removal and the outcome. Button
 * presses go through signIn(), remove() and leave(), which start coroutines; these wait on the
 * port, write the new step or failure back into the page if it still exists, and call rebuild() or
 * navigate. Snapshots arrive through present(), which remembers the player the first time its row
 * is seen. rebuild() draws the page from the step, the remembered player and the last failure, so
 * these must be set before it is called.
 */
#include "features/playback_host/presentation/screens/host_remove_device_screen.h"

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "features/playback_host/presentation/widgets/host_focus_place.h"
#include "features/playback_host/presentation/widgets/host_setup_panels.h"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("playback_host.remove");
const QString kHost = QStringLiteral("/host");
} // namespace

// Turns a stored failure into page text by rethrowing it, since an exception_ptr does not show its
// type otherwise. A null pointer throws nothing and drops through to the generic text at the end,
// as does an exception of any other type.
QString hostRemovalFailureText(const AppLocalizations &l10n, const std::exception_ptr &error)
{
    const QString generic = l10n.pick(u"The player was not removed. Review its status and try again.",
                                      u"Bộ phát chưa bị xóa. Hãy kiểm tra trạng thái rồi thử lại.");
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const HostPresentationFailure &failure) {
        // Two kinds get the removal's own wording; the others share the texts of the setup flow.
        switch (failure.kind()) {
        case HostPresentationFailureKind::outputUnavailable:
        case HostPresentationFailureKind::unknown:
            return generic;
        default:
            return hostSetupIssueText(l10n, hostSetupIssueOf(failure.kind()));
        }
    } catch (...) {
    }
    return generic;
}

// The page's coroutines, kept outside the widget because they can outlive it. They take port,
// texts and callback by value, so a suspended one needs nothing from the page, and they hold the
// page by QPointer, which turns null when the page is destroyed.
class HostRemoveDeviceTasks {
public:
    // On success moves the page from the sign-in to the review; on failure the step stays and the
    // message appears under the form, whose typed texts rebuild() keeps.
    static Task<> signIn(QPointer<HostRemoveDeviceScreen> page, HostPresentationPort *port, QString email,
                         QString password)
    {
        std::optional<HostAuthorization> authorization;
        std::exception_ptr failure;
        try {
            Task<HostAuthorization> asking = port->authenticate(email.trimmed(), password);
            authorization = co_await std::move(asking);
        } catch (...) {
            // Stored rather than handled here, so that success and failure both pass the check
            // below that the page still exists.
            failure = std::current_exception();
        }
        if (!page)
            co_return;
        // Cleared for either outcome: signIn() refuses to send while it is set, so a failed
        // attempt could not be repeated otherwise.
        page->m_signingIn = false;
        if (authorization) {
            // remove() does nothing without this id, and it is kept after a failed removal so that
            // the review can try again.
            page->m_authorizationId = authorization->authorizationId;
            page->m_step = HostRemoveDeviceScreen::Step::review;
            page->m_failure = nullptr;
        } else {
            page->m_failure = failure;
        }
        page->rebuild();
    }

    // Runs the removal and then shows its outcome. A failure leads back to the review with its
    // message, where the remove button is drawn again.
    static Task<> remove(QPointer<HostRemoveDeviceScreen> page, HostPresentationPort *port, QString authorizationId,
                         QString deviceId)
    {
        std::optional<HostDeviceRemovalResult> result;
        std::exception_ptr failure;
        try {
            Task<HostDeviceRemovalResult> removing = port->removeDevice(authorizationId, deviceId);
            result = co_await std::move(removing);
            // Comes after the removal because the session belongs to the authorization just used.
            // When removeDevice throws, this is skipped and the session stays open for another
            // try.
            Task<void> closing = port->cancelSetupSession();
            co_await std::move(closing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!page)
            co_return;
        if (failure) {
            page->m_step = HostRemoveDeviceScreen::Step::review;
            page->m_failure = failure;
        } else {
            // Without a failure both waits have finished, so the result holds a value. A state
            // other than removed is shown as waiting for the network.
            page->m_step = result->state == HostDeviceRemovalState::removed
                               ? HostRemoveDeviceScreen::Step::removed
                               : HostRemoveDeviceScreen::Step::pendingNetwork;
        }
        page->rebuild();
    }

    // Closes the setup session first and navigates afterwards. The callback is a copy, and nothing
    // is opened if the page went away during the wait, since the user is then already somewhere
    // else.
    static Task<> leave(QPointer<HostRemoveDeviceScreen> page, HostPresentationPort *port,
                        std::function<void(const QString &)> go)
    {
        Task<void> closing = port->cancelSetupSession();
        co_await std::move(closing);
        // The page is only ever opened over the player list, which is where popping it leads.
        if (page && go)
            go(kHost);
    }
};

// The port is read from m_context, not from the parameter, which has been moved from by then. This
// relies on m_context being declared before m_port, as members are initialised in order of
// declaration.
HostRemoveDeviceScreen::HostRemoveDeviceScreen(HostScreenContext context, QString deviceId, QWidget *parent,
                                               HostFrame::Confirm confirmExit)
    : QWidget(parent), m_context(std::move(context)), m_port(m_context.port), m_deviceId(std::move(deviceId)),
      m_confirmExit(std::move(confirmExit))
{
    setObjectName(QStringLiteral("HostRemoveDeviceScreen"));
    setStyleSheet(hostPageStyleSheet() + hostFormStyleSheet());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (m_context.locale)
        connect(m_context.locale, &LocaleController::changed, this, [this] {
            // The sign-in form is drawn again in the new language, with the frame.
            m_credentials = nullptr;
            // Makes the coming rebuild() drop the frame and build a new one; otherwise it would
            // only hand the old frame the snapshot.
            m_renewFrame = true;
            rebuild();
        });
    // Snapshots are what moves the page past its waiting view. Without a port none arrives, so the
    // single rebuild() leaves that view in place.
    if (m_port)
        m_port->watchSnapshots(this, [this](const HostPresentationSnapshot &s) { present(s); });
    else
        rebuild();
}

// After leave(), or after a finished removal, the session has already been cancelled once, so the
// port can receive this call a second time.
HostRemoveDeviceScreen::~HostRemoveDeviceScreen()
{
    // Whatever step the page is left in, the sign-in it opened ends with it.
    if (m_port)
        spawn(m_port->cancelSetupSession(), kTag);
}

// Empty until the player has been seen in a snapshot. The review uses the same text on its confirm
// button, so heading and button name the same player.
QString HostRemoveDeviceScreen::titleText() const
{
    return m_subject ? m_context.l10n().pick(u"Remove ", u"Xóa ") + m_subject->playerName : QString();
}

// The player is copied from the first snapshot that has its row and not updated afterwards, so a
// later snapshot without the row still leaves a name to show. If the first snapshot lacks the row
// and a later one has it, the page changes from the "no longer on this computer" notice to the
// sign-in.
void HostRemoveDeviceScreen::present(const HostPresentationSnapshot &snapshot)
{
    m_snapshot = snapshot;
    if (!m_subject) {
        if (const HostDeviceView *row = snapshot.device(m_deviceId))
            m_subject = Subject{row->deviceName, row->zoneName, row->outputLabel};
    }
    rebuild();
}

// The email is judged and sent without its surrounding blanks, while the password is taken as
// typed: an email of two blanks counts as empty, a password of two blanks does not.
void HostRemoveDeviceScreen::signIn(const QString &email, const QString &password)
{
    // A press without both texts, or while a sign-in is on its way, sends nothing: a second
    // sign-in could only fail late and write its failure under the review.
    if (m_step != Step::authenticate || !m_port || m_signingIn || email.trimmed().isEmpty() || password.isEmpty())
        return;
    // Set before the task starts, because the task is what clears it again.
    m_signingIn = true;
    spawn(HostRemoveDeviceTasks::signIn(QPointer<HostRemoveDeviceScreen>(this), m_port, email, password), kTag);
}

void HostRemoveDeviceScreen::remove()
{
    if (!m_authorizationId || m_step != Step::review || !m_port)
        return;
    // The step changes before the task starts, so a second press fails the check above, and the
    // rebuild replaces the buttons with the waiting view while the port works.
    m_step = Step::removing;
    m_failure = nullptr;
    rebuild();
    spawn(HostRemoveDeviceTasks::remove(QPointer<HostRemoveDeviceScreen>(this), m_port, *m_authorizationId,
                                        m_deviceId),
          kTag);
}

// Only starts the work; the navigation happens in the task once the session is closed.
void HostRemoveDeviceScreen::leave()
{
    if (m_port)
        spawn(HostRemoveDeviceTasks::leave(QPointer<HostRemoveDeviceScreen>(this), m_port, m_context.go), kTag);
}

// Draws the whole page anew for the current step, keeping the frame, the focus place and, during
// sign-in, the form. When waitForPopup() answers true the pass ends before anything is touched,
// and the callback given to it is the way to a later pass.
void HostRemoveDeviceScreen::rebuild()
{
    if (m_column && m_column->waitForPopup([this] { rebuild(); }))
        return;
    const AppLocalizations l10n = m_context.l10n();
    // Where the keys are, read before anything of the page is hidden or moved (the kept form is,
    // just below); given back once the page is rebuilt.
    const HostFocusPlace focus(this);
    focus.release(m_body);
    // Reading and clearing the flag in one go renews the frame once per language change. It sits
    // after the popup check so that a postponed pass leaves the flag set.
    if (std::exchange(m_renewFrame, false))
        focus.discard(m_frame);
    // The sign-in form keeps what was typed while the page stays on its step.
    HostCredentialsStep *keptCredentials = m_step == Step::authenticate ? m_credentials : nullptr;
    // Taken out of the old body, since a Qt parent deletes its children and the form would go with
    // it. In the other steps only the pointer is dropped and the form does go with the body.
    if (keptCredentials)
        keptCredentials->setParent(nullptr);
    else if (m_credentials)
        m_credentials = nullptr;
    // These point into the old body; cleared here, the accessors return null for whatever the new
    // step does not draw.
    m_remove = nullptr;
    m_cancel = nullptr;
    m_openList = nullptr;
    m_failureLabel = nullptr;
    m_notice = nullptr;
    if (m_body) {
        // Hidden at once but deleted later, because this pass may have been started by a button
        // inside this very body, whose click handler is still running.
        m_body->hide();
        m_body->deleteLater();
        m_body = nullptr;
    }
    if (!m_snapshot) {
        m_body = makeHostWaiting(this);
        layout()->addWidget(m_body);
        return;
    }
    // The column lives inside the frame's content, so both are made together, on the first
    // snapshot and again after a language change.
    if (!m_frame) {
        m_host = new QWidget;
        auto *hostLayout = new QVBoxLayout(m_host);
        hostLayout->setContentsMargins(0, 0, 0, 0);
        m_column = new HostPageColumn(760, m_host);
        hostLayout->addWidget(m_column);
        m_frame = new HostFrame(m_context, *m_snapshot, m_host, true, this, m_confirmExit);
        layout()->addWidget(m_frame);
        // Shown now, not once the event loop is back, so that the rebuilt page's controls can take
        // the keys below.
        m_frame->show();
    } else {
        m_frame->setSnapshot(*m_snapshot);
    }
    QBoxLayout *column = m_column->renew();
    m_body = m_column->body();
    // Parent of the widgets made below, so that they disappear with the body in the next pass.
    QWidget *page = column->parentWidget();
    // Called last in a pass, when the controls exist. The waiting view returns before it, so the
    // first placement is saved for the first real page.
    const auto placeFocus = [&] {
        if (!m_focusPlaced) {
            m_focusPlaced = true;
            focusFirstHostControl(m_body);
        } else {
            m_column->giveFocusBack(focus);
        }
    };
    // Goes straight to the list without leave(): after a finished removal the task has closed the
    // session, and for a missing player the destructor does it.
    const auto openListRow = [&] {
        m_openList = makeHostButton(QStringLiteral("filled"), l10n.pick(u"Open player list", u"Mở danh sách bộ phát"),
                                    page);
        m_openList->setObjectName(QStringLiteral("HostRemoveOpenList"));
        connect(m_openList, &QPushButton::clicked, this, [this] {
            if (m_context.go)
                m_context.go(kHost);
        });
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(m_openList);
        column->addLayout(row);
    };
    // Draws at most one notice per pass, since the missing-player branch returns early and the
    // switch takes one case; m_notice can therefore hold a single pointer.
    const auto notice = [&](HostGlyph glyph, const QColor &colour, const QString &tone, const QString &text) {
        auto *box = new HostTintedBox(tone, glyph, colour, text, true, page);
        box->setObjectName(QStringLiteral("HostRemoveNotice"));
        m_notice = box;
        column->addWidget(box);
    };

    // No snapshot so far had this player, so there is nothing to name or remove and no sign-in is
    // offered.
    if (!m_subject) {
        notice(HostGlyph::info, HostColours::kWarning, QStringLiteral("error"),
               l10n.pick(u"This player is no longer on this computer.", u"Bộ phát này không còn trên máy tính này."));
        openListRow();
        column->addStretch(1);
        m_column->settle();
        placeFocus();
        return;
    }

    column->addWidget(makeHostPageHeader(l10n, titleText(), [this] { leave(); }, page));
    if (m_step == Step::authenticate) {
        if (!keptCredentials)
            keptCredentials = new HostCredentialsStep(
                l10n, true, [this](const QString &email, const QString &password) { signIn(email, password); });
        m_credentials = keptCredentials;
        keptCredentials->setParent(page);
        column->addWidget(keptCredentials);
    } else {
        // Drawn from the remembered player rather than the snapshot, so it still stands after the
        // row has gone.
        column->addWidget(new DeviceBindingSummary(
            l10n, m_subject->zoneName, m_subject->playerName,
            m_subject->outputLabel.value_or(l10n.pick(u"No output bound", u"Chưa gắn ngõ ra")), page));
        switch (m_step) {
        case Step::review:
            notice(HostGlyph::warning, HostColours::kWarning, QStringLiteral("error"),
                   l10n.pick(u"This removes the player for good and stops its music. You would have to set it up "
                             u"again.",
                             u"Thao tác này xóa hẳn bộ phát và dừng nhạc của nó. Bạn sẽ phải thiết lập lại từ đầu."));
            column->addWidget(makeHostLabel(QStringLiteral("muted"),
                                            l10n.pick(u"Other players keep playing.",
                                                      u"Các bộ phát khác vẫn phát bình thường."),
                                            page, true));
            break;
        case Step::removing:
            column->addWidget(makeHostWaiting(page));
            break;
        case Step::pendingNetwork:
            notice(HostGlyph::cloudOff, HostColours::kWarning, QStringLiteral("error"),
                   l10n.pick(u"This player is offline, so removal is not finished. It stays in the list until it is.",
                             u"Bộ phát đang ngoại tuyến nên chưa xóa xong. Nó vẫn hiện trong danh sách đến khi xong."));
            break;
        case Step::removed:
            notice(HostGlyph::check, HostColours::kSuccess, QStringLiteral("success"),
                   l10n.pick(u"This player was revoked and removed from this computer.",
                             u"Bộ phát này đã bị thu hồi và xóa khỏi máy tính."));
            break;
        // Cannot be reached inside this branch; listed so that the switch names every step.
        case Step::authenticate:
            break;
        }
    }
    // Stands under the sign-in form or under the review, depending on which call failed; remove()
    // clears it before the next try.
    if (m_failure) {
        auto *failure = makeHostLabel(QStringLiteral("warningText"), hostRemovalFailureText(l10n, m_failure), page,
                                      true);
        failure->setObjectName(QStringLiteral("HostRemoveFailure"));
        m_failureLabel = failure;
        column->addWidget(failure);
    }
    if (m_step == Step::review) {
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 8, 0, 0);
        m_cancel = makeHostButton(QStringLiteral("outlined"), l10n.pick(u"Cancel", u"Huỷ"), page);
        m_cancel->setObjectName(QStringLiteral("HostRemoveCancel"));
        connect(m_cancel, &QPushButton::clicked, this, [this] { leave(); });
        m_remove = makeHostButton(QStringLiteral("danger"), titleText(), page, HostGlyph::unlink,
                                  AppTheme::kBackgroundBottom);
        m_remove->setObjectName(QStringLiteral("HostRemoveConfirm"));
        connect(m_remove, &QPushButton::clicked, this, [this] { remove(); });
        row->addWidget(m_cancel);
        row->addStretch(1);
        row->addWidget(m_remove);
        column->addLayout(row);
    }
    if (m_step == Step::pendingNetwork || m_step == Step::removed)
        openListRow();
    column->addStretch(1);
    m_column->settle();
    placeFocus();
}

} // namespace qavi
