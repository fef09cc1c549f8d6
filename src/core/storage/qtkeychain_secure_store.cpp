#include "core/storage/qtkeychain_secure_store.h"

#include "core/async/promise.h"

#include <qt6keychain/keychain.h>

#include <memory>

namespace qavi {

namespace {

// Jobs are deleted on the next turn of the loop: the finished() emission that resumed us may
// still be on the stack.
struct LaterDeleter {
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};
template<typename J>
using JobPtr = std::unique_ptr<J, LaterDeleter>;

template<typename J>
JobPtr<J> makeJob(const QString &service, const QString &key)
{
    JobPtr<J> job(new J(service));
    job->setAutoDelete(false);
    // Never a plain-text file: without a keyring the operation fails and the caller hears of it.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

// Starts `job` and completes once it has finished (the connection is made before the start, so a
// job that finishes at once is not missed).
Task<> run(QKeychain::Job &job)
{
    // Held by the connection too: resuming us may end this frame while the slot still runs.
    auto done = std::make_shared<Promise<void>>();
    const auto finished = done->future();
    QObject::connect(&job, &QKeychain::Job::finished, &job, [done](QKeychain::Job *) { done->setValue(); });
    job.start();
    co_await finished;
}

SecureStoreError failure(const char *operation, const QString &key, const QKeychain::Job &job)
{
    return SecureStoreError(QStringLiteral("Keychain %1 of \"%2\" failed (%3): %4")
                                .arg(QLatin1String(operation), key, QString::number(int(job.error())),
                                     job.errorString()));
}

} // namespace

QtKeychainSecureStore::QtKeychainSecureStore(QString service) : m_service(std::move(service)) {}

Task<std::optional<QString>> QtKeychainSecureStore::read(QString key)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    co_await run(*job);
    switch (job->error()) {
    case QKeychain::NoError:
        co_return job->textData();
    case QKeychain::EntryNotFound:
        co_return std::nullopt;
    default:
        throw failure("read", key, *job);
    }
}

Task<> QtKeychainSecureStore::write(QString key, QString value)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    co_await run(*job);
    if (job->error() != QKeychain::NoError)
        throw failure("write", key, *job);
}

Task<> QtKeychainSecureStore::remove(QString key)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    co_await run(*job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw failure("delete", key, *job);
}

} // namespace qavi
