#pragma once

#include <QObject>

class QSocketNotifier;

namespace qavi {

// Turns SIGTERM, SIGINT and SIGHUP (the session logging out, Ctrl+C in a terminal, a service
// manager stopping the program) into a signal on the event loop, so that the program ends through
// its ordered shutdown instead of dying in the middle of a write. One instance per process; while
// it lives, a second termination signal of the same kind is not fatal either, and after it is
// gone the default actions return.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
};

} // namespace qavi
