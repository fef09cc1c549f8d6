/*
 * Shows a support session to the venue in three widgets: a banner with a countdown, a strip for
 * the restoring step and a card for the settings screen. The banner works on its own copy of the
 * session and polls the service's clock every second, while the card reads the controller's state
 * again on each change notice. The strip is fixed once built and needs no controller. Both "End
 * support" buttons make the same controller call and change nothing in their own widget.
 */
#include "features/support/presentation/support_session_strips.h"

#include "core/theme/app_theme.h"
#include "features/player/presentation/player_busy_ring.h"
#include "features/player/presentation/player_glyphs.h"
#include "features/support/domain/support_session_controller.h"
#include "features/support/presentation/support_session_copy.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Callers also pass an empty text to create a label that tick() or refresh() fills later.
QLabel *plain(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    return label;
}

} // namespace

// The session is a snapshot: the banner does not listen for state changes, so a changed session
// needs a new banner. The body reads m_session, as the parameter has been moved from.
SupportSessionBanner::SupportSessionBanner(SupportSession session, SupportSessionController &controller,
                                           Scheduler &scheduler, const AppLocalizations &l10n, QWidget *parent)
    : QFrame(parent), m_session(std::move(session)), m_controller(controller), m_l10n(l10n)
{
    setObjectName(QStringLiteral("supportSessionBanner"));
    // The selector matches the object name set above, which keeps the background on the frame
    // itself. Change both together, or the banner loses its colour.
    setStyleSheet(QStringLiteral("#supportSessionBanner { background: %1; } QLabel { color: #000; background: transparent; }")
                      .arg(AppTheme::kPrimary.name()));
    auto *row = new QHBoxLayout(this);
    auto *icon = new QLabel(this);
    icon->setPixmap(glyphIcon(PlayerGlyph::supportAgent, QColor(0, 0, 0), 22).pixmap(22, 22));
    row->addWidget(icon);
    auto *column = new QVBoxLayout;
    auto *who = new QLabel(this);
    // The requester's name comes from the service: escaped, never read as markup.
    who->setTextFormat(Qt::RichText);
    // Both parts are escaped before the bold tags go around the name, so those tags are the only
    // markup the label reads.
    who->setText(l10n.pick(u"Support session with ", u"Phiên hỗ trợ với ").toHtmlEscaped() + u"<b>"
                 + m_session.requesterDisplayName.toHtmlEscaped() + u"</b>");
    column->addWidget(who);
    const QString scopes = SupportSessionCopy::scopeLabels(l10n, m_session.approvedScopes);
    column->addWidget(plain(l10n.pick(u"Access: ", u"Quyền: ") + scopes, this));
    m_remaining = plain(QString(), this);
    column->addWidget(m_remaining);
    row->addLayout(column, 1);
    m_end = new QPushButton(l10n.pick(u"End support", u"Kết thúc hỗ trợ"), this);
    row->addWidget(m_end);
    // Passes only a reason and no session id, so the call concerns the controller's session, not
    // this banner's copy.
    connect(m_end, &QPushButton::clicked, this,
            [this] { m_controller.endImmediately(SupportSessionEndReason::normal); });
    // Accessible text is not parsed as markup, so the name goes in unescaped here.
    setAccessibleName(l10n.pick(u"Active support session with ", u"Phiên hỗ trợ đang hoạt động với ")
                      + m_session.requesterDisplayName + l10n.pick(u". Access: ", u". Quyền: ") + scopes + u'.');
    setAccessibleDescription(QStringLiteral("live"));
    // Fills the label at once; otherwise it would stay empty until the timer first fires. It needs
    // m_remaining to exist.
    tick();
    // The callback uses this, so it must not run after the banner is gone; the timer handle is
    // therefore held as a member.
    m_timer = scheduler.periodic(std::chrono::seconds(1), [this] { tick(); });
}

// Works the time out afresh from the estimated service clock instead of counting down, so late
// ticks add no drift and a wrong local clock does not matter by itself. With 3725 seconds left it
// shows 1:02:05. Past the expiry it stays at 0:00, as nothing here ends the session. Without an
// estimate it says so, and recovers on the first tick that has one.
QString SupportSessionBanner::remainingText() const
{
    const auto now = m_controller.serverClock().serverNow();
    if (!now)
        return m_l10n.pick(u"Time remaining unavailable", u"Chưa xác định được thời gian còn lại");
    return m_l10n.pick(u"Time remaining: ", u"Thời gian còn lại: ")
        + SupportSessionCopy::remaining(m_session.expiresAt - *now);
}

void SupportSessionBanner::tick()
{
    m_remaining->setText(remainingText());
}

