#pragma once

#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/settings/domain/device_settings.h"
#include "features/storage/presentation/storage_card.h"
#include "l10n/app_localizations.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qavi {

class AppLifecycle;
class AudioQualityController;
class CacheCapacityController;
class CrossfadeController;
class LocaleController;
class OsAutostartController;
class StorageController;
class TelemetryConsentController;

// The paired identity as the screen shows it: loading until read, then the record or none (no
// paired record, or it could not be read).
struct DeviceSettingsView {
    bool loading = true;
    std::optional<DeviceSettings> settings;
    bool operator==(const DeviceSettingsView &) const = default;
};

enum class SettingsPresentationMode { standard, multiDevice };

// Everything the screen shows or changes; all borrowed from the device's scope, which outlives
// the screen. A missing part hides its card.
struct SettingsScreenParts {
    LocaleController *locale = nullptr;
    const ValueNotifier<DeviceSettingsView> *identity = nullptr;
    OsAutostartController *autostart = nullptr;  // none: launch at login is not offered here
    AppLifecycle *lifecycle = nullptr;           // refreshes launch at login on resume
    StorageController *storage = nullptr;
    CacheCapacityController *capacity = nullptr;
    CrossfadeController *crossfade = nullptr;
    bool crossfadeSupported = true;
    AudioQualityController *streamQuality = nullptr;
    AudioQualityController *downloadQuality = nullptr;
    TelemetryConsentController *telemetryConsent = nullptr;
    // Cards that follow the consent card in the diagnostics section (sending diagnostics, support).
    std::function<QList<QWidget *>(QWidget *parent, const AppLocalizations &l10n)> moreDiagnosticsCards;
    // Signs this device out; false when the service could not confirm it.
    std::function<Task<bool>()> signOut;
    // Given only where the app can be set up for several players.
    std::function<void()> changeSetup;
    StorageCard::Confirm confirmClearAll = &StorageCard::confirmClearAll;
};

// The Settings tab: who this player is, and every setting of the device, each card over the
// controller that owns it. The screen keeps no state: it is rebuilt when the language or the
// identity changes.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    SettingsScreen(SettingsScreenParts parts, SettingsPresentationMode mode = SettingsPresentationMode::standard,
                   QWidget *parent = nullptr);
    ~SettingsScreen() override;

    static constexpr int kMaxWideWidth = 560;
    static constexpr int kSideMargin = 20;

    QScrollArea *scrollArea() const { return m_scroll; }
    QWidget *column() const { return m_column; }
    QPushButton *signOutButton() const { return m_signOut; }
    // Section captions as drawn, top to bottom.
    QStringList captions() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    void buildSections(QVBoxLayout *layout, const DeviceSettings &device, const AppLocalizations &l10n);
    void addCaption(QVBoxLayout *layout, const QString &text);
    void signOut();
    void fitColumn();

    SettingsScreenParts m_parts;
    SettingsPresentationMode m_mode;
    QScrollArea *m_scroll;
    QPointer<QWidget> m_page;
    QWidget *m_column = nullptr;
    QPushButton *m_signOut = nullptr;
    QList<QPointer<QLabel>> m_captions;
};

} // namespace qavi
