#pragma once

#include "core/async/scheduler.h"
#include "features/support/domain/support_session.h"
#include "l10n/app_localizations.h"

#include <QFrame>

class QLabel;
class QPushButton;

namespace qavi {

class SupportSessionController;

// The top banner of an active support session: who, what access, the time left (rebuilt every
// second while the banner exists) and "End support". Borrows the controller and the scheduler.
class SupportSessionBanner final : public QFrame {
    Q_OBJECT
public:
    SupportSessionBanner(SupportSession session, SupportSessionController &controller, Scheduler &scheduler,
                         const AppLocalizations &l10n, QWidget *parent = nullptr);

    QString remainingText() const;
    QPushButton *endButton() const { return m_end; }
    QLabel *remainingLabel() const { return m_remaining; }

private:
    void tick();

    SupportSession m_session;
    SupportSessionController &m_controller;
    AppLocalizations m_l10n;
    QLabel *m_remaining = nullptr;
    QPushButton *m_end = nullptr;
    Scheduler::Timer m_timer;
};

// The top strip while playback is put back after a session.
class SupportRestoringStatus final : public QFrame {
    Q_OBJECT
public:
    explicit SupportRestoringStatus(const AppLocalizations &l10n, QWidget *parent = nullptr);
};

// The session card of the settings screen: nothing while no session is known.
class SupportSessionSettingsCard final : public QFrame {
    Q_OBJECT
public:
    SupportSessionSettingsCard(SupportSessionController &controller, const AppLocalizations &l10n,
                               QWidget *parent = nullptr);

    QString titleText() const;
    QPushButton *endButton() const { return m_end; }
    QLabel *endedLabel() const { return m_ended; }
    QLabel *accessLabel() const { return m_access; }

private:
    void refresh();

    SupportSessionController &m_controller;
    AppLocalizations m_l10n;
    QLabel *m_title = nullptr;
    QLabel *m_requester = nullptr;
    QLabel *m_access = nullptr;
    QLabel *m_ended = nullptr;
    QPushButton *m_end = nullptr;
};

} // namespace qavi
