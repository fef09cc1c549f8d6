#pragma once

#include "features/playback_host/presentation/models/host_setup_models.h"
#include "features/playback_host/presentation/models/host_view_models.h"
#include "features/playback_host/presentation/widgets/host_frame.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace qavi {

class AppLifecycle;
class HostPageColumn;
class CacheCapacityController;
class OsAutostartController;
struct StorageCapacityLabels;

// The computer-wide services the settings page shows cards for. A missing one leaves its card
// out: no autostart controller means the desktop offers no start at login.
struct HostSettingsServices {
    OsAutostartController *autostart = nullptr;
    AppLifecycle *lifecycle = nullptr;
    CacheCapacityController *capacity = nullptr;
};

// The storage card's texts on the computer's settings page.
StorageCapacityLabels hostStorageCapacityLabels(const AppLocalizations &l10n);

// The settings of the whole computer: what it is and whom it serves, what every player shares
// (start at login, storage limit, language) in multi mode, how the app is used with the zone
// counts, the audio outputs and who uses them, how the window behaves, and a few numbers for
// support. Rebuilt from every snapshot; each opening asks for fresh zone counts.
class HostSettingsScreen : public QWidget {
    Q_OBJECT
public:
    // Borrows what `context` and `services` name.
    HostSettingsScreen(HostScreenContext context, HostSettingsServices services, QWidget *parent = nullptr,
                       HostFrame::Confirm confirmExit = &showHostExitConfirmation);

    HostFrame *frame() const { return m_frame; }
    QPushButton *changeSetupButton() const { return m_changeSetup; }
    // The zone lines' subtitles, in snapshot order.
    QList<QLabel *> zoneSubtitles() const { return m_zoneSubtitles; }
    QList<QLabel *> zoneTitles() const { return m_zoneTitles; }
    // The outputs' subtitles, in list order.
    QList<QLabel *> outputSubtitles() const { return m_outputSubtitles; }
    QPushButton *outputsRetryButton() const { return m_retry; }
    QLabel *diagnostics() const { return m_diagnostics; }
    // The section titles shown, in order.
    QStringList sectionTitles() const;

private:
    enum class Inventory { loading, failed, loaded };

    void present(const HostPresentationSnapshot &snapshot);
    void rebuild();
    void readOutputs();

    HostScreenContext m_context;
    HostSettingsServices m_services;
    HostFrame::Confirm m_confirmExit;
    std::optional<HostPresentationSnapshot> m_snapshot;
    Inventory m_inventory = Inventory::loading;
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
    QPushButton *m_changeSetup = nullptr;
    QList<QLabel *> m_zoneTitles;
    QList<QLabel *> m_zoneSubtitles;
    QList<QLabel *> m_outputSubtitles;
    QList<QLabel *> m_sections;
    QPushButton *m_retry = nullptr;
    QLabel *m_diagnostics = nullptr;

    friend class HostSettingsTasks;
};

} // namespace qavi
