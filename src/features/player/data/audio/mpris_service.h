#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace qavi {

class QaviAudioHandler;

// The Linux face of the media session: an MPRIS 2 service on the session bus that mirrors the
// handler's published media item and playback state and hands the system's commands to it.
class MprisService : public QObject {
    Q_OBJECT
public:
    static constexpr auto defaultBusNameSuffix = "qavi_bgm";

    // Does not register yet; the handler must outlive the service.
    explicit MprisService(QaviAudioHandler *handler, QObject *parent = nullptr);
    ~MprisService() override;

    // Registers "org.mpris.MediaPlayer2.<suffix>" at "/org/mpris/MediaPlayer2" on the session bus.
    // False (and nothing registered) when there is no session bus or the name is taken.
    bool registerOnSessionBus(const QString &busNameSuffix = QString::fromLatin1(defaultBusNameSuffix));
    void unregister();
    QString busName() const { return m_busName; }

    // What the adaptors read and call.
    QString playbackStatus() const;
    QVariantMap metadata() const;
    qlonglong positionMicroseconds() const;
    bool canSeek() const;
    void play();
    void pause();
    void playPause();
    void stop();
    void next();
    void previous();
    void seekBy(qlonglong offsetMicroseconds);
    void setPosition(const QString &trackObjectPath, qlonglong positionMicroseconds);

    // The object path that names a track id on the bus.
    static QString trackObjectPath(const QString &trackId);

private:
    void onPlaybackStateChanged();
    void onMediaItemChanged();
    void announce(const QVariantMap &changed);
    void seekTo(qlonglong positionMicroseconds);

    QaviAudioHandler *m_handler;
    QString m_busName;
    bool m_registered = false;
    QElapsedTimer m_sinceUpdate;
    QString m_lastStatus;
    bool m_lastCanSeek = false;
};

} // namespace qavi
