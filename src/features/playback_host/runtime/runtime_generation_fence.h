#pragma once

#include <QtGlobal>

namespace qavi {

// Guards one runtime generation of a device: open from creation until the runtime's first shutdown
// step closes it for good. A start that finds it closed (or guarding another generation) knows a
// shutdown overtook it and must not report itself ready.
class RuntimeGenerationFence {
public:
    // ArgumentError("runtimeGeneration", "Must be positive") for 0 or less.
    explicit RuntimeGenerationFence(qint64 runtimeGeneration);

    qint64 runtimeGeneration() const { return m_runtimeGeneration; }
    bool isOpen() const { return m_open; }
    // Never reopened.
    void invalidate() { m_open = false; }

private:
    qint64 m_runtimeGeneration;
    bool m_open = true;
};

} // namespace qavi
