#pragma once

// A routed player's output on the event loop: the one stream it opened on its activation's sink,
// and the reports on the activations set on it. Every source set through the route is a new
// activation; the output reports on the latest one by its key to the process's route registry:
// "endpoint_acknowledged" once the stream plays on that sink (at once when it already does),
// "rejected" when the stream could not be opened there (or had already ended), and
// "route_invalidated" when the server ended the stream after it was ready.

#include <QObject>
#include <QString>

#include <memory>

typedef struct _GstElement GstElement;

namespace qavi {

class PulsePlaybackStream;

class PulseRoutedOutput final : public QObject {
    Q_OBJECT
public:
    // Starts opening the stream on `sinkName` at once.
    PulseRoutedOutput(QString sinkName, QString mediaRole, QObject *parent = nullptr);
    ~PulseRoutedOutput() override;

    const QString &sinkName() const { return m_sinkName; }
    // A new output element over the stream (a floating reference).
    GstElement *createElement() const;
    // The activation the stream now plays for.
    void activate(const QString &key);
    // Ends the stream; nothing is reported afterwards.
    void shutdown();

Q_SIGNALS:
    // The stream failed (refused or ended by the server): nothing more plays through it.
    void failed(const QString &message);

private:
    enum class Status { opening, ready, failed };
    void onReady();
    void onFailure(bool afterReady, const QString &message);
    void reportCurrent(const char *kind);

    QString m_sinkName;
    std::shared_ptr<PulsePlaybackStream> m_stream;
    Status m_status = Status::opening;
    QString m_key;
    bool m_reported = false;
};

} // namespace qavi
