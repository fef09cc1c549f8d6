#pragma once

// Failures of fetching audio from the delivery network. Each renders as its fixed text (what());
// callers tell them apart by type.

#include "core/async/clock.h"
#include "core/async/errors.h"
#include "core/network/audio_tls_classification.h"
#include "features/player/data/audio/audio_source_cancellation.h"

#include <QByteArray>
#include <QString>

#include <exception>

namespace qavi {

class AudioFetchError : public std::exception {
public:
    const char *what() const noexcept override { return m_text.constData(); }
    QString text() const { return QString::fromUtf8(m_text); }

protected:
    explicit AudioFetchError(const QString &text) : m_text(text.toUtf8()) {}

private:
    QByteArray m_text;
};

// The abort signal came before the guarded step finished.
class AudioFetchAborted : public AudioFetchError, public AudioSourceCancellation {
public:
    AudioFetchAborted() : AudioFetchError(QStringLiteral("AudioFetchAborted")) {}
};

// An address that is not "https", has no host or carries user information.
class InvalidAudioUriException : public AudioFetchError {
public:
    InvalidAudioUriException() : AudioFetchError(QStringLiteral("InvalidAudioUriException")) {}
};

class MissingStreamUrlException : public AudioFetchError {
public:
    explicit MissingStreamUrlException(const QString &trackId)
        : AudioFetchError(u"MissingStreamUrlException: " + trackId), m_trackId(trackId)
    {
    }
    const QString &trackId() const { return m_trackId; }

private:
    QString m_trackId;
};

// "invalid request", "short body" or "long body".
class InvalidAudioRangeException : public AudioFetchError {
public:
    explicit InvalidAudioRangeException(const QString &reason)
        : AudioFetchError(u"InvalidAudioRangeException: " + reason), m_reason(reason)
    {
    }
    const QString &reason() const { return m_reason; }

private:
    QString m_reason;
};

class AudioHttpFailure : public AudioFetchError {
public:
    explicit AudioHttpFailure(int status) : AudioFetchError(u"AudioHttpFailure: " + QString::number(status)), m_status(status)
    {
    }
    int status() const { return m_status; }

private:
    int m_status;
};

class AudioTlsFailure : public AudioFetchError {
public:
    explicit AudioTlsFailure(AudioTlsFailureCategory category)
        : AudioFetchError(QStringLiteral("AudioTlsFailure")), m_category(category)
    {
    }
    AudioTlsFailureCategory category() const { return m_category; }

private:
    AudioTlsFailureCategory m_category;
};

// No body bytes arrived for the idle deadline.
class AudioBodyStalled : public TimeoutError {
public:
    explicit AudioBodyStalled(Duration deadline) : m_deadline(deadline) {}
    const char *what() const noexcept override { return "the audio body stalled"; }
    Duration deadline() const { return m_deadline; }

private:
    Duration m_deadline;
};

} // namespace qavi
