/*
 * Runs two local health checks: one writes random bytes into the diagnostics cache folder and
 * reads them back, the other asks a decoder adapter to load an asset. The file operations behind
 * the first report trouble by throwing, and the type of the exception tells which stage failed.
 * Each probe sorts what its steps throw into a reason code and a status, so a failed step becomes
 * a result for the caller. Slow steps go through the cancellation token, and trouble while
 * cleaning up can only lower a pass to degraded, leaving an earlier failure or cancellation as it
 * was.
 */
#include "features/health/data/health_local_probes.h"

#include "core/async/shared_task.h"
#include "core/async/with_timeout.h"
#include "core/storage/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qavi {

// ---- File system ----

QString IoDiagnosticsCacheFilesystem::resolveDiagnosticsDirectory(const QString &cacheRoot)
{
    return QDir(cacheRoot).filePath(QStringLiteral("diagnostics"));
}

Task<> IoDiagnosticsCacheFilesystem::createDirectory(QString directory)
{
    if (const auto error = ensurePrivateDirectory(directory))
        throw FileErrorException(*error);
    // The helper reporting no error is not taken as enough; the path must also turn out to be a
    // directory before later steps build on it.
    if (!QFileInfo(directory).isDir())
        throw FileErrorException(FileError{ENOTDIR, QStringLiteral("mkdir"), directory});
    co_return;
}

Task<QStringList> IoDiagnosticsCacheFilesystem::listFiles(QString directory)
{
    QDir folder(directory);
    // QDir lists a missing folder as empty, so without this check a folder that is gone would look
    // like one with nothing to clean.
    if (!folder.exists())
        throw FileErrorException(FileError{ENOENT, QStringLiteral("opendir"), directory});
    // Hidden and System widen the listing to dot files and, on Unix, special files that the Files
    // filter alone leaves out.
    co_return folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
}

Task<std::optional<qint64>> IoDiagnosticsCacheFilesystem::availableBytes(QString)
{
    // The space test is not made here: a full disk shows up as a failed write instead.
    co_return std::nullopt;
}

