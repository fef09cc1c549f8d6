/*
 * Exposes two D-Bus interfaces whose property reads and method calls are forwarded to one
 * MprisService, apart from a few fixed answers. The adaptors keep no playback state, so each read
 * reflects what the service reports at that moment. All properties are read-only, which means a
 * client can change playback only through the slots. Change signals do not start here: the service
 * builds and sends them itself.
 */
#pragma once

// D-Bus adaptors of the MPRIS 2 root and player interfaces over MprisService.

#include "features/player/data/audio/mpris_service.h"

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>

namespace qavi {

// The capability flags depend on which root actions the service was given; the other properties
// are constants.
class MprisRootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    // Passing the service as parent attaches the adaptor to the exported object and ties its
    // lifetime to it, so the raw pointer stays valid.
    explicit MprisRootAdaptor(MprisService *service) : QDBusAbstractAdaptor(service), m_service(service) {}
    bool canQuit() const { return m_service->canQuit(); }
    bool canRaise() const { return m_service->canRaise(); }
    bool hasTrackList() const { return false; }
    QString identity() const { return QStringLiteral("Qavi BGM"); }
    QString desktopEntry() const { return QStringLiteral("qavi-bgm"); }
    QStringList supportedUriSchemes() const { return {}; }
    QStringList supportedMimeTypes() const { return {}; }

public Q_SLOTS:
    // Both slots return before the action runs, because the service queues it on its event loop.
    void Raise() { m_service->raise(); }
    void Quit() { m_service->quit(); }

private:
    MprisService *m_service;
};

// Slot, signal and property names are what Qt puts on the bus, so renaming one changes the
// interface clients see.
class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ canGoNext)
    Q_PROPERTY(bool CanGoPrevious READ canGoPrevious)
    Q_PROPERTY(bool CanPlay READ canPlay)
    Q_PROPERTY(bool CanPause READ canPause)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit MprisPlayerAdaptor(MprisService *service) : QDBusAbstractAdaptor(service), m_service(service) {}
    QString playbackStatus() const { return m_service->playbackStatus(); }
    // Also backs MinimumRate and MaximumRate, so clients see a range of exactly 1.0 and no room
    // for another speed.
    double rate() const { return 1.0; }
    QVariantMap metadata() const { return m_service->metadata(); }
    // The player's own volume is the venue's setting; the system mixer controls the rest.
    double volume() const { return 1.0; }
    qlonglong position() const { return m_service->positionMicroseconds(); }
    // Backs CanControl, which stays true even when no transport action is currently possible; the
    // finer flags tell that.
    bool yes() const { return true; }
    bool canSeek() const { return m_service->canSeek(); }
    bool canPlay() const { return m_service->canPlay(); }
    bool canPause() const { return m_service->canPause(); }
    bool canGoNext() const { return m_service->canGoNext(); }
    bool canGoPrevious() const { return m_service->canGoPrevious(); }

public Q_SLOTS:
    void Next() { m_service->next(); }
    void Previous() { m_service->previous(); }
    void Pause() { m_service->pause(); }
    void PlayPause() { m_service->playPause(); }
    void Stop() { m_service->stop(); }
    void Play() { m_service->play(); }
    void Seek(qlonglong offset) { m_service->seekBy(offset); }
    // The object path is unwrapped to plain text because the service compares it with the path it
    // derives from the current item's id.
    void SetPosition(const QDBusObjectPath &trackId, qlonglong position) { m_service->setPosition(trackId.path(), position); }
    // Accepts the call and does nothing, in keeping with the empty list of URI schemes on the root
    // interface.
    void OpenUri(const QString &) {}

Q_SIGNALS:
    // Declares the signal as part of the interface; the service sends the message itself once a
    // seek has finished.
    void Seeked(qlonglong position);

private:
    MprisService *m_service;
};

} // namespace qavi
