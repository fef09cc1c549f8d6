/*
 * Holds the editable draft of one device's schedule next to the server copy it started from, and
 * publishes each change as a new state. Loads and server answers replace both sides at once, while
 * edits copy the current data, change the draft side and publish the copy. save() sends the draft
 * with the server version it is based on, so that a competing change surfaces as a version
 * conflict. Background updates from refreshIfClean() and syncFromServerCopy() do not overwrite a
 * draft that is dirty or being saved. Coroutines that touch the editor after a suspension first
 * test m_life, which expires with it.
 */
#include "features/schedule/data/schedule_editor.h"

#include "core/async/spawn.h"
#include "core/network/connect_error.h"
#include "core/platform/app_lifecycle.h"
#include "features/schedule/data/schedule_repository.h"

namespace qavi {

namespace {

const QString kTag = QStringLiteral("schedule.editor");

bool sameEntries(const QList<ScheduleEntry> &a, const QList<ScheduleEntry> &b)
{
    // Entry equality leaves the source schedule name out on purpose.
    return a == b;
}

ScheduleSaveErrorKind kindOf(ScheduleValidationErrorCode code)
{
    switch (code) {
    case ScheduleValidationErrorCode::tooManyEntries:
        return ScheduleSaveErrorKind::tooManyEntries;
    case ScheduleValidationErrorCode::invalidEntry:
        return ScheduleSaveErrorKind::invalidEntry;
    case ScheduleValidationErrorCode::overlap:
        return ScheduleSaveErrorKind::overlap;
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn about an unhandled enumerator.
    return ScheduleSaveErrorKind::invalidEntry;
}

} // namespace

bool ScheduleEditorData::dirty() const
{
    if (isReadOnly)
        return false;
    // Compares contents instead of tracking edits, so switching the schedule off and on again
    // leaves the draft clean.
    return enabled != serverEnabled || !sameEntries(entries, serverEntries);
}

ScheduleEditorData ScheduleEditorData::readOnly(const QString &deviceId)
{
    ScheduleEditorData data;
    data.deviceId = deviceId;
    data.isReadOnly = true;
    return data;
}

ScheduleEditorData ScheduleEditorData::forSchedule(const QString &deviceId, const DeviceSchedule &schedule)
{
    // Draft and server side start out equal, so the result is not dirty, and flags such as saving
    // and serverHasNewerVersion fall back to their defaults.
    ScheduleEditorData data;
    data.deviceId = deviceId;
    data.timezone = schedule.timezone;
    data.serverVersion = schedule.version;
    data.serverEnabled = schedule.enabled;
    data.serverEntries = schedule.entries;
    data.enabled = schedule.enabled;
    data.entries = schedule.entries;
    return data;
}

ScheduleEditor::ScheduleEditor(QString deviceId, Dependencies dependencies, ScopedAppLogger logger, QObject *parent)
    : QObject(parent), m_deviceId(std::move(deviceId)), m_deps(std::move(dependencies)), m_logger(std::move(logger))
{
    if (m_deps.lifecycle) {
        // Passing this as the context object ends the connection together with the editor. Without
        // a lifecycle nothing refreshes on resume.
        connect(m_deps.lifecycle, &AppLifecycle::resumed, this, [this] { spawn(refreshIfClean(), kTag); });
    }
}

ScheduleEditor::~ScheduleEditor() = default;

void ScheduleEditor::publish(State state)
{
    // Equal states are dropped, so an edit that changes nothing emits no signal.
    if (state == m_state)
        return;
    m_state = std::move(state);
    Q_EMIT changed();
}

Task<ScheduleEditorData> ScheduleEditor::load()
{
    // Copied to locals so that nothing after the suspension reads a member; the editor may be gone
    // by then.
    const QString deviceId = m_deviceId;
    auto *repository = m_deps.repository;
    try {
        auto get = repository->getSchedule(deviceId);
        const DeviceSchedule schedule = co_await std::move(get);
        co_return ScheduleEditorData::forSchedule(deviceId, schedule);
    } catch (const ConnectError &error) {
        // A denied read is a valid outcome and leads to a read-only editor; other codes go on to
        // the caller.
        if (error.code() != ConnectCode::permissionDenied)
            throw;
    }
    co_return ScheduleEditorData::readOnly(deviceId);
}

Task<> ScheduleEditor::build()
{
    auto reloaded = reload();
    co_await std::move(reloaded);
}

Task<> ScheduleEditor::reload()
{
    std::weak_ptr<int> life = m_life;
    // Replaces whatever state was there, including an unsaved draft, so callers that must keep one
    // go through refreshIfClean().
    publish(State::loading());
    std::optional<ScheduleEditorData> loaded;
    QString failure;
    try {
        auto loading = load();
        loaded = co_await std::move(loading);
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    if (life.expired())
        co_return;
    if (loaded)
        publish(State::data(std::move(*loaded)));
    else
        publish(State::error(failure));
}

template<typename Edit>
void ScheduleEditor::editDraft(Edit edit)
{
    const ScheduleEditorData *current = data();
    if (!current || current->isReadOnly)
        return;
    ScheduleEditorData next = *current;
    // The edit works on a copy and returns false to reject itself, for example for an index out of
    // range; the copy is then dropped without a publish. Since the rest of the copy is kept, an
    // edit during a save leaves the saving flag set.
    if (!edit(next))
        return;
    publish(State::data(std::move(next)));
}

void ScheduleEditor::addEntry(ScheduleEntry entry)
{
    editDraft([&](ScheduleEditorData &d) {
        d.entries.append(entry);
        return true;
    });
}

void ScheduleEditor::updateEntryAt(int index, ScheduleEntry entry)
{
    editDraft([&](ScheduleEditorData &d) {
        if (index < 0 || index >= d.entries.size())
            return false;
        d.entries[index] = entry;
        return true;
    });
}

void ScheduleEditor::removeEntryAt(int index)
{
    editDraft([&](ScheduleEditorData &d) {
        if (index < 0 || index >= d.entries.size())
            return false;
        d.entries.removeAt(index);
        return true;
    });
}

void ScheduleEditor::setEnabled(bool enabled)
{
    editDraft([&](ScheduleEditorData &d) {
        d.enabled = enabled;
        return true;
    });
}

std::optional<ScheduleSaveErrorKind> ScheduleEditor::validateDraft() const
{
    const ScheduleEditorData *current = data();
    // An empty result means no error was found, which includes having no data at all; save() tests
    // for data itself.
    if (!current)
        return std::nullopt;
    if (const auto error = validateEntries(current->entries))
        return kindOf(error->code);
    return std::nullopt;
}

void ScheduleEditor::clearSaving(const ScheduleEditorData &before)
{
    // Edits made while the save ran survive it.
    ScheduleEditorData next = data() ? *data() : before;
    next.saving = false;
    publish(State::data(std::move(next)));
}

Task<std::optional<ScheduleSaveErrorKind>> ScheduleEditor::save()
{
    const ScheduleEditorData *current = data();
    if (!current)
        co_return ScheduleSaveErrorKind::unavailable;
    if (current->isReadOnly)
        co_return ScheduleSaveErrorKind::permissionDenied;
    if (const auto invalid = validateDraft())
        co_return invalid;

    // Copied because publish() replaces the state that current points into. The copy is also what
    // gets sent, whatever is edited meanwhile.
    const ScheduleEditorData before = *current;
    ScheduleEditorData saving = before;
    saving.saving = true;
    publish(State::data(saving));

    const DeviceSchedule draft{before.enabled, before.serverVersion, before.timezone, before.entries};
    std::weak_ptr<int> life = m_life;
    std::optional<ScheduleSaveResult> result;
    std::optional<ScheduleSaveErrorKind> failure;
    try {
        auto call = m_deps.repository->setSchedule(m_deviceId, draft, before.serverVersion);
        result = co_await std::move(call);
    } catch (const ConnectError &error) {
        switch (error.code()) {
        case ConnectCode::permissionDenied:
            failure = ScheduleSaveErrorKind::permissionDenied;
            break;
        case ConnectCode::invalidArgument:
            failure = ScheduleSaveErrorKind::serverInvalidArgument;
            break;
        default:
            failure = ScheduleSaveErrorKind::unavailable;
            break;
        }
    } catch (...) {
        // A transport failure, a time-out, an answer for another device.
        m_logger.warn(kTag, QStringLiteral("schedule save failed"), describeException(std::current_exception()));
        failure = ScheduleSaveErrorKind::unavailable;
    }
    // With the editor gone only the outcome is reported; no state is published and no own-schedule
    // refresh is triggered.
    if (life.expired())
        co_return failure ? failure : std::nullopt;
    if (failure) {
        clearSaving(before);
        co_return failure;
    }
    if (const auto *success = std::get_if<ScheduleSaveSuccess>(&*result)) {
        // The server's answer becomes the new base, and its version is the one the next save
        // carries.
        publish(State::data(ScheduleEditorData::forSchedule(m_deviceId, success->schedule)));
        const auto paired = m_deps.pairedDeviceId ? m_deps.pairedDeviceId() : std::nullopt;
        // The edited device is the one this app is paired as, so its own schedule changed too.
        if (paired && *paired == m_deviceId && m_deps.refreshOwnSchedule)
            m_deps.refreshOwnSchedule();
        co_return std::nullopt;
    }
    // An answer other than success means the version no longer matched. The draft stays, still
    // based on the old version.
    clearSaving(before);
    co_return ScheduleSaveErrorKind::versionConflict;
}

Task<ScheduleRefreshOutcome> ScheduleEditor::refreshIfClean()
{
    std::weak_ptr<int> life = m_life;
    if (const ScheduleEditorData *current = data(); current && m_state.hasData()) {
        if (current->dirty() || current->saving)
            co_return ScheduleRefreshOutcome::dirtyDraft;
        std::optional<ScheduleEditorData> loaded;
        try {
            auto loading = load();
            loaded = co_await std::move(loading);
        } catch (...) {
            co_return ScheduleRefreshOutcome::failed;
        }
        if (life.expired())
            co_return ScheduleRefreshOutcome::failed;
        // Checked again because the user may have edited or saved while the load ran.
        const ScheduleEditorData *now = data();
        if (now && (now->dirty() || now->saving))
            co_return ScheduleRefreshOutcome::dirtyDraft;
        // A newer copy can arrive during the load: if version 5 is already shown, a loaded version
        // 4 is dropped. A read-only result carries no version to compare and is always taken.
        if (now && !loaded->isReadOnly && loaded->serverVersion < now->serverVersion)
            co_return ScheduleRefreshOutcome::refreshed;
        publish(State::data(std::move(*loaded)));
        co_return ScheduleRefreshOutcome::refreshed;
    }
    // A load is already under way and will publish its own result, so this returns without waiting
    // for it.
    if (m_state.isLoading())
        co_return ScheduleRefreshOutcome::refreshed;
    try {
        auto reloaded = reload();
        co_await std::move(reloaded);
    } catch (...) {
        co_return ScheduleRefreshOutcome::failed;
    }
    // reload() turns a failed load into an error state instead of throwing, so the state has to be
    // inspected.
    if (life.expired() || m_state.hasError())
        co_return ScheduleRefreshOutcome::failed;
    co_return ScheduleRefreshOutcome::refreshed;
}

void ScheduleEditor::syncFromServerCopy(const DeviceSchedule &schedule)
{
    const ScheduleEditorData *current = m_state.hasData() ? data() : nullptr;
    if (!current) {
        // The running load will publish; only an editor without data that is not loading, such as
        // after an error, takes the copy directly.
        if (m_state.isLoading())
            return;
        publish(State::data(ScheduleEditorData::forSchedule(m_deviceId, schedule)));
        return;
    }
    // At version 5, a copy with version 5 or lower brings nothing new; 6 is considered.
    if (current->isReadOnly || schedule.version <= current->serverVersion)
        return;
    if (current->dirty() || current->saving) {
        ScheduleEditorData next = *current;
        // Only the flag changes. The draft keeps its old serverVersion, so a later save is still
        // sent against the version the user actually edited.
        next.serverHasNewerVersion = true;
        publish(State::data(std::move(next)));
        return;
    }
    publish(State::data(ScheduleEditorData::forSchedule(m_deviceId, schedule)));
}

} // namespace qavi
