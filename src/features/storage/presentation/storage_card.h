#pragma once

#include "features/player/domain/cache_policy.h"
#include "features/storage/data/storage_controller.h"
#include "l10n/app_localizations.h"

#include <QFrame>
#include <QList>
#include <QPointer>

#include <array>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace qavi {

class CacheCapacityController;

// The texts of the capacity chooser, supplied by the screen that hosts it.
struct StorageCapacityLabels {
    QString title;
    std::array<QString, 5> capacities;  // in the order of kAllCacheCapacities
    QString applying;
    std::function<QString(const QString &amount)> overCapacity;
    QString full;
    QString failed;
};

// The labels every settings screen uses, in the catalogue's language.
StorageCapacityLabels storageCapacityLabels(const AppLocalizations &l10n);

// The capacity chips with the notes under them. Disabled while told so or while a change is
// being applied; a change's error is shown through the capacity state.
class StorageCapacitySection : public QWidget {
    Q_OBJECT
public:
    StorageCapacitySection(CacheCapacityController &capacity, StorageCapacityLabels labels, QWidget *parent = nullptr);

    void setFigures(const std::optional<StorageStats> &stats);
    void setSectionDisabled(bool disabled);

    QList<QPushButton *> chips() const { return m_chips; }
    QLabel *applyingLabel() const { return m_applying; }
    QLabel *overCapacityLabel() const { return m_over; }
    QLabel *fullLabel() const { return m_full; }
    QLabel *failedLabel() const { return m_failed; }

private:
    void sync();
    void choose(CacheCapacity capacity);

    // The controller is no QObject: its state notifier tells whether it still lives.
    CacheCapacityController *m_capacity;
    QPointer<const ValueNotifierBase> m_alive;
    StorageCapacityLabels m_labels;
    std::optional<StorageStats> m_stats;
    bool m_disabled = false;
    QList<QPushButton *> m_chips;
    QLabel *m_applying;
    QLabel *m_over;
    QLabel *m_full;
    QLabel *m_failed;
};

// The settings' storage card: usage, downloads and streamed cache, the capacity chooser and the
// two clear actions. Clearing all audio data asks first; "Try again" after a failure does not.
class StorageCard : public QFrame {
    Q_OBJECT
public:
    // Asks whether to clear all audio data; true only for an explicit yes.
    using Confirm = std::function<bool(QWidget *parent, const AppLocalizations &l10n)>;
    static bool confirmClearAll(QWidget *parent, const AppLocalizations &l10n);

    StorageCard(StorageController &storage, CacheCapacityController &capacity, StorageCapacityLabels labels,
                const AppLocalizations &l10n, Confirm confirm = &StorageCard::confirmClearAll,
                QWidget *parent = nullptr);

    QLabel *usageLabel() const { return m_usage; }
    QProgressBar *usageBar() const { return m_bar; }
    QLabel *downloadsValue() const { return m_downloads; }
    QLabel *streamedValue() const { return m_streamed; }
    QLabel *unavailableLabel() const { return m_unavailable; }
    QWidget *clearingRow() const { return m_clearingRow; }
    QLabel *failedLabel() const { return m_failed; }
    QPushButton *retryButton() const { return m_retry; }
    QPushButton *clearCacheButton() const { return m_clearCache; }
    QPushButton *clearAllButton() const { return m_clearAll; }
    StorageCapacitySection *capacitySection() const { return m_section; }

private:
    void sync();
    void onClearCache();
    void onClearAll();
    void startClearAll();

    QPointer<StorageController> m_storage;
    AppLocalizations m_l10n;
    Confirm m_confirm;
    QWidget *m_loading;
    QLabel *m_unavailable;
    QWidget *m_figures;
    QLabel *m_usage;
    QProgressBar *m_bar;
    QLabel *m_downloads;
    QLabel *m_streamed;
    StorageCapacitySection *m_section;
    QWidget *m_clearingRow;
    QLabel *m_failed;
    QPushButton *m_retry;
    QWidget *m_failedRow;
    QPushButton *m_clearCache;
    QPushButton *m_clearAll;
};

// The capacity chooser alone, in the same card frame, with no figures and never disabled.
class StorageCapacitySettingCard : public QFrame {
    Q_OBJECT
public:
    StorageCapacitySettingCard(CacheCapacityController &capacity, StorageCapacityLabels labels,
                               QWidget *parent = nullptr);
    StorageCapacitySection *section() const { return m_section; }

private:
    StorageCapacitySection *m_section;
};

} // namespace qavi
