#pragma once

#include "features/player/data/audio/device_media_session.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace qavi {

class QaviAudioHandler;

// What the MPRIS root interface can do with the program: show its window (Raise) and end it
// through its ordered shutdown (Quit). A missing action is advertised as CanRaise/CanQuit false.
struct MprisRootActions {
    std::function<void()> raise;
    std::function<void()> quit;
};

// The Linux face of the media session: an MPRIS 2 service on the session bus that mirrors the
// handler's published media item and playback state and hands the system's commands to it.
class MprisService : public QObject {
    Q_OBJECT
public:
    static constexpr auto defaultBusNameSuffix = "qavi_bgm";

    // Does not register yet; the handler must outlive the service.
    explicit MprisService(QaviAudioHandler *handler, MprisRootActions rootActions = {}, QObject *parent = nullptr);
    ~MprisService() override;

    // Registers "org.mpris.MediaPlayer2.<suffix>" at "/org/mpris/MediaPlayer2" on the session bus.
    // False (and nothing registered) when there is no session bus or the name is taken.
    bool registerOnSessionBus(const QString &busNameSuffix = QString::fromLatin1(defaultBusNameSuffix));
    void unregister();
    QString busName() const { return m_busName; }

    // What the adaptors read and call.
    bool canRaise() const { return bool(m_rootActions.raise); }
    bool canQuit() const { return bool(m_rootActions.quit); }
    // Both act after the D-Bus answer has gone out (queued), so the caller never waits on them.
    void raise();
    void quit();
    QString playbackStatus() const;
    QVariantMap metadata() const;
    qlonglong positionMicroseconds() const;
    bool canSeek() const;
    // True while the selected device's player can act on play or pause.
    bool canPlay() const;
    bool canPause() const;
    bool canGoNext() const;
    bool canGoPrevious() const;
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
    bool transportControllable() const;

    QaviAudioHandler *m_handler;
    MprisRootActions m_rootActions;
    QString m_busName;
    bool m_registered = false;
    QElapsedTimer m_sinceUpdate;
    QString m_lastStatus;
    bool m_lastCanSeek = false;
    MediaActionAvailability m_lastActions;
};

} // namespace qavi
