#pragma once

// Internal to the GStreamer player: included by gst_*.cpp only, never by other headers.

#include "features/player/data/audio/audio_source.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace qavi {

// Serves one byte-range source to one appsrc element (bytes, with the source's size).
//
// A complete source is offered for random access and read on the streaming thread, which is what
// gives exact durations of variable-rate files.
//
// A progressive source (a download behind it) is offered as a seekable stream and is never waited
// for on a streaming thread: `need-data` serves what is already there or notes the demand and
// returns, and the reader's readable callback (the writer committing a chunk, on the event loop)
// pushes the next piece. A random-access appsrc would be asked for the end of the file right
// after the first piece (tags, seek tables) and could start only when the download completes;
// and a streaming thread blocked on bytes that only the event loop writes would freeze a seek or
// a state change made on the event loop.
//
// `seek-data` only moves the offset; a flush (the start of any seek) and every seek bump a
// generation so that a piece read for the old position is dropped instead of pushed.
//
// Shared by the player (event loop) and the appsrc's callbacks (streaming thread); every field the
// two share is behind the mutex, and the reader is called outside it (one caller at a time).
class AppSourceFeed final : public std::enable_shared_from_this<AppSourceFeed> {
public:
    // `contentType` is what the source says it holds ("audio/mpeg"); empty when unknown.
    AppSourceFeed(std::unique_ptr<ByteRangeReader> reader, qint64 length, QString contentType = {});
    ~AppSourceFeed();
    AppSourceFeed(const AppSourceFeed &) = delete;
    AppSourceFeed &operator=(const AppSourceFeed &) = delete;

    // Configures `appsrc` and connects its callbacks to this feed (from playbin's source-setup,
    // on whichever thread GStreamer runs it). A later element (a fresh preroll) replaces the first.
    void attach(GstElement *appsrc);
    // Event loop: no more reads; a read blocked in the reader is asked to return.
    void close();
    // The first failed read, if any.
    std::optional<ByteRangeReadError> readError() const;
    bool isProgressive() const { return m_progressive; }

    // The stream's caps when the content type is one we know and the first bytes agree with it
    // ("application/x-id3" for an MPEG file that starts with a tag); empty otherwise, and then the
    // player finds the format itself. Given to the source element, they spare the typefinding that
    // reads the start and the end of the stream in turn.
    static QByteArray capsFor(const QString &contentType, QByteArrayView head);

private:
    static void onNeedData(GstAppSrc *appsrc, guint length, gpointer data);
    static gboolean onSeekData(GstAppSrc *appsrc, guint64 offset, gpointer data);
    static GstPadProbeReturn onSourceEvent(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    void serve(GstElement *appsrc, guint length);
    void serveProgressive();
    void postReadError(GstElement *appsrc, const ByteRangeReadError &error);
    // The caps for the source element, worked out once from the first bytes (read now, which
    // also opens the source before the element starts streaming).
    QByteArray knownCaps();
    // Whether the read failed (then it was reported); false when a close() cut it short.
    bool recordReadError(GstElement *appsrc, const ByteRangeReadError &error);

    // Called outside the mutex and by one caller at a time (m_readMutex).
    const std::unique_ptr<ByteRangeReader> m_reader;
    const qint64 m_length;
    const bool m_progressive;
    const QString m_contentType;
    std::optional<QByteArray> m_caps;
    std::mutex m_readMutex;

    mutable std::mutex m_mutex;
    qint64 m_offset = 0;
    bool m_closed = false;
    std::optional<ByteRangeReadError> m_error;
    // Progressive sources only: the element to push to (weak: the element owns this feed), a
    // need-data not yet answered, and the generation a piece must still match to be pushed.
    GWeakRef m_element;
    bool m_demand = false;
    quint64 m_generation = 0;
    bool m_readableHooked = false;
};

} // namespace qavi
