/*
 * Supplies the shared, player-independent parts of audio playback: readable names for states and
 * error kinds, the text of a player error, and the default refusal of routed sources. An error
 * builds its what() text once, at construction, and keeps the kind, message, offset and cause
 * separately for callers.
 */
#include "features/player/data/audio/audio_player.h"

namespace qavi {

namespace {

// Kind network, message "timeout" and offset 4096 give "AudioPlayerError(network): timeout at byte
// 4096". An offset of 0 is still printed, as presence is tested, not value.
std::string describe(AudioPlayerError::Kind kind, const QString &message, const std::optional<qint64> &byteOffset)
{
    QString text = u"AudioPlayerError(" + AudioPlayerError::kindName(kind) + u"): " + message;
    if (byteOffset)
        text += u" at byte " + QString::number(*byteOffset);
    return text.toStdString();
}

} // namespace

QString audioProcessingStateName(AudioProcessingState state)
{
    switch (state) {
    case AudioProcessingState::idle:
        return QStringLiteral("idle");
    case AudioProcessingState::loading:
        return QStringLiteral("loading");
    case AudioProcessingState::buffering:
        return QStringLiteral("buffering");
    case AudioProcessingState::ready:
        return QStringLiteral("ready");
    case AudioProcessingState::completed:
        return QStringLiteral("completed");
    }
    return QStringLiteral("idle");
}

// The base class is initialized before the members, so describe() reads the message before it is
// moved into m_message.
AudioPlayerError::AudioPlayerError(Kind kind, QString message, std::optional<qint64> byteOffset, std::exception_ptr cause)
    : std::runtime_error(describe(kind, message, byteOffset)), m_kind(kind), m_message(std::move(message)),
      m_byteOffset(byteOffset), m_cause(std::move(cause))
{
}

QString AudioPlayerError::kindName(Kind kind)
{
    switch (kind) {
    case Kind::source:
        return QStringLiteral("source");
    case Kind::network:
        return QStringLiteral("network");
    case Kind::format:
        return QStringLiteral("format");
    case Kind::output:
        return QStringLiteral("output");
    case Kind::other:
        return QStringLiteral("other");
    }
    return QStringLiteral("other");
}

Task<> AudioPlayer::setRoutedSource(AudioSource, AudioActivation activation)
{
    validateAudioActivation(activation);
    throw AudioPlayerError(AudioPlayerError::Kind::output, QStringLiteral("This player cannot be routed to an output"));
    // Never reached, but it makes this function a coroutine, so both errors arrive through the
    // returned task.
    co_return;
}

} // namespace qavi
