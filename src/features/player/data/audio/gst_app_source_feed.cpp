#include "features/player/data/audio/gst_app_source_feed.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>

namespace qavi {

namespace {

// Requests of unknown size (-1) are served in pieces of this size. Any real request is answered in
// full: a shorter answer tells a parser that pulls ranges that the stream ends there.
constexpr guint kDefaultReadSize = 64 * 1024;
constexpr guint kLargestReadSize = 16 * 1024 * 1024;

void destroyFeedHolder(gpointer data)
{
    delete static_cast<std::shared_ptr<AppSourceFeed> *>(data);
}

void releaseBytes(gpointer data)
{
    delete static_cast<QByteArray *>(data);
}

} // namespace

AppSourceFeed::AppSourceFeed(std::unique_ptr<ByteRangeReader> reader, qint64 length)
    : m_reader(std::move(reader)), m_length(length)
{
}

AppSourceFeed::~AppSourceFeed() = default;

void AppSourceFeed::attach(GstElement *appsrc)
{
    g_object_set(appsrc, "stream-type", GST_APP_STREAM_TYPE_RANDOM_ACCESS, "format", GST_FORMAT_BYTES, "size",
                 static_cast<gint64>(m_length), nullptr);
    // The element keeps the feed alive for as long as its streaming thread may call back.
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = &AppSourceFeed::onNeedData;
    callbacks.seek_data = &AppSourceFeed::onSeekData;
    gst_app_src_set_callbacks(GST_APP_SRC(appsrc), &callbacks, new std::shared_ptr<AppSourceFeed>(shared_from_this()),
                              &destroyFeedHolder);
}

void AppSourceFeed::close()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        m_closed = true;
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
    (*static_cast<std::shared_ptr<AppSourceFeed> *>(data))->serve(GST_ELEMENT(appsrc), length);
}

gboolean AppSourceFeed::onSeekData(GstAppSrc *, guint64 offset, gpointer data)
{
    auto &feed = *static_cast<std::shared_ptr<AppSourceFeed> *>(data);
    std::lock_guard lock(feed->m_mutex);
    if (static_cast<qint64>(offset) > feed->m_length)
        return FALSE;
    feed->m_offset = static_cast<qint64>(offset);
    return TRUE;
}

void AppSourceFeed::serve(GstElement *appsrc, guint length)
{
    qint64 offset = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_error)
            return;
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
        {
            std::lock_guard lock(m_mutex);
            // A read cut short by close() is the player's own doing, not a failure of the source.
            if (m_closed || m_error)
                return;
            m_error = *error;
        }
        postReadError(appsrc, *error);
        return;
    }

    auto *bytes = new QByteArray(std::move(std::get<QByteArray>(result)));
    if (bytes->size() > size)
        bytes->truncate(size);
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            delete bytes;
            return;
        }
        m_offset = offset + bytes->size();
    }
    const auto count = static_cast<gsize>(bytes->size());
    GstBuffer *buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes->data(), count, 0, count, bytes,
                                                    &releaseBytes);
    GST_BUFFER_OFFSET(buffer) = static_cast<guint64>(offset);
    GST_BUFFER_OFFSET_END(buffer) = static_cast<guint64>(offset) + count;
    gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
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
