/*
 * Runs the whole flow of putting a channel into a device's schedule, from loading the editor to
 * the closing message. The entry point obtains the editor, waits until it has settled, asks for
 * the slot in a form and hands the result to the flow object, which saves to the library, adds the
 * slot and, for a draft that was unchanged, saves the schedule. The flow object is shared state:
 * it owns the editor reference across the waits and holds the widgets weakly, since they may go
 * away meanwhile. Expected failures end in a message; some also undo the earlier steps.
 */
#include "features/schedule/presentation/actions/add_channel_to_schedule_action.h"

#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/widgets/action_snack_bar.h"
#include "features/channels/domain/channels_repository.h"
#include "features/schedule/data/schedule_editor_family.h"
#include "features/schedule/domain/schedule_channel_library.h"
#include "features/schedule/presentation/schedule_texts.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("schedule.add");

// One started flow: what it captured, the editor it keeps alive, and whether a message now keeps
// the draft (and with it the editor) alive beyond the flow.
struct AddToScheduleFlow {
    QPointer<QWidget> caller;
    QPointer<QWidget> window;
    AddToScheduleServices services;
    QString deviceId;
    Playlist playlist;
    std::shared_ptr<ScheduleEditor> editor;
    bool draftPinned = false;

    void showMessage(const QString &text, const QString &actionLabel = {}, bool pinDraft = false)
    {
        if (pinDraft)
            draftPinned = true;
        // The window is preferred because it can outlast the calling screen; both pointers turn
        // null when their widget is destroyed.
        QWidget *area = window ? window.data() : caller.data();
        if (!area) {
            // No message area: nothing can hold the draft open for the user.
            return;
        }
        std::function<void()> action;
        if (!actionLabel.isEmpty())
            action = services.openSchedule;
        ActionSnackBar *bar = ActionSnackBar::show(area, text, actionLabel, std::move(action));
        if (pinDraft) {
            // The extra shared pointer lets the non-mutable slot drop the editor reference when
            // the bar closes. If the bar is destroyed first, its connection goes and takes the
            // reference along.
            auto kept = std::make_shared<std::shared_ptr<ScheduleEditor>>(editor);
            QObject::connect(bar, &ActionSnackBar::closed, bar, [kept] { kept->reset(); });
        }
    }

    bool alreadyInLibrary() const
    {
        // Counting such a playlist as present means that commit neither saves it to the library
        // nor rolls anything back.
        if (playlist.isUnsavedCustom)
            return true;
        if (services.library) {
            // An override wins over the flag in the playlist, which was captured when the flow
            // started and may be out of date.
            if (std::optional<bool> saved = services.library->savedOverride(playlist.id))
                return *saved;
        }
        return playlist.saved;
    }

    // Saved now (true), already there (false), or failed (none).
    Task<std::optional<bool>> saveToLibrary()
    {
        if (alreadyInLibrary())
            co_return false;
        try {
            co_await services.channels->saveChannel(playlist.id);
        } catch (const std::exception &error) {
            if (services.logger)
                services.logger->warn(kTag, QStringLiteral("library save failed"), QString::fromUtf8(error.what()));
            // The error ends here as an empty result, so commit can stop before it has touched the
            // draft.
            co_return std::nullopt;
        }
        if (services.library) {
            services.library->setSavedOverride(playlist.id, true);
            services.library->invalidate();
        }
        co_return true;
    }

    Task<> rollBackLibrarySave()
    {
        try {
            co_await services.channels->unsaveChannel(playlist.id);
            if (services.library) {
                services.library->setSavedOverride(playlist.id, false);
                services.library->invalidate();
            }
        } catch (const std::exception &error) {
            // A failed rollback is only logged; the channel then stays in the library and the user
            // still gets the message about the schedule.
            if (services.logger)
                services.logger->warn(kTag, QStringLiteral("library save rollback failed"),
                                      QString::fromUtf8(error.what()));
        }
    }

