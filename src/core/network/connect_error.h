#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>
#include <stdexcept>

namespace qavi {

// The Connect protocol's error codes, in the protocol's numbering.
enum class ConnectCode {
    canceled = 1,
    unknown = 2,
    invalidArgument = 3,
    deadlineExceeded = 4,
    notFound = 5,
    alreadyExists = 6,
    permissionDenied = 7,
    resourceExhausted = 8,
    failedPrecondition = 9,
    aborted = 10,
    outOfRange = 11,
    unimplemented = 12,
    internal = 13,
    unavailable = 14,
    dataLoss = 15,
    unauthenticated = 16,
};

// The protocol name of a code: "unauthenticated", "permission_denied", …
QString connectCodeName(ConnectCode code);
// The code of a protocol name; none for a name the protocol does not know.
std::optional<ConnectCode> connectCodeFromName(QStringView name);

// A failed call as the service reported it: code, message and response metadata. Its text form
// is "[<code name>]" followed by a blank and the message when there is one.
class ConnectError : public std::runtime_error {
public:
    using Metadata = QList<QPair<QByteArray, QByteArray>>;

    ConnectError(ConnectCode code, QString message, Metadata metadata = {});

    ConnectCode code() const { return m_code; }
    const QString &message() const { return m_message; }
    const Metadata &metadata() const { return m_metadata; }
    QString toString() const;

private:
    ConnectCode m_code;
    QString m_message;
    Metadata m_metadata;
};

} // namespace qavi
