#pragma once

// The output element of a routed player: a GStreamer audio sink that plays into one
// PulsePlaybackStream (one stream on exactly one sink). Its input is the stream's fixed format;
// playbin converts into it. When the stream has failed the element posts an error and plays
// nothing: what it is given is dropped at the pace of real time, so nothing waits on it.

#include <memory>

typedef struct _GstElement GstElement;

namespace qavi {

class PulsePlaybackStream;

// A new element (floating reference) over `stream`.
GstElement *makePulseRoutedSink(std::shared_ptr<PulsePlaybackStream> stream);

} // namespace qavi
