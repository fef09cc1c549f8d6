#include "features/schedule/data/schedule_editor_family.h"

#include "core/async/spawn.h"

namespace qavi {

std::shared_ptr<ScheduleEditor> ScheduleEditorFamily::find(const QString &deviceId) const
{
    std::erase_if(m_editors, [](const auto &entry) { return entry.second.expired(); });
    for (const auto &[id, weak] : m_editors) {
        if (id == deviceId) {
            if (auto editor = weak.lock())
                return editor;
        }
    }
    return nullptr;
}

std::shared_ptr<ScheduleEditor> ScheduleEditorFamily::obtain(const QString &deviceId)
{
    if (auto live = find(deviceId))
        return live;
    // Released on the next turn of the event loop: the last holder may let go from inside one of
    // the editor's own signals or awaited operations.
    std::shared_ptr<ScheduleEditor> editor(m_factory(deviceId).release(),
                                           [](ScheduleEditor *released) { released->deleteLater(); });
    m_editors.emplace_back(deviceId, editor);
    spawn(editor->build(), QStringLiteral("schedule.editor"));
    return editor;
}

} // namespace qavi