// Failures are held back until the descriptor is closed, then thrown. A failed open or fsync gives
// the flush exception; a failed write or close gives the write exception, and run() reports the
// two under different reasons.
Task<> IoDiagnosticsCacheFilesystem::writeNonce(QString path, QByteArray bytes)
{
    const QByteArray native = QFile::encodeName(path);
    // O_TRUNC empties a file that already has this name, O_CLOEXEC keeps the descriptor out of
    // programs started through exec, and 0600 limits a newly created file to its owner.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::exception_ptr failure;
    if (fd < 0)
        failure = std::make_exception_ptr(DiagnosticsCacheFlushException());
    else {
        qsizetype written = 0;
        // write may accept fewer bytes than offered. If it takes 20 of 32, the next round offers
        // the remaining 12 from offset 20.
        while (written < bytes.size()) {
            const auto n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
            // Interrupted before a byte was moved, so the same range is tried again.
            if (n < 0 && errno == EINTR)
                continue;
            // Zero counts as failure too; otherwise the loop could spin without progress.
            if (n <= 0) {
                failure = std::make_exception_ptr(DiagnosticsCacheWriteException());
                break;
            }
            written += n;
        }
        // Pushes the data towards the device, so that a storage error can surface here instead of
        // staying hidden behind the page cache.
        if (!failure && ::fsync(fd) != 0)
            failure = std::make_exception_ptr(DiagnosticsCacheFlushException());
        // Closes after a failure as well, so the descriptor does not leak, but the first failure
        // is the one kept.
        if (::close(fd) != 0 && !failure)
            failure = std::make_exception_ptr(DiagnosticsCacheWriteException());
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return;
}

Task<QByteArray> IoDiagnosticsCacheFilesystem::readNonce(QString path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileErrorException(FileError{EIO, QStringLiteral("open"), path});
    co_return file.readAll();
}

Task<> IoDiagnosticsCacheFilesystem::remove(QString path)
{
    const QByteArray native = QFile::encodeName(path);
    // A file that is already gone counts as removed. run() depends on this, because it also
    // removes the test file when the write failed before creating it.
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        throw FileErrorException(FileError{errno, QStringLiteral("unlink"), path});
    co_return;
}

bool constantTimeEquals(const QByteArray &written, const QByteArray &read)
{
    // Differing lengths alone make the result unequal: 32 against 31 gives 63, even if the shared
    // bytes match.
    unsigned difference = unsigned(written.size() ^ read.size());
    const qsizetype shorter = std::min(written.size(), read.size());
    // Differences are gathered without leaving early, so the time depends on the shorter length
    // and not on where the first mismatch lies. 0x41 against 0x43 leaves 0x02, which no later byte
    // can clear.
    for (qsizetype i = 0; i < shorter; ++i)
        difference |= unsigned(quint8(written[i]) ^ quint8(read[i]));
    return difference == 0;
}

// ---- Cache probe ----

namespace {

// Tracking lets a drain wait for the step itself, while the race lets the probe stop waiting for
// it as soon as the token is cancelled.
template<typename T>
Task<T> awaited(Task<T> step, const HealthCancellationToken &token)
{
    return raceHealthCancellation(token.track(std::move(step)), token);
}

} // namespace

// The stages are folder, leftovers, space, write, read and removal. From the space check on, an
// empty result means that no verdict has been reached, and a stage runs only while it is empty.
// The context is held by reference across waits, so the caller must keep it alive until the task
// ends.
Task<HealthProbeResult> CacheDiskHealthProbe::run(const HealthProbeContext &context, HealthCancellationToken token)
{
    const UtcTime startedAt = context.clock->now();
    const auto verdict = [&](HealthReasonCode reason, HealthProbeStatus status) {
        return probeResult(context, kind(), reason, startedAt, status);
    };
    if (token.isCancelled())
        co_return cancelledProbeResult(context, kind(), startedAt);
    const auto filesystem = m_filesystem;

    QString directory;
    bool folderReady = true;
    try {
        directory = filesystem->resolveDiagnosticsDirectory(context.cacheRoot);
        co_await awaited(filesystem->createDirectory(directory), token);
    } catch (...) {
        folderReady = false;
    }
    // The handler above also swallows a cancellation, so the token is asked in order to tell that
    // apart from a folder that cannot be used.
    if (!folderReady)
        co_return token.isCancelled() ? cancelledProbeResult(context, kind(), startedAt)
                                      : verdict(HealthReasonCode::cachePathUnavailable, HealthProbeStatus::fail);

    bool cleanupFailed = false;
    try {
        const auto names = co_await awaited(filesystem->listFiles(directory), token);
        // Only names with the probe's own prefix are touched. The first removal that throws ends
        // the sweep and leaves the rest.
        for (const auto &name : names)
            if (name.startsWith(kFilePrefix))
                co_await awaited(filesystem->remove(QDir(directory).filePath(name)), token);
    } catch (...) {
        // Does not stop the run. A cancellation lands here as well, and the token check ahead of
        // the write picks it up again.
        cleanupFailed = true;
    }

    // Fresh bytes for each run, so content left by an earlier run does not pass as this one's.
    const QByteArray nonce = m_random(32);
    std::optional<HealthProbeResult> result;
    std::optional<QString> testFile;
    try {
        const auto space = co_await awaited(filesystem->availableBytes(directory), token);
        // An unknown amount counts as enough. With a nonce of 32 bytes, 31 free bytes fail and 32
        // go on.
        if (space && *space < nonce.size())
            result = verdict(HealthReasonCode::cacheInsufficientSpace, HealthProbeStatus::fail);
    } catch (const HealthOperationCancelled &) {
        result = cancelledProbeResult(context, kind(), startedAt);
    } catch (...) {
        result = verdict(HealthReasonCode::cachePathUnavailable, HealthProbeStatus::fail);
    }
    // Catches a cancellation that arrived without making the step throw, so no test file is
    // created after it.
    if (!result && token.isCancelled())
        result = cancelledProbeResult(context, kind(), startedAt);
    if (!result) {
        // The number lies between 0 and 2147483647, and the prefix is what lets a later sweep find
        // the file. The path is set before writing, so a failed or cancelled write still reaches
        // the removal below.
        testFile = QDir(directory).filePath(kFilePrefix + QString::number(secureRandomBelow(m_random, 2147483648u)) + u".tmp");
        std::exception_ptr writeFailure;
        try {
            co_await awaited(filesystem->writeNonce(*testFile, nonce), token);
        } catch (...) {
            writeFailure = std::current_exception();
        }
        if (writeFailure) {
            try {
                // Rethrown to sort by type. A file that cannot be opened ends as cacheFlushFailed,
                // a write that stops halfway as cacheWriteFailed.
                std::rethrow_exception(writeFailure);
            } catch (const HealthOperationCancelled &) {
                result = cancelledProbeResult(context, kind(), startedAt);
            } catch (const DiagnosticsCacheFlushException &) {
                result = verdict(HealthReasonCode::cacheFlushFailed, HealthProbeStatus::fail);
            } catch (...) {
                result = verdict(HealthReasonCode::cacheWriteFailed, HealthProbeStatus::fail);
            }
        }
    }
    if (!result) {
        try {
            const auto read = co_await awaited(filesystem->readNonce(*testFile), token);
            result = constantTimeEquals(nonce, read) ? verdict(HealthReasonCode::ok, HealthProbeStatus::pass)
                                                     : verdict(HealthReasonCode::cacheContentMismatch, HealthProbeStatus::fail);
        } catch (const HealthOperationCancelled &) {
            result = cancelledProbeResult(context, kind(), startedAt);
        } catch (...) {
            result = verdict(HealthReasonCode::cacheReadFailed, HealthProbeStatus::fail);
        }
    }
    if (testFile) {
        try {
            // Tracked so that a drain waits for it, but never abandoned.
            co_await token.track(filesystem->remove(*testFile));
        } catch (...) {
            cleanupFailed = true;
        }
    }
    // Each path has set result by now, since the read stage fills it whenever the earlier ones did
    // not; the dereferences here rely on that.
    if (cleanupFailed && result->status == HealthProbeStatus::pass)
        result = result->copyWith(HealthReasonCode::cacheCleanupFailed, HealthProbeStatus::degraded);
    co_return *result;
}

// ---- Decoder probe ----

HealthReasonCode decoderLoadReason(const QString &failureText)
{
    const QString text = failureText.toLower();
    // The word "asset" is required first. "Unable to load asset" gives decoderAssetMissing, while
    // "file not found" stays decoderLoadFailed.
    if (!text.contains(QLatin1String("asset")))
        return HealthReasonCode::decoderLoadFailed;
    if (text.contains(QLatin1String("missing")) || text.contains(QLatin1String("not found"))
        || text.contains(QLatin1String("unable to load")))
        return HealthReasonCode::decoderAssetMissing;
    return HealthReasonCode::decoderLoadFailed;
}

namespace {

// The pointer must hold an exception, as rethrowing a null one is undefined. Types outside
// std::exception offer no text, hence the fixed phrase.
QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

Task<HealthProbeResult> DecoderHealthProbe::run(const HealthProbeContext &context, HealthCancellationToken token)
{
    const UtcTime startedAt = context.clock->now();
    const auto verdict = [&](HealthReasonCode reason, HealthProbeStatus status) {
        return probeResult(context, kind(), reason, startedAt, status);
    };
    // Checked before an adapter exists, so a run during playback creates none. It also comes ahead
    // of the token, so a cancelled run reports decoderBusy while something is playing.
    if (context.playbackActive)
        co_return verdict(HealthReasonCode::decoderBusy, HealthProbeStatus::skipped);
    if (token.isCancelled())
        co_return cancelledProbeResult(context, kind(), startedAt);

    std::shared_ptr<HealthDecoderAdapter> adapter;
    try {
        // Thrown so that a missing factory takes the same path as a failing one: a warning and
        // decoderInitFailed.
        if (!context.decoderAdapterFactory)
            throw std::runtime_error("no decoder smoke adapter factory");
        adapter = std::shared_ptr<HealthDecoderAdapter>(context.decoderAdapterFactory());
    } catch (...) {
        if (context.logger)
            context.logger->warn(QStringLiteral("health.decoder"), QStringLiteral("decoder smoke adapter could not be created"),
                                 describe(std::current_exception()));
        co_return verdict(HealthReasonCode::decoderInitFailed, HealthProbeStatus::fail);
    }
    if (!adapter)
        co_return verdict(HealthReasonCode::decoderInitFailed, HealthProbeStatus::fail);

    // One disposal per run, whoever asks first; later callers wait for the same one.
    auto disposal = std::make_shared<std::optional<SharedTask<>>>();
    // Captured by value because the cancellation handler keeps its own copy. The slot sits behind
    // a shared pointer so that all copies see the same disposal; a plain optional would give each
    // copy its own and dispose twice.
    const auto disposeOnce = [adapter, disposal, token]() -> SharedTask<> {
        // The adapter is passed as a parameter, not captured: the temporary lambda is gone while
        // its coroutine may still be suspended, but parameters live in the coroutine's frame.
        if (!*disposal)
            disposal->emplace(token.track([](std::shared_ptr<HealthDecoderAdapter> a) -> Task<> { co_await a->dispose(); }(adapter)));
        return **disposal;
    };
    // Lets a cancellation begin the disposal without waiting for the load to return.
    auto registration = token.registerCancellationHandler([disposeOnce]() -> Task<> {
        const auto running = disposeOnce();
        co_await running;
    });

    Scheduler &scheduler = context.scheduler ? *context.scheduler : Scheduler::system();
    HealthProbeResult result;
    std::exception_ptr failure;
    try {
        // The wait ends on completion, cancellation or time-out, whichever comes first. The load
        // stays tracked, so a drain can still wait for it after the probe has moved on.
        co_await withTimeout(raceHealthCancellation(token.track(adapter->loadMutedAsset()), token), context.stepTimeout,
                             scheduler);
        result = verdict(HealthReasonCode::ok, HealthProbeStatus::pass);
    } catch (...) {
        // Kept instead of returning, so that the disposal below runs whatever the load came to.
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const HealthOperationCancelled &) {
            result = cancelledProbeResult(context, kind(), startedAt);
        } catch (const TimeoutError &) {
            result = verdict(HealthReasonCode::decoderTimedOut, HealthProbeStatus::fail);
        } catch (...) {
            if (context.logger)
                context.logger->warn(QStringLiteral("health.decoder"), QStringLiteral("decoder smoke load failed"),
                                     describe(failure));
            result = verdict(decoderLoadReason(describe(failure)), HealthProbeStatus::fail);
        }
    }
    bool disposed = true;
    try {
        // Joins the disposal if a cancellation has already started it, and starts it otherwise.
        const auto running = disposeOnce();
        co_await running;
    } catch (...) {
        disposed = false;
    }
    // Shares its reason code with a failed load, so the degraded status is what tells the two
    // apart.
    if (!disposed && result.status == HealthProbeStatus::pass)
        result = result.copyWith(HealthReasonCode::decoderLoadFailed, HealthProbeStatus::degraded);
    // Unregistered only after the disposal has ended, so a cancellation during that wait still
    // finds the handler and joins the same disposal.
    registration.dispose();
    co_return result;
}

} // namespace qavi
