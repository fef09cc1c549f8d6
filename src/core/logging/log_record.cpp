/*
 * Builds the identities that own log records, renders records as text and decides which owner may
 * see a record. A record belongs to an owner if their provenances are equal, or if an owned-host
 * binding covers its host and time. The file sink stores the rendered text and applies the same
 * binding test when it reads records back.
 */
#include "core/logging/log_record.h"

#include "core/time/iso8601.h"
#include "core/utils/argument_error.h"

namespace qavi {

QChar logLevelLabel(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return u'D';
    case LogLevel::info:
        return u'I';
    case LogLevel::warn:
        return u'W';
    case LogLevel::error:
        return u'E';
    }
    // Reached only by a value outside the enumerators.
    return u'?';
}

LogProvenance LogProvenance::host(QString hostId)
{
    return LogProvenance(LogProvenanceKind::host, std::move(hostId), std::nullopt);
}

LogProvenance LogProvenance::device(QString hostId, QString deviceId)
{
    return LogProvenance(LogProvenanceKind::device, std::move(hostId), std::move(deviceId));
}

QString LogProvenance::toString() const
{
    if (isHost())
        return u"LogProvenance.host(" % m_hostId % u')';
    return u"LogProvenance.device(" % m_hostId % u", " % m_deviceId.value_or(QString()) % u')';
}

size_t qHash(const LogProvenance &provenance, size_t seed) noexcept
{
    // A missing device id hashes like an empty one, which equality still tells apart; equal
    // provenances hash equally, as QHash requires.
    return qHashMulti(seed, int(provenance.kind()), provenance.hostId(), provenance.deviceId().value_or(QString()));
}

LogProvenance singleDeviceProcessProvenance()
{
    return LogProvenance::host(QString::fromUtf16(kSingleDeviceHostId));
}

LogProvenance singleDeviceLogProvenance(const std::optional<QString> &deviceId)
{
    const QString id = deviceId && !deviceId->isEmpty() ? *deviceId : QStringLiteral("unpaired");
    return LogProvenance::device(QString::fromUtf16(kSingleDeviceHostId), id);
}

QString LogRecord::toLine() const
{
    QString line = formatIsoUtc(time) % u' ' % logLevelLabel(level) % u' ' % tag % u' ' % message;
    if (error)
        line += u"\n  error: " % *error;
    if (stackTrace) {
        QStringView stack = QStringView(*stackTrace);
        while (!stack.isEmpty() && stack.back().isSpace())
            stack.chop(1);
        // Trailing whitespace goes first from the whole stack, then from each piece, which also
        // removes the '\r' of CRLF text. "a \nb\n\n" becomes the two indented lines "a" and "b".
        for (QStringView piece : stack.tokenize(u'\n')) {
            while (!piece.isEmpty() && piece.back().isSpace())
                piece.chop(1);
            line += u"\n  " % piece;
        }
    }
    return line;
}

OwnedHostBinding::OwnedHostBinding(LogProvenance provenance, UtcTime ownedSince)
    : m_provenance(std::move(provenance)), m_ownedSince(ownedSince)
{
    if (!m_provenance.isHost())
        throw ArgumentError(QStringLiteral("host"), QStringLiteral("An owned Host must carry Host provenance"));
}

bool OwnedHostBinding::ownsHostRecord(const LogProvenance &recordProvenance, UtcTime recordTime) const
{
    // The start is inclusive: with ownership since 10:00, a host record of 10:00 belongs and one
    // of 09:59 does not.
    return recordProvenance == m_provenance && recordTime >= m_ownedSince;
}

bool ownsLogProvenance(const LogProvenance &recordProvenance, UtcTime recordTime, const LogProvenance &owner,
                       const std::optional<OwnedHostBinding> &ownedHost)
{
    // The owner's own records match whatever their time; the binding's start limits only the
    // host's.
    if (recordProvenance == owner)
        return true;
    return ownedHost && ownedHost->ownsHostRecord(recordProvenance, recordTime);
}

} // namespace qavi