SupportRestoringStatus::SupportRestoringStatus(const AppLocalizations &l10n, QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("supportRestoringStatus"));
    setStyleSheet(QStringLiteral("#supportRestoringStatus { background: %1; } QLabel { color: %2; background: transparent; }")
                      .arg(AppTheme::kSurfaceRaised.name(), AppTheme::kText.name()));
    auto *row = new QHBoxLayout(this);
    row->addWidget(new PlayerBusyRing(18, this));
    // The stretch gives the text the spare width, which keeps the ring at the left edge.
    row->addWidget(plain(l10n.pick(u"Restoring playback…", u"Đang khôi phục phát nhạc…"), this), 1);
    setAccessibleName(l10n.pick(u"Support ended. Restoring playback.", u"Đã kết thúc hỗ trợ. Đang khôi phục phát nhạc."));
    setAccessibleDescription(QStringLiteral("live"));
}

SupportSessionSettingsCard::SupportSessionSettingsCard(SupportSessionController &controller,
                                                       const AppLocalizations &l10n, QWidget *parent)
    : QFrame(parent), m_controller(controller), m_l10n(l10n)
{
    setObjectName(QStringLiteral("supportSessionSettingsCard"));
    setStyleSheet(QStringLiteral("#supportSessionSettingsCard { background: %1; border-radius: 8px; } QLabel { color: %2; background: transparent; }")
                      .arg(AppTheme::kSurfaceRaised.name(), AppTheme::kText.name()));
    auto *column = new QVBoxLayout(this);
    m_title = plain(QString(), this);
    QFont font = m_title->font();
    font.setBold(true);
    m_title->setFont(font);
    m_requester = plain(QString(), this);
    m_access = plain(QString(), this);
    // This text never changes; refresh() only shows or hides it.
    m_ended = plain(l10n.pick(u"This session has ended.", u"Phiên này đã kết thúc."), this);
    m_end = new QPushButton(l10n.pick(u"End support", u"Kết thúc hỗ trợ"), this);
    // The casts give the braced list a single element type, which a mix of QLabel and QPushButton
    // pointers would not have.
    for (QWidget *w : {static_cast<QWidget *>(m_title), static_cast<QWidget *>(m_requester),
                       static_cast<QWidget *>(m_access), static_cast<QWidget *>(m_ended), static_cast<QWidget *>(m_end)})
        column->addWidget(w);
    connect(m_end, &QPushButton::clicked, this,
            [this] { m_controller.endImmediately(SupportSessionEndReason::normal); });
    connect(&controller.states(), &ValueNotifierBase::changed, this, &SupportSessionSettingsCard::refresh);
    // The first notice comes only with the next change, so the present state is read here, once
    // all the labels exist.
    refresh();
}

QString SupportSessionSettingsCard::titleText() const
{
    // While no session is known this is the last title shown, or empty if there was none, because
    // refresh() then leaves the labels alone.
    return m_title->text();
}

void SupportSessionSettingsCard::refresh()
{
    const auto &state = m_controller.state();
    setVisible(state.session.has_value());
    // Must come before the session is dereferenced below. The hidden card keeps its old texts.
    if (!state.session)
        return;
    const auto &session = *state.session;
    const bool active = state.phase == SupportSessionPhase::active;
    // An approved session that is not yet active still counts as waiting, so it keeps the "Pending
    // support request" title.
    const bool waiting = state.phase == SupportSessionPhase::pending || state.phase == SupportSessionPhase::approved;
    if (active)
        m_title->setText(m_l10n.pick(u"Current support session", u"Phiên hỗ trợ hiện tại"));
    else if (waiting)
        m_title->setText(m_l10n.pick(u"Pending support request", u"Yêu cầu hỗ trợ đang chờ"));
    else
        m_title->setText(m_l10n.pick(u"Recent support session", u"Phiên hỗ trợ gần đây"));
    m_requester->setText(m_l10n.pick(u"Requester: ", u"Người yêu cầu: ") + session.requesterDisplayName);
    // Approved scopes appear only while the session is active; in every other phase the card lists
    // what was requested.
    m_access->setText(m_l10n.pick(u"Access: ", u"Quyền: ")
                      + SupportSessionCopy::scopeLabels(m_l10n, active ? session.approvedScopes
                                                                       : session.requestedScopes));
    m_end->setVisible(active);
    // Needs an end time as well as the phase: a session that is neither active nor waiting but has
    // no endedAt is titled "Recent support session" without this line. The line and the end button
    // are never shown together.
    m_ended->setVisible(!active && !waiting && session.endedAt.has_value());
}

} // namespace qavi
