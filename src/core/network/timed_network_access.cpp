/*
 * Creates network replies that are watched until their connection makes progress, and keeps weak
 * pointers to them so that close() can abort those still running. A watch that runs out marks its
 * reply with a property and aborts it; the static readers use that mark to tell a time-out from a
 * cancellation by the caller. Certificate errors travel on the reply in the same way. After
 * close(), requests get a reply that fails without reaching the network.
 */
#include "core/network/timed_network_access.h"

#include "core/async/scheduler.h"

#include <QTimer>

namespace qavi {

namespace {

constexpr const char *kConnectTimedOutProperty = "qavi.connectTimedOut";
constexpr const char *kSslErrorsProperty = "qavi.sslErrors";

// The answer to a request made after close(): fails on the next turn of the loop, sends nothing.
class ClosedReply final : public QNetworkReply {
public:
    ClosedReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(op);
        setError(OperationCanceledError, QStringLiteral("Network access closed"));
        // Opened so that a caller reading from this reply finds an open device with no data.
        open(QIODevice::ReadOnly);
        // The delay gives the caller time to connect to the signals after it receives the reply.
        // With this as context, deleting the reply first drops the callback.
        QTimer::singleShot(0, this, [this] {
            setFinished(true);
            Q_EMIT errorOccurred(OperationCanceledError);
            Q_EMIT finished();
        });
    }
    // Nothing is running to be stopped: the error is already set and the timer above delivers the
    // end.
    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

} // namespace

// Lives on the reply (a child), so it dies with it; watches the reply until its connection is up.
class TimedNetworkAccess::ConnectWatch final : public QObject {
public:
    ConnectWatch(QNetworkReply *reply, Scheduler &scheduler, Duration timeout)
        : QObject(reply), m_reply(reply), m_scheduler(scheduler), m_timeout(timeout)
    {
        // Armed at creation as well, so a request that never starts connecting is also bounded by
        // the time-out.
        arm();
        // Queued behind other requests, the clock starts again when this one starts connecting.
        connect(reply, &QNetworkReply::socketStartedConnecting, this, &ConnectWatch::arm);
        // The first of these four signals settles the watch for good; a later arm() returns
        // without a timer.
        connect(reply, &QNetworkReply::requestSent, this, &ConnectWatch::settle);
        connect(reply, &QNetworkReply::encrypted, this, &ConnectWatch::settle);
        connect(reply, &QNetworkReply::metaDataChanged, this, &ConnectWatch::settle);
        connect(reply, &QNetworkReply::finished, this, &ConnectWatch::settle);
    }

private:
    void arm()
    {
        if (m_settled)
            return;
        // Asks for the full time-out counted from now: with 15 s, a request that starts connecting
        // at second 10 gets a timer for second 25.
        m_timer = m_scheduler.singleShot(m_timeout, [this] { expire(); });
    }
    void settle()
    {
        m_settled = true;
        m_timer.cancel();
    }
    void expire()
    {
        if (m_settled || m_reply->isFinished())
            return;
        // Both marks come before abort(), which emits finished(): settle() then runs inside that
        // call, and finished() handlers must already see the property to report a time-out.
        m_settled = true;
        m_reply->setProperty(kConnectTimedOutProperty, true);
        m_reply->abort();
    }

    QNetworkReply *m_reply;
    Scheduler &m_scheduler;
    Duration m_timeout;
    bool m_settled = false;
    Scheduler::Timer m_timer;
};

TimedNetworkAccess::TimedNetworkAccess(Scheduler &scheduler, Duration connectTimeout,
                                       std::optional<QSslConfiguration> tls, QObject *parent)
    : QNetworkAccessManager(parent), m_scheduler(scheduler), m_connectTimeout(connectTimeout), m_tls(std::move(tls))
{
}

TimedNetworkAccess::~TimedNetworkAccess()
{
    // Replies are children of the manager; aborting first lets their owners see a cancellation
    // instead of a reply vanishing under them.
    close();
}

void TimedNetworkAccess::close()
{
    if (m_closed)
        return;
    m_closed = true;
    // Aborting runs the handlers of finished(), which may delete other replies or make new
    // requests. The list is therefore taken out first, the weak pointers are checked in the loop,
    // and new requests already meet m_closed.
    auto replies = std::exchange(m_replies, {});
    for (const auto &reply : replies) {
        if (reply && !reply->isFinished())
            reply->abort();
    }
}

bool TimedNetworkAccess::connectTimedOut(const QNetworkReply &reply)
{
    // A reply without the property yields an invalid QVariant, which reads as false.
    return reply.property(kConnectTimedOutProperty).toBool();
}

QNetworkReply::NetworkError TimedNetworkAccess::effectiveNetworkError(const QNetworkReply &reply)
{
    // The abort alone would leave OperationCanceledError, which isRetryableNetworkError() refuses
    // to retry; TimeoutError is retried.
    return connectTimedOut(reply) ? QNetworkReply::TimeoutError : reply.error();
}

QList<QSslError> TimedNetworkAccess::sslErrorsOf(const QNetworkReply &reply)
{
    return reply.property(kSslErrorsProperty).value<QList<QSslError>>();
}

TransportFailureBase TimedNetworkAccess::failureOf(const QNetworkReply &reply)
{
    const auto error = effectiveNetworkError(reply);
    const QString message = connectTimedOut(reply) ? QStringLiteral("Connection not established in time")
                                                   : reply.errorString();
    return TransportFailureBase(error, message, sslErrorsOf(reply));
}

QNetworkReply *TimedNetworkAccess::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    if (m_closed)
        return new ClosedReply(op, request, this);

    QNetworkRequest effective(request);
    // When set, this configuration replaces the one the request came with.
    if (m_tls)
        effective.setSslConfiguration(*m_tls);
    QNetworkReply *reply = QNetworkAccessManager::createRequest(op, effective, outgoingData);
    new ConnectWatch(reply, m_scheduler, m_connectTimeout);
    // Kept for the failure's classification; nothing is ignored, so the handshake still fails.
    connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError> &errors) {
        // The signal can fire more than once for a reply, so new errors are added to those
        // recorded earlier.
        auto seen = sslErrorsOf(*reply);
        seen += errors;
        reply->setProperty(kSslErrorsProperty, QVariant::fromValue(seen));
    });

    // Drops deleted and finished replies on each new request, so the list doesn't grow with the
    // number of requests made.
    std::erase_if(m_replies, [](const QPointer<QNetworkReply> &r) { return !r || r->isFinished(); });
    m_replies.emplace_back(reply);
    return reply;
}

std::unique_ptr<TimedNetworkAccess> createConnectHttpClient(Scheduler &scheduler)
{
    return std::make_unique<TimedNetworkAccess>(scheduler, TimedNetworkAccess::kDefaultConnectTimeout);
}

} // namespace qavi
