#pragma once

#include "features/playback_host/presentation/models/host_setup_models.h"
#include "features/playback_host/presentation/models/host_view_models.h"
#include "features/playback_host/presentation/widgets/host_frame.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QBoxLayout;
class QPushButton;

namespace qavi {

class HostPageColumn;
class OutputSelectionFields;

// Moves one player to another audio output: pick a free one, optionally play the 2-second chime
// on it, save. Nothing changes until the save succeeds; a failed save keeps the old binding. A
// playing player is asked to pause first. The page follows every snapshot while it is open.
class HostOutputScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kListenTestDuration{2000};

    // Borrows what `context` names.
    HostOutputScreen(HostScreenContext context, QString deviceId, QWidget *parent = nullptr,
                     HostFrame::Confirm confirmExit = &showHostExitConfirmation);

    HostFrame *frame() const { return m_frame; }
    // Null unless the player is paused and the outputs are listed.
    OutputSelectionFields *picker() const { return m_picker; }
    // Null unless the player is playing.
    QWidget *pauseCard() const { return m_pauseCard; }
    QPushButton *pauseButton() const { return m_pauseButton; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }
    // Null unless the outputs could not be read.
    QPushButton *inventoryRetryButton() const { return m_retry; }
    // The "not saved" message, or null.
    QWidget *errorMessage() const { return m_error; }

    const std::optional<QString> &selection() const { return m_selection; }

private:
    enum class Inventory { idle, loading, failed, loaded };

    void present(const HostPresentationSnapshot &snapshot);
    // Safe to call while it runs (a listing that answers at once): it then runs once more.
    void rebuild();
    void rebuildNow();
    void readOutputs();
    void select(const QString &token);
    void test();
    void save();
    QString channels() const;

    HostScreenContext m_context;
    QString m_deviceId;
    HostFrame::Confirm m_confirmExit;
    std::optional<HostPresentationSnapshot> m_snapshot;

    std::optional<QString> m_selection;
    bool m_testing = false;
    bool m_tested = false;
    bool m_acknowledged = false;
    bool m_committing = false;
    bool m_failed = false;
    Inventory m_inventory = Inventory::idle;
    QList<HostAudioEndpoint> m_endpoints;
    int m_reading = 0;
    bool m_rebuilding = false;
    bool m_rebuildAgain = false;

    QPointer<HostFrame> m_frame;
    // The frame is drawn again by the next rebuild (the language changed).
    bool m_renewFrame = false;
    QWidget *m_host = nullptr;
    QPointer<HostPageColumn> m_column;
    QPointer<QWidget> m_body;
    // The keys were placed in the page once; later rebuilds give them back where they were.
    bool m_focusPlaced = false;
    OutputSelectionFields *m_picker = nullptr;
    QWidget *m_pauseCard = nullptr;
    QPushButton *m_pauseButton = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_retry = nullptr;
    QWidget *m_error = nullptr;

    friend class HostOutputScreenTasks;
};

} // namespace qavi
