#pragma once

#include "core/async/async_value.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/schedule/domain/device_schedule.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class AppLifecycle;
class ScheduleRepository;

// What the schedule screens edit: the copy last read from the service and a draft changed entry by
// entry.
struct ScheduleEditorData {
    QString deviceId;
    QString timezone;
    qint64 serverVersion = 0;
    bool serverEnabled = false;
    QList<ScheduleEntry> serverEntries;
    bool enabled = false;
    QList<ScheduleEntry> entries;
    bool saving = false;
    // The service denied access: nothing can be changed or saved.
    bool isReadOnly = false;
    // A newer server copy arrived while the draft held unsaved work.
    bool serverHasNewerVersion = false;

    // Unsaved work: the draft's switch or entries differ from the server copy (entry equality
    // ignores the source schedule name). Never while read-only.
    bool dirty() const;

    static ScheduleEditorData readOnly(const QString &deviceId);
    static ScheduleEditorData forSchedule(const QString &deviceId, const DeviceSchedule &schedule);

    bool operator==(const ScheduleEditorData &) const = default;
};

enum class ScheduleSaveErrorKind {
    overlap,
    tooManyEntries,
    invalidEntry,
    serverInvalidArgument,
    versionConflict,
    permissionDenied,
    unavailable
};

enum class ScheduleRefreshOutcome { refreshed, dirtyDraft, failed };

// Holds one device's schedule for the editing screens: loads it, keeps the draft, validates it
// before a save, saves under the service's version check, stays read-only when access is denied,
// refreshes on a return to the foreground unless the draft holds unsaved work, and takes newer
// server copies that the own schedule publishes. Never throws to its callers.
class ScheduleEditor final : public QObject {
    Q_OBJECT

public:
    using State = AsyncValue<ScheduleEditorData>;

    struct Dependencies {
        ScheduleRepository *repository = nullptr;
        // Optional: without it the editor does not refresh on a return to the foreground.
        AppLifecycle *lifecycle = nullptr;
        // The paired device's id, when there is one.
        std::function<std::optional<QString>()> pairedDeviceId;
        // Starts a refresh of the own schedule without waiting for it.
        std::function<void()> refreshOwnSchedule;
    };

    ScheduleEditor(QString deviceId, Dependencies dependencies, ScopedAppLogger logger, QObject *parent = nullptr);
    ~ScheduleEditor() override;

    const QString &deviceId() const { return m_deviceId; }
    const State &state() const { return m_state; }
    // The data in the state (also the previous value while loading or failed), or null.
    const ScheduleEditorData *data() const { return m_state.valueOrPrevious(); }

    // Loads for the first time; completes when the state holds the data, read-only data or the failure.
    Task<> build();
    // Loads again, showing the loading state (without the previous value) meanwhile.
    Task<> reload();

    void addEntry(ScheduleEntry entry);
    void updateEntryAt(int index, ScheduleEntry entry);
    void removeEntryAt(int index);
    void setEnabled(bool enabled);

    std::optional<ScheduleSaveErrorKind> validateDraft() const;
    Task<std::optional<ScheduleSaveErrorKind>> save();
    Task<ScheduleRefreshOutcome> refreshIfClean();
    // A server copy offered by the own schedule screen.
    void syncFromServerCopy(const DeviceSchedule &schedule);

Q_SIGNALS:
    void changed();

private:
    Task<ScheduleEditorData> load();
    void publish(State state);
    template<typename Edit>
    void editDraft(Edit edit);
    void clearSaving(const ScheduleEditorData &before);

    QString m_deviceId;
    Dependencies m_deps;
    ScopedAppLogger m_logger;
    State m_state = State::loading();
    // Expires with the editor, so that work resuming after it publishes nothing.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
