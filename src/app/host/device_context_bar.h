#pragma once

// Which player of the host the pages below belong to, shown above a player's pages in multi mode:
// back to the player list, the zone and the player, the player's output, and the computer's
// settings.

#include "l10n/app_localizations.h"

#include <QFrame>

#include <functional>
#include <optional>

class QLabel;
class QToolButton;

namespace qavi {

struct DeviceShellContext {
    QString playerLabel;
    QString zoneLabel;
    // None: no output is bound.
    std::optional<QString> outputLabel;
    std::function<void()> backToPlayerList;
    std::function<void()> openComputerSettings;
};

class DeviceContextBar : public QFrame {
    Q_OBJECT
public:
    static constexpr int kMinimumHeight = 56;

    explicit DeviceContextBar(QWidget *parent = nullptr);

    void setContext(const DeviceShellContext &context, const AppLocalizations &l10n);

    QLabel *titleLabel() const { return m_title; }
    QLabel *outputLabel() const { return m_output; }
    QToolButton *backButton() const { return m_back; }
    QToolButton *computerButton() const { return m_computer; }

private:
    DeviceShellContext m_context;
    QToolButton *m_back = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_output = nullptr;
    QToolButton *m_computer = nullptr;
};

} // namespace qavi
