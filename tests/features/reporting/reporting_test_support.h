#pragma once

// Shared by the reporting tests: a consent that the test switches, and an outbox writer whose
// writes the test can hold and release one by one.

#include "core/async/promise.h"
#include "features/reporting/data/log_queue.h"
#include "features/reporting/domain/telemetry_consent_source.h"

#include <QFile>

#include <deque>
#include <memory>
#include <vector>

namespace qavi::test {

class FakeTelemetryConsent final : public TelemetryConsentSource {
public:
    explicit FakeTelemetryConsent(bool granted = false) : m_granted(granted) {}
    bool standingConsentGranted() const override { return m_granted; }
    void set(bool granted)
    {
        m_granted = granted;
        Q_EMIT changed();
    }

private:
    bool m_granted;
};

// Writes through the real atomic writer; while `hold` is set, each write waits for release().
class HeldOutboxWriter {
public:
    OutboxFileWriter writer()
    {
        return [this](QString path, QByteArray bytes) -> Task<> {
            ++started;
            startedBytes.push_back(bytes);
            if (hold) {
                auto gate = std::make_shared<Promise<void>>();
                m_held.push_back(gate);
                const auto wait = gate->future();
                co_await wait;
            }
            co_await m_real(path, bytes);
            ++finished;
        };
    }

    std::size_t heldCount() const { return m_held.size(); }
    // Lets the oldest held write go on.
    void releaseOne()
    {
        auto gate = m_held.front();
        m_held.pop_front();
        gate->setValue();
    }
    void releaseAll()
    {
        hold = false;
        while (!m_held.empty())
            releaseOne();
    }

    bool hold = false;
    int started = 0;
    int finished = 0;
    std::vector<QByteArray> startedBytes;

private:
    OutboxFileWriter m_real = atomicOutboxFileWriter();
    std::deque<std::shared_ptr<Promise<void>>> m_held;
};

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace qavi::test
