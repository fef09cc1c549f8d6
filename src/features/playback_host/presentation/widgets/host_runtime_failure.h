#pragma once

#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace qavi {

// What a player's page shows in single mode when its player is not running: why (music could not
// start, or its audio output is not available), "Try again" (retries the bound output; while it
// runs both buttons are disabled and "Try again" shows that it is busy), and when the output is
// the cure also "Change audio output". After a failed retry it says so, once the retry is over.
class SingleModeRuntimeFailure : public QWidget {
    Q_OBJECT
public:
    // Borrows what `context` names.
    SingleModeRuntimeFailure(HostScreenContext context, QString deviceId, bool concernsOutput, bool retryFailed,
                             std::function<void()> onChangeOutput, QWidget *parent = nullptr);

    // The row's mark from the newest snapshot.
    void setRetryFailed(bool retryFailed);
    bool isRetrying() const { return m_retrying; }

    QLabel *messageLabel() const { return m_message; }
    // Shown only after a failed retry, while none runs.
    QLabel *detailLabel() const { return m_detail; }
    QPushButton *retryButton() const { return m_retry; }
    // Null unless the output is the cure.
    QPushButton *changeOutputButton() const { return m_changeOutput; }

private:
    void retry();
    void refresh();

    HostScreenContext m_context;
    QString m_deviceId;
    bool m_retryFailed;
    bool m_retrying = false;
    QLabel *m_message;
    QLabel *m_detail;
    QPushButton *m_retry;
    QPushButton *m_changeOutput = nullptr;
};

// What a player's page shows in multi mode when its player is not running: "This player is not
// running. Go back to the player list to check it." and "Open player list".
class MultiModeRuntimeUnavailable : public QWidget {
    Q_OBJECT
public:
    MultiModeRuntimeUnavailable(const AppLocalizations &l10n, std::function<void()> onOpenPlayerList,
                                QWidget *parent = nullptr);

    QLabel *messageLabel() const { return m_message; }
    QPushButton *openPlayerListButton() const { return m_open; }

private:
    QLabel *m_message;
    QPushButton *m_open;
};

} // namespace qavi
