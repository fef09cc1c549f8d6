#pragma once

namespace qavi {

// Marks the errors that mean "the fetch was called off" rather than "the fetch failed": an aborted
// fetch, an aborted container write, a cancelled download-through. Those error types derive from it,
// so this header stays free of anything else for the download and cache layers to include.
class AudioSourceCancellation {
public:
    virtual ~AudioSourceCancellation() = default;
};

} // namespace qavi
