#pragma once

#include "features/schedule/data/schedule_editor.h"

#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qavi {

// The schedule editors of the screens, one per device id, kept while someone holds them: the
// schedule screen while it shows, the add-to-schedule flow while it runs or keeps its draft for
// the user. Asking for a device whose editor lives gives that editor (and its draft); once the
// last holder lets go the editor is released, and the next ask loads afresh.
class ScheduleEditorFamily {
public:
    using Factory = std::function<std::unique_ptr<ScheduleEditor>(const QString &deviceId)>;

    explicit ScheduleEditorFamily(Factory factory) : m_factory(std::move(factory)) {}
    ScheduleEditorFamily(const ScheduleEditorFamily &) = delete;
    ScheduleEditorFamily &operator=(const ScheduleEditorFamily &) = delete;

    // The live editor of `deviceId`, or a new one whose first load has started.
    std::shared_ptr<ScheduleEditor> obtain(const QString &deviceId);
    // The live editor of `deviceId`, or null.
    std::shared_ptr<ScheduleEditor> find(const QString &deviceId) const;

private:
    Factory m_factory;
    mutable std::vector<std::pair<QString, std::weak_ptr<ScheduleEditor>>> m_editors;
};

} // namespace qavi
