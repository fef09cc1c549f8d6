#include "features/player/data/audio/gst_app_source_feed.h"

#include <gst/app/gstappsrc.h>

#include <QScopeGuard>

#include <algorithm>
#include <utility>

namespace qavi {

namespace {

// Requests of unknown size (-1) are served in pieces of this size. Any real request is answered in
// full: a shorter answer tells a parser that pulls ranges that the stream ends there.
constexpr guint kDefaultReadSize = 64 * 1024;
constexpr guint kLargestReadSize = 16 * 1024 * 1024;
// A progressive source pushes one piece per demand; the queue's bound only matters if a demand
// arrives while earlier pieces still sit in it.
constexpr guint64 kProgressiveQueueBytes = 4 * 64 * 1024;

void destroyFeedHolder(gpointer data)
{
    delete static_cast<std::shared_ptr<AppSourceFeed> *>(data);
}

void destroyWeakFeedHolder(gpointer data)
{
    delete static_cast<std::weak_ptr<AppSourceFeed> *>(data);
}

void releaseBytes(gpointer data)
{
    delete static_cast<QByteArray *>(data);
}

GstBuffer *wrapBytes(QByteArray bytes, qint64 offset)
{
    auto *held = new QByteArray(std::move(bytes));
    const auto count = static_cast<gsize>(held->size());
    // Read-only memory: the bytes are wrapped as they are. data() would copy bytes that share a
    // buffer with others (a reader hands out pieces of the chunk it keeps).
    GstBuffer *buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<char *>(held->constData()),
                                                    count, 0, count, held, &releaseBytes);
    GST_BUFFER_OFFSET(buffer) = static_cast<guint64>(offset);
    GST_BUFFER_OFFSET_END(buffer) = static_cast<guint64>(offset) + count;
    return buffer;
}

} // namespace

AppSourceFeed::AppSourceFeed(std::unique_ptr<ByteRangeReader> reader, qint64 length, QString contentType)
    : m_reader(std::move(reader)), m_length(length), m_progressive(m_reader && m_reader->isProgressive()),
      m_contentType(std::move(contentType))
{
    g_weak_ref_init(&m_element, nullptr);
}

AppSourceFeed::~AppSourceFeed()
{
    g_weak_ref_clear(&m_element);
}

QByteArray AppSourceFeed::capsFor(const QString &contentType, QByteArrayView head)
{
    const QString type = contentType.section(u';', 0, 0).trimmed().toLower();
    const auto byte = [head](qsizetype i) { return i < head.size() ? quint8(head[i]) : 0; };
    if (type == u"audio/mpeg" || type == u"audio/mp3" || type == u"audio/mpeg3" || type == u"audio/x-mpeg") {
        if (head.startsWith("ID3"))
            return QByteArrayLiteral("application/x-id3");
        // A frame header: eleven sync bits, MPEG-1 (11) and layer III (01).
        if (byte(0) == 0xFF && (byte(1) & 0xFE) == 0xFA)
            return QByteArrayLiteral("audio/mpeg, mpegversion=(int)1, layer=(int)3");
        return {};
    }
    if ((type == u"audio/flac" || type == u"audio/x-flac") && head.startsWith("fLaC"))
        return QByteArrayLiteral("audio/x-flac");
    if ((type == u"audio/wav" || type == u"audio/x-wav" || type == u"audio/wave" || type == u"audio/vnd.wave")
        && head.startsWith("RIFF") && head.size() >= 12 && head.sliced(8, 4) == QByteArrayView("WAVE"))
        return QByteArrayLiteral("audio/x-wav");
    if ((type == u"audio/ogg" || type == u"application/ogg") && head.startsWith("OggS"))
        return QByteArrayLiteral("application/ogg");
    return {};
}

QByteArray AppSourceFeed::knownCaps()
{
    if (m_caps)
        return *m_caps;
    m_caps.emplace();
    constexpr qint64 kHead = 12;
    if (m_contentType.isEmpty() || !m_reader || m_length < kHead || m_reader->readableFrom(0) < kHead)
        return {};
    std::lock_guard readLock(m_readMutex);
    const ByteRangeReadResult head = m_reader->read(0, kHead);
    // A failed read is met again, and reported, when the element reads.
    if (const auto *bytes = std::get_if<QByteArray>(&head))
        m_caps = capsFor(m_contentType, *bytes);
    return *m_caps;
}

