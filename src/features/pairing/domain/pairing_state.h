#pragma once

#include <QString>

#include <optional>

namespace qavi {

enum class PairingStatus { requesting, waiting, claimed, expired, error };

// What StartPairing returned. The session id fetches the device token: it is never logged.
struct PairingSession {
    QString pairingSessionId;
    QString code;
    int expiresInSeconds = 0;

    bool operator==(const PairingSession &) const = default;
};

// The pairing screen's state. Nothing of it is persisted.
struct PairingState {
    PairingStatus status = PairingStatus::requesting;
    std::optional<PairingSession> session;
    std::optional<QString> errorMessage;

    bool operator==(const PairingState &) const = default;

    // Keeps the session unless a new one is given; always replaces the error message.
    PairingState copyWith(PairingStatus newStatus, std::optional<PairingSession> newSession = std::nullopt,
                          std::optional<QString> newErrorMessage = std::nullopt) const
    {
        return PairingState{newStatus, newSession ? std::move(newSession) : session, std::move(newErrorMessage)};
    }
};

// "A B C 1 2 3": each character of the code separated from the next by one space.
inline QString spacedPairingCode(const QString &code)
{
    QString out;
    out.reserve(code.size() * 2);
    for (qsizetype i = 0; i < code.size(); ++i) {
        if (i > 0)
            out += QLatin1Char(' ');
        out += code.at(i);
    }
    return out;
}

} // namespace qavi
