/*
 * Checks the generation number on construction, so a fence guarding generation 0 or a negative one
 * never exists.
 */
#include "features/playback_host/runtime/runtime_generation_fence.h"

#include "core/utils/argument_error.h"

namespace qavi {

RuntimeGenerationFence::RuntimeGenerationFence(qint64 runtimeGeneration) : m_runtimeGeneration(runtimeGeneration)
{
    if (runtimeGeneration <= 0)
        throw ArgumentError(QStringLiteral("runtimeGeneration"), QStringLiteral("Must be positive"));
}

} // namespace qavi