void AppSourceFeed::attach(GstElement *appsrc)
{
    // Known caps spare the typefinding; reading the first bytes for them opens the source (and
    // decrypts its first chunk) before the element's streaming thread asks for it.
    if (const QByteArray caps = knownCaps(); !caps.isEmpty()) {
        if (GstCaps *parsed = gst_caps_from_string(caps.constData())) {
            g_object_set(appsrc, "caps", parsed, nullptr);
            gst_caps_unref(parsed);
        }
    }

    // The element keeps the feed alive for as long as its streaming thread may call back.
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = &AppSourceFeed::onNeedData;
    callbacks.seek_data = &AppSourceFeed::onSeekData;
    if (!m_progressive) {
        g_object_set(appsrc, "stream-type", GST_APP_STREAM_TYPE_RANDOM_ACCESS, "format", GST_FORMAT_BYTES, "size",
                     static_cast<gint64>(m_length), nullptr);
        gst_app_src_set_callbacks(GST_APP_SRC(appsrc), &callbacks,
                                  new std::shared_ptr<AppSourceFeed>(shared_from_this()), &destroyFeedHolder);
        return;
    }

    g_object_set(appsrc, "stream-type", GST_APP_STREAM_TYPE_SEEKABLE, "format", GST_FORMAT_BYTES, "size",
                 static_cast<gint64>(m_length), "max-bytes", kProgressiveQueueBytes, nullptr);
    bool hook = false;
    {
        std::lock_guard lock(m_mutex);
        g_weak_ref_set(&m_element, appsrc);
        m_offset = 0;
        m_demand = false;
        ++m_generation;
        hook = !std::exchange(m_readableHooked, true);
    }
    gst_app_src_set_callbacks(GST_APP_SRC(appsrc), &callbacks, new std::shared_ptr<AppSourceFeed>(shared_from_this()),
                              &destroyFeedHolder);
    if (GstPad *pad = gst_element_get_static_pad(appsrc, "src")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, &AppSourceFeed::onSourceEvent,
                          new std::weak_ptr<AppSourceFeed>(weak_from_this()), &destroyWeakFeedHolder);
        gst_object_unref(pad);
    }
    if (hook) {
        m_reader->setOnReadable([weak = weak_from_this()] {
            if (const auto feed = weak.lock())
                feed->serveProgressive();
        });
    }
}

void AppSourceFeed::close()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        m_closed = true;
        m_demand = false;
        g_weak_ref_set(&m_element, nullptr);
    }
    if (m_reader)
        m_reader->abort();
}

std::optional<ByteRangeReadError> AppSourceFeed::readError() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

void AppSourceFeed::onNeedData(GstAppSrc *appsrc, guint length, gpointer data)
{
    auto &feed = *static_cast<std::shared_ptr<AppSourceFeed> *>(data);
    if (!feed->m_progressive) {
        feed->serve(GST_ELEMENT(appsrc), length);
        return;
    }
    {
        std::lock_guard lock(feed->m_mutex);
        if (feed->m_closed)
            return;
        feed->m_demand = true;
    }
    feed->serveProgressive();
}

gboolean AppSourceFeed::onSeekData(GstAppSrc *, guint64 offset, gpointer data)
{
    auto &feed = *static_cast<std::shared_ptr<AppSourceFeed> *>(data);
    std::lock_guard lock(feed->m_mutex);
    if (static_cast<qint64>(offset) > feed->m_length)
        return FALSE;
    feed->m_offset = static_cast<qint64>(offset);
    // A piece read for the old position must not follow the seek.
    ++feed->m_generation;
    return TRUE;
}

GstPadProbeReturn AppSourceFeed::onSourceEvent(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START) {
        if (const auto feed = static_cast<std::weak_ptr<AppSourceFeed> *>(data)->lock()) {
            // A seek begins: nothing is pushed until the element asks again (after the seek set
            // the new offset), so no piece of the old position can land behind the flush.
            std::lock_guard lock(feed->m_mutex);
            feed->m_demand = false;
            ++feed->m_generation;
        }
    }
    return GST_PAD_PROBE_OK;
}

