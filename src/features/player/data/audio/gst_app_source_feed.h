#pragma once

// Internal to the GStreamer player: included by gst_*.cpp only, never by other headers.

#include "features/player/data/audio/audio_source.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <optional>

namespace qavi {

// Serves one byte-range source to one appsrc element (random access, bytes) on the streaming
// thread. Shared by the player (event loop) and the appsrc's callbacks (streaming thread); every
// field the two share is behind the mutex, and the reader is called outside it.
class AppSourceFeed final : public std::enable_shared_from_this<AppSourceFeed> {
public:
    AppSourceFeed(std::unique_ptr<ByteRangeReader> reader, qint64 length);
    ~AppSourceFeed();
    AppSourceFeed(const AppSourceFeed &) = delete;
    AppSourceFeed &operator=(const AppSourceFeed &) = delete;

    // Configures `appsrc` and connects its callbacks to this feed (from playbin's source-setup,
    // on whichever thread GStreamer runs it).
    void attach(GstElement *appsrc);
    // Event loop: no more reads; a read blocked in the reader is asked to return.
    void close();
    // The first failed read, if any.
    std::optional<ByteRangeReadError> readError() const;

private:
    static void onNeedData(GstAppSrc *appsrc, guint length, gpointer data);
    static gboolean onSeekData(GstAppSrc *appsrc, guint64 offset, gpointer data);
    void serve(GstElement *appsrc, guint length);
    void postReadError(GstElement *appsrc, const ByteRangeReadError &error);

    // Called outside the mutex; only the streaming thread reads, close() may abort concurrently.
    const std::unique_ptr<ByteRangeReader> m_reader;
    const qint64 m_length;

    mutable std::mutex m_mutex;
    qint64 m_offset = 0;
    bool m_closed = false;
    std::optional<ByteRangeReadError> m_error;
};

} // namespace qavi
