/*
 * Turns an exception that escaped an event handler into a crash record, or into a line on stderr
 * when no logger is installed. The message and error text are built on the thread that caught the
 * exception. Only the recording moves to the application's thread, through a queued call.
 */
#include "core/logging/guarded_application.h"

#include "core/logging/app_logger.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaEnum>
#include <QThread>

#include <cstdio>

namespace qavi::detail {

namespace {

// Gives for example "QTimer (event Timer)". A type without an enum key, such as a registered
// custom event 1001, prints as its number.
QString placeOf(const QMetaObject *receiverClass, int eventType)
{
    const char *type = QMetaEnum::fromType<QEvent::Type>().valueToKey(eventType);
    return QStringLiteral("%1 (event %2)")
        .arg(receiverClass ? QString::fromLatin1(receiverClass->className()) : QStringLiteral("no receiver"),
             type ? QString::fromLatin1(type) : QString::number(eventType));
}

void record(const QString &message, const QString &error)
{
    if (AppLogger *logger = AppLogger::installed()) {
        logger->error(QStringLiteral("app.crash"), message, error);
        return;
    }
    const QByteArray line = (message + QStringLiteral(": ") + error + u'\n').toLocal8Bit();
    std::fputs(line.constData(), stderr);
}

} // namespace

void reportEventLoopException(const QMetaObject *receiverClass, int eventType, std::exception_ptr error) noexcept
{
    // The function is noexcept, so an exception leaving it, even from building the strings, would
    // call std::terminate.
    try {
        const QString message = QStringLiteral("Unhandled error in an event handler of ") + placeOf(receiverClass, eventType);
        const QString text = describeException(error);
        QCoreApplication *app = QCoreApplication::instance();
        if (!app || QThread::currentThread() == app->thread()) {
            record(message, text);
            return;
        }
        // The logger belongs to the application's thread.
        QMetaObject::invokeMethod(app, [message, text] { record(message, text); }, Qt::QueuedConnection);
    } catch (...) {
        // Reporting must never add an escape of its own.
    }
}

} // namespace qavi::detail