void AppSourceFeed::serveProgressive()
{
    // One caller at a time (the streaming thread's need-data or the writer's readable callback);
    // neither waits for bytes while holding it.
    std::lock_guard readLock(m_readMutex);
    qint64 offset = 0;
    quint64 generation = 0;
    GstElement *element = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_error || !m_demand)
            return;
        element = static_cast<GstElement *>(g_weak_ref_get(&m_element));
        offset = m_offset;
        generation = m_generation;
    }
    if (!element)
        return;
    const auto release = qScopeGuard([element] { gst_object_unref(element); });

    if (offset >= m_length) {
        std::lock_guard lock(m_mutex);
        if (!m_closed && m_demand && generation == m_generation) {
            m_demand = false;
            gst_app_src_end_of_stream(GST_APP_SRC(element));
        }
        return;
    }
    const qint64 readable = m_reader->readableFrom(offset);
    if (readable <= 0)
        return; // the readable callback comes back when the writer commits more
    const qint64 size = std::min<qint64>({kDefaultReadSize, readable, m_length - offset});

    ByteRangeReadResult result = m_reader->read(offset, size);
    if (auto *bytes = std::get_if<QByteArray>(&result); bytes && bytes->isEmpty())
        result = ByteRangeReadError{offset, QStringLiteral("the source returned no bytes"), nullptr};
    if (auto *error = std::get_if<ByteRangeReadError>(&result)) {
        if (recordReadError(element, *error))
            postReadError(element, *error);
        return;
    }
    QByteArray bytes = std::move(std::get<QByteArray>(result));
    if (bytes.size() > size)
        bytes.truncate(size);

    std::lock_guard lock(m_mutex);
    // A seek or flush since the read, or a need-data already answered: the piece is dropped.
    if (m_closed || !m_demand || generation != m_generation)
        return;
    m_offset = offset + bytes.size();
    m_demand = false;
    // Pushed under the lock so that a flush cannot slip in between the check and the push;
    // pushing never waits (the element does not block) and calls none of our callbacks.
    gst_app_src_push_buffer(GST_APP_SRC(element), wrapBytes(std::move(bytes), offset));
}

void AppSourceFeed::serve(GstElement *appsrc, guint length)
{
    // Every request is answered, with bytes or with the end of the stream. The element waits for
    // an answer while the puller holds its pad; a state change made on the event loop stops the
    // elements behind it first, and one of those may wait for that pad. A request left
    // unanswered after a failed read (or a close) would hold that state change for good. The
    // failure itself reaches the player as the error posted before the end, which the player
    // takes first.
    //
    // One request at a time: while a pipeline changes how it pulls (a new source loading beside
    // the last one's stopping threads), two streaming threads can ask at once, and the reader and
    // the offset are not for two threads. Pushing never waits, so nothing waits while holding it.
    std::lock_guard readLock(m_readMutex);
    qint64 offset = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_error) {
            gst_app_src_end_of_stream(GST_APP_SRC(appsrc));
            return;
        }
        offset = m_offset;
    }
    if (offset >= m_length) {
        gst_app_src_end_of_stream(GST_APP_SRC(appsrc));
        return;
    }
    const guint wanted = (length == 0 || length > kLargestReadSize) ? kDefaultReadSize : length;
    const qint64 size = std::min<qint64>(wanted, m_length - offset);

    ByteRangeReadResult result = m_reader->read(offset, size);
    if (auto *bytes = std::get_if<QByteArray>(&result); bytes && bytes->isEmpty())
        result = ByteRangeReadError{offset, QStringLiteral("the source returned no bytes"), nullptr};

    if (auto *error = std::get_if<ByteRangeReadError>(&result)) {
        if (recordReadError(appsrc, *error))
            postReadError(appsrc, *error);
        gst_app_src_end_of_stream(GST_APP_SRC(appsrc));
        return;
    }

    QByteArray bytes = std::move(std::get<QByteArray>(result));
    if (bytes.size() > size)
        bytes.truncate(size);
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            gst_app_src_end_of_stream(GST_APP_SRC(appsrc));
            return;
        }
        m_offset = offset + bytes.size();
    }
    gst_app_src_push_buffer(GST_APP_SRC(appsrc), wrapBytes(std::move(bytes), offset));
}

bool AppSourceFeed::recordReadError(GstElement *, const ByteRangeReadError &error)
{
    std::lock_guard lock(m_mutex);
    // A read cut short by close() is the player's own doing, not a failure of the source.
    if (m_closed || m_error)
        return false;
    m_error = error;
    return true;
}

void AppSourceFeed::postReadError(GstElement *appsrc, const ByteRangeReadError &error)
{
    const QByteArray message = error.message.toUtf8();
    GError *gerror = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, message.constData());
    gchar *debug = g_strdup_printf("read failed at byte %" G_GINT64_FORMAT, static_cast<gint64>(error.offset));
    gst_element_post_message(appsrc, gst_message_new_error(GST_OBJECT(appsrc), gerror, debug));
    g_error_free(gerror);
    g_free(debug);
}

} // namespace qavi
