#pragma once

#include "core/async/promise.h"
#include "core/async/task.h"
#include "core/network/timed_network_access.h"

#include <QNetworkReply>
#include <QPointer>

#include <optional>

namespace qavi {

// The life of one audio reply, shared by the request, its response and its body: wakes a reader
// when bytes, the head or the end arrive, and cuts the connection when nobody wants it any more.
struct AudioReplyState {
    QPointer<QNetworkReply> reply;
    std::optional<Promise<void>> wake;
    bool headReady = false;
    bool finished = false;
    bool cut_ = false;
    bool redirectRefused = false;

    ~AudioReplyState() { cut(); }

    int statusCode() const
    {
        return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }

    void poke()
    {
        if (wake) {
            auto promise = std::move(*wake);
            wake.reset();
            promise.setValue();
        }
    }

    Task<> waitForChange()
    {
        wake.emplace();
        const auto future = wake->future();
        co_await future;
    }

    // Drops the connection; a waiting reader ends.
    void cut()
    {
        if (cut_)
            return;
        cut_ = true;
        if (QNetworkReply *r = reply.data()) {
            reply.clear();
            QObject::disconnect(r, nullptr, nullptr, nullptr);
            if (!r->isFinished())
                r->abort();
            r->deleteLater();
        }
        finished = true;
        poke();
    }

    static Task<std::optional<QByteArray>> nextPiece(std::shared_ptr<AudioReplyState> self)
    {
        for (;;) {
            if (self->cut_)
                co_return std::nullopt;
            QNetworkReply *r = self->reply.data();
            if (r && r->bytesAvailable() > 0)
                co_return r->readAll();
            if (self->finished || !r) {
                if (r && r->error() != QNetworkReply::NoError && self->statusCode() < 300)
                    throw TimedNetworkAccess::failureOf(*r);
                co_return std::nullopt;
            }
            co_await self->waitForChange();
        }
    }
};

} // namespace qavi