    // The order matters: the library save comes first, because its failure needs no undoing in the
    // schedule. From then on, each way out either keeps the slot in the draft or takes back what
    // this flow did.
    Task<> commit(ScheduleEntry entry, bool wasDirty)
    {
        const AppLocalizations &l10n = services.l10n;
        const std::optional<bool> savedNow = co_await saveToLibrary();
        if (!savedNow) {
            showMessage(ScheduleTexts::loadFailed(l10n));
            co_return;
        }
        editor->addEntry(entry);
        const ScheduleEditorData *data = editor->data();
        // Counted after the add, so the new slot is expected at count - 1: with three entries
        // before, count is 4 and the index is 3.
        const int count = data ? int(data->entries.size()) : 0;
        // The draft already held the user's own changes, and saving now would send those too. The
        // slot therefore stays in the draft, which the message keeps alive.
        if (wasDirty) {
            if (services.openSchedule)
                services.openSchedule();
            showMessage(*savedNow ? l10n.pick(u"Saved to your library. Added to your unsaved schedule changes — press Save to apply",
                                              u"Đã lưu vào thư viện. Đã thêm vào các thay đổi lịch chưa lưu — nhấn Lưu để áp dụng")
                                  : l10n.pick(u"Added to your unsaved schedule changes — press Save to apply",
                                              u"Đã thêm vào các thay đổi lịch chưa lưu — nhấn Lưu để áp dụng"),
                        {}, true);
            co_return;
        }
        const std::optional<ScheduleSaveErrorKind> failure = co_await editor->save();
        if (!failure) {
            showMessage(*savedNow ? l10n.pick(u"Saved to your library and added to schedule",
                                              u"Đã lưu vào thư viện và thêm vào lịch")
                                  : l10n.pick(u"Added to schedule", u"Đã thêm vào lịch"),
                        l10n.pick(u"View schedule", u"Xem lịch"));
            co_return;
        }
        switch (*failure) {
        // These concern the content of the schedule, which the user can correct. The slot stays in
        // the pinned draft and the library save is kept.
        case ScheduleSaveErrorKind::overlap:
        case ScheduleSaveErrorKind::tooManyEntries:
        case ScheduleSaveErrorKind::invalidEntry:
        case ScheduleSaveErrorKind::serverInvalidArgument:
            showMessage(scheduleSaveErrorMessage(l10n, *failure), l10n.pick(u"Open schedule", u"Mở lịch"), true);
            co_return;
        // Here editing the slot would not help, so the code below the switch undoes the add and
        // the library save.
        case ScheduleSaveErrorKind::versionConflict:
        case ScheduleSaveErrorKind::permissionDenied:
        case ScheduleSaveErrorKind::unavailable:
            break;
        }
        // Read again because the data may have been replaced during the save; the earlier pointer
        // must not be used here.
        const ScheduleEditorData *now = editor->data();
        // The slot is removed only if it still stands where it was added, so that a list changed
        // in the meantime does not lose another entry.
        if (now && count >= 1 && count - 1 < now->entries.size() && now->entries[count - 1] == entry)
            editor->removeEntryAt(count - 1);
        // Only a save made by this flow is undone; a channel that was in the library before stays
        // there.
        if (*savedNow)
            co_await rollBackLibrarySave();
        showMessage(scheduleSaveErrorMessage(l10n, *failure));
    }
};

// Completes once the editor holds its data, read-only data or its failure.
Task<> untilSettled(std::shared_ptr<ScheduleEditor> editor)
{
    if (!editor->state().isLoading())
        co_return;
    auto settled = std::make_shared<Promise<void>>();
    // Receiver of the connection: when the coroutine ends it is destroyed and the slot with it.
    // The slot can thus hold the editor as a raw pointer, without the editor keeping itself alive
    // through its own signal.
    auto context = std::make_unique<QObject>();
    QObject::connect(editor.get(), &ScheduleEditor::changed, context.get(), [editor = editor.get(), settled] {
        // The signal may come several times, also while still loading; the promise is set just
        // once.
        if (!editor->state().isLoading() && !settled->isDone())
            settled->setValue();
    });
    auto future = settled->future();
    co_await future;
}

} // namespace

std::optional<QString> scheduleDeviceIdOf(const std::optional<QString> &deviceRouteId,
                                          const std::optional<QString> &pairedDeviceId)
{
    // An empty id counts as absent: route "" with paired "d1" gives "d1".
    if (deviceRouteId && !deviceRouteId->isEmpty())
        return deviceRouteId;
    if (pairedDeviceId && !pairedDeviceId->isEmpty())
        return pairedDeviceId;
    return std::nullopt;
}

QString scheduleRouteFor(const std::optional<QString> &deviceRouteBase)
{
    if (deviceRouteBase && !deviceRouteBase->isEmpty())
        return *deviceRouteBase + u"/schedule";
    return QStringLiteral("/schedule");
}

Task<> addChannelToSchedule(QWidget *caller, AddToScheduleServices services, QString deviceId, Playlist playlist,
                            std::optional<int> startMinute, std::optional<int> endMinute)
{
    auto flow = std::make_shared<AddToScheduleFlow>();
    flow->caller = caller;
    flow->window = caller ? caller->window() : nullptr;
    flow->services = std::move(services);
    flow->deviceId = std::move(deviceId);
    flow->playlist = std::move(playlist);
    // A destructor covers every early return below as well as an exception.
    struct Release {
        std::shared_ptr<AddToScheduleFlow> flow;
        ~Release()
        {
            // The subscription ends with the flow unless a message keeps the draft for the user.
            if (!flow->draftPinned)
                flow->editor.reset();
        }
    } release{flow};

    const AppLocalizations l10n = flow->services.l10n;
    flow->editor = flow->services.editors->obtain(flow->deviceId);
    co_await untilSettled(flow->editor);
    const ScheduleEditorData *data = flow->editor->data();
    if (flow->editor->state().hasError() || !data) {
        flow->showMessage(ScheduleTexts::loadFailed(l10n));
        co_return;
    }
    if (data->isReadOnly) {
        flow->showMessage(ScheduleTexts::permissionDenied(l10n));
        co_return;
    }
    // Read before the form opens and before this flow adds its slot; commit uses it to decide
    // whether it may save at once.
    const bool wasDirty = data->dirty();
    // The calling screen may have gone while the editor loaded, and the form needs it as its
    // parent.
    if (!flow->caller)
        co_return;
    ScheduleFormArgs args;
    args.initialChannelId = flow->playlist.id;
    args.initialChannelName = flow->playlist.name;
    args.initialStartMinute = startMinute;
    args.initialEndMinute = endMinute;
    const std::optional<ScheduleEntry> entry =
        co_await showScheduleEntryFormSheet(flow->caller, flow->services.form, std::move(args));
    // Without an entry there is nothing to undo: neither the library nor the draft has been
    // changed yet.
    if (!entry)
        co_return;
    co_await flow->commit(*entry, wasDirty);
}

} // namespace qavi
