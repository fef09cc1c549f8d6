#include "app/scope/device_reporting_runner.h"

#include "core/async/spawn.h"
#include "features/reporting/data/device_reporting.h"

namespace qavi {

namespace {

const QString kTag = QStringLiteral("reporting");

} // namespace

DeviceReportingRunner::DeviceReportingRunner(Inputs inputs, QObject *parent)
    : QObject(parent), m_inputs(std::move(inputs))
{
}

DeviceReportingRunner::~DeviceReportingRunner()
{
    // Without shutdown() (the process is ending): the instance is disposed, its files already
    // hold every entry.
    m_current.reset();
}

void DeviceReportingRunner::start(Identity identity)
{
    if (m_closed)
        return;
    spawn(m_chain.run([self = QPointer<DeviceReportingRunner>(this), identity = std::move(identity)] {
              return startOf(self, identity);
          }),
          kTag);
}

Task<> DeviceReportingRunner::startOf(QPointer<DeviceReportingRunner> self, Identity identity)
{
    if (!self || self->m_closed)
        co_return;
    if (self->m_current && self->m_identity == identity)
        co_return;
    if (self->m_current) {
        self->m_current.reset();
        Q_EMIT self->currentChanged();
        if (!self)
            co_return;
    }
    self->m_identity = identity;
    const Inputs &inputs = self->m_inputs;
    DeviceReporting::Options options;
    options.transport = &inputs.transport;
    options.folder = inputs.folder;
    options.logger = inputs.processLogger.scoped(identity.provenance);
    options.ownedHost = identity.ownedHost;
    options.consent = &inputs.consent;
    options.processLogger = &inputs.processLogger;
    options.clock = &inputs.clock;
    options.scheduler = &inputs.scheduler;
    const ScopedAppLogger logger = *options.logger;
    std::unique_ptr<DeviceReporting> started;
    try {
        auto starting = DeviceReporting::start(std::move(options));
        started = co_await std::move(starting);
    } catch (...) {
        // Reporting stays off for this identity; playback goes on without it.
        logger.warn(kTag, QStringLiteral("reporting could not start"), describeException(std::current_exception()));
        co_return;
    }
    if (!self || self->m_closed)
        co_return;   // `started` goes here, disposed
    self->m_current = std::move(started);
    Q_EMIT self->currentChanged();
}

Task<> DeviceReportingRunner::shutdown()
{
    m_closed = true;
    // Named before the co_await: GCC 12 may destroy a capturing lambda made inside it twice.
    auto closing = [self = QPointer<DeviceReportingRunner>(this)] { return closingOf(self); };
    auto closed = m_chain.run(std::move(closing));
    co_await std::move(closed);
}

Task<> DeviceReportingRunner::closingOf(QPointer<DeviceReportingRunner> self)
{
    if (!self || !self->m_current)
        co_return;
    // Held here until its shutdown ends, whatever becomes of the runner meanwhile.
    std::unique_ptr<DeviceReporting> stopping = std::move(self->m_current);
    Q_EMIT self->currentChanged();
    auto stopped = stopping->shutdown();
    co_await std::move(stopped);
}

} // namespace qavi
