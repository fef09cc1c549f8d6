#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace qavi::test {

// The longest the event loop went without running a 10 ms timer while the meter lived: how long
// anything on the loop (a window, the media controls) would have waited for an answer.
class LoopGapMeter {
public:
    LoopGapMeter()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { m_longest = std::max(m_longest, m_since.restart()); });
        m_since.start();
        m_timer.start();
    }
    qint64 longestMs() const { return std::max(m_longest, m_since.elapsed()); }
    void restart()
    {
        m_longest = 0;
        m_since.restart();
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

} // namespace qavi::test
