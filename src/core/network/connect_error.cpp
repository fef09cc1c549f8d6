/*
 * Translates Connect error codes to and from their protocol names and builds the text of a
 * ConnectError. One table serves both directions, and one text function feeds both what() and
 * toString(), so they agree.
 */
#include "core/network/connect_error.h"

namespace qavi {

namespace {

struct CodeName {
    ConnectCode code;
    const char16_t *name;
};

// A new code needs a row here; without one its name reads "unknown" and its protocol name is not
// recognised.
constexpr CodeName kCodeNames[] = {
    {ConnectCode::canceled, u"canceled"},
    {ConnectCode::unknown, u"unknown"},
    {ConnectCode::invalidArgument, u"invalid_argument"},
    {ConnectCode::deadlineExceeded, u"deadline_exceeded"},
    {ConnectCode::notFound, u"not_found"},
    {ConnectCode::alreadyExists, u"already_exists"},
    {ConnectCode::permissionDenied, u"permission_denied"},
    {ConnectCode::resourceExhausted, u"resource_exhausted"},
    {ConnectCode::failedPrecondition, u"failed_precondition"},
    {ConnectCode::aborted, u"aborted"},
    {ConnectCode::outOfRange, u"out_of_range"},
    {ConnectCode::unimplemented, u"unimplemented"},
    {ConnectCode::internal, u"internal"},
    {ConnectCode::unavailable, u"unavailable"},
    {ConnectCode::dataLoss, u"data_loss"},
    {ConnectCode::unauthenticated, u"unauthenticated"},
};

QString textForm(ConnectCode code, const QString &message)
{
    // notFound with the message "no track" gives "[not_found] no track"; with an empty message it
    // gives "[not_found]", without a trailing blank.
    QString text = u'[' + connectCodeName(code) + u']';
    if (!message.isEmpty())
        text += u' ' + message;
    return text;
}

} // namespace

QString connectCodeName(ConnectCode code)
{
    for (const auto &entry : kCodeNames) {
        if (entry.code == code)
            return QString::fromUtf16(entry.name);
    }
    return QStringLiteral("unknown");
}

std::optional<ConnectCode> connectCodeFromName(QStringView name)
{
    for (const auto &entry : kCodeNames) {
        // The match is exact and case-sensitive: "Not_Found" finds nothing.
        if (name == QStringView(entry.name))
            return entry.code;
    }
    return std::nullopt;
}

// The base class is initialised first, so the text is built before the message is moved into its
// member.
ConnectError::ConnectError(ConnectCode code, QString message, Metadata metadata)
    : std::runtime_error(textForm(code, message).toStdString()), m_code(code), m_message(std::move(message)),
      m_metadata(std::move(metadata))
{
}

QString ConnectError::toString() const
{
    return textForm(m_code, m_message);
}

} // namespace qavi
