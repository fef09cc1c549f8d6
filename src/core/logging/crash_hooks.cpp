/*
 * Routes critical Qt messages and uncaught exceptions into the logger, then passes control to the
 * handlers that were installed before. The two callbacks are plain functions without a user
 * pointer, so they reach the logger and the replaced handlers through one heap-allocated state
 * behind an atomic pointer. Construction publishes that state before installing the callbacks, and
 * destruction restores the old handlers before freeing it.
 */
#include "core/logging/crash_hooks.h"

#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <execinfo.h>

namespace qavi {

namespace {

struct HookState {
    AppLogger *logger = nullptr;
    QtMessageHandler previousMessageHandler = nullptr;
    std::terminate_handler previousTerminate = nullptr;
    std::uint64_t generation = 0;
};

std::atomic<HookState *> g_state{nullptr};
// Incremented before use, so the first installation gets 1; an attempt that fails uses up a number
// too.
std::atomic<std::uint64_t> g_generation{0};
// Set while a hook records, so that a message raised by the recording itself is not recorded again.
thread_local bool t_recording = false;

bool onMainThread()
{
    // Before the application object exists there is no thread to compare with, so the caller's
    // thread counts as the main one.
    const auto *app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void record(AppLogger &logger, const QString &message, const std::optional<QString> &error,
            const std::optional<QString> &stack)
{
    t_recording = true;
    try {
        logger.error(QStringLiteral("app.crash"), message, error, stack);
    } catch (...) {
        // A crash report must never add a crash of its own.
    }
    t_recording = false;
}

std::optional<QString> contextText(const QMessageLogContext &context)
{
    // Qt leaves the file null when message contexts are compiled out. Otherwise the text reads
    // like "a.cpp:12 (void f())".
    if (!context.file)
        return std::nullopt;
    return QString::fromUtf8(context.file) + u':' + QString::number(context.line) + u" (" +
           QString::fromUtf8(context.function ? context.function : "") + u')';
}

void messageHook(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    HookState *state = g_state.load();
    if (state && (type == QtCriticalMsg || type == QtFatalMsg) && !t_recording) {
        // A fatal message from another thread is not recorded: Qt aborts once the handler returns,
        // so a queued record could not be relied on to run.
        if (onMainThread()) {
            record(*state->logger, message, std::nullopt, contextText(context));
        } else if (type == QtCriticalMsg) {
            // The logger belongs to the main thread; the record follows there.
            const auto generation = state->generation;
            // Turned into text now, because the context's pointers belong to the message call and
            // the lambda runs later.
            const auto stack = contextText(context);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [generation, message, stack] {
                    // The hooks may have been removed or reinstalled while this call was queued; a
                    // different generation drops the record instead of sending it to another
                    // logger.
                    HookState *current = g_state.load();
                    if (current && current->generation == generation)
                        record(*current->logger, message, std::nullopt, stack);
                },
                Qt::QueuedConnection);
        }
    }
    if (state && state->previousMessageHandler) {
        state->previousMessageHandler(type, context, message);
    } else {
        const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
        std::fprintf(stderr, "%s\n", line.constData());
    }
}

QString backtraceText()
{
    void *frames[64];
    const int count = ::backtrace(frames, 64);
    // The symbols come as one malloc'd block, so a single free releases them; null means that the
    // allocation failed and gives an empty trace.
    char **symbols = ::backtrace_symbols(frames, count);
    if (!symbols)
        return {};
    QString text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += u'\n';
        text += QString::fromLocal8Bit(symbols[i]);
    }
    std::free(symbols);
    return text;
}

[[noreturn]] void terminateHook()
{
    HookState *state = g_state.load();
    if (state && !t_recording)
        record(*state->logger, QString::fromLatin1(CrashHooks::kUncaughtMessage),
               describeException(std::current_exception()), backtraceText());
    if (state && state->previousTerminate)
        state->previousTerminate();
    // A terminate handler must not return, so this ends the process when there is no previous
    // handler or it came back.
    std::abort();
}

} // namespace

CrashHooks::CrashHooks(AppLogger &logger)
{
    auto *state = new HookState{&logger, nullptr, nullptr, ++g_generation};
    HookState *expected = nullptr;
    // Only a swap from null succeeds. A second instance frees its own state and throws before it
    // has touched either handler.
    if (!g_state.compare_exchange_strong(expected, state)) {
        delete state;
        throw StateError(QStringLiteral("Crash hooks are already installed"));
    }
    state->previousMessageHandler = qInstallMessageHandler(messageHook);
    state->previousTerminate = std::set_terminate(terminateHook);
}

CrashHooks::~CrashHooks()
{
    HookState *state = g_state.load();
    qInstallMessageHandler(state->previousMessageHandler);
    std::set_terminate(state->previousTerminate);
    g_state.store(nullptr);
    delete state;
}

} // namespace qavi
