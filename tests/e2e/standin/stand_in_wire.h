#pragma once

// What the stand-in's parts share: the wire's small conversions and the shape of a command's reply.

#include <google/protobuf/timestamp.pb.h>

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QString>

#include <string>

namespace qavi::standin {

inline QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

inline QString randomHex(int bytes)
{
    return QString::fromLatin1(randomBytes(bytes).toHex());
}

inline std::string utf8(const QString &text)
{
    return text.toStdString();
}

inline QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

inline void setTime(google::protobuf::Timestamp *stamp, const QDateTime &at)
{
    const qint64 ms = at.toMSecsSinceEpoch();
    stamp->set_seconds(ms / 1000);
    stamp->set_nanos(int(ms % 1000) * 1'000'000);
}

inline QJsonObject ok(const QString &command)
{
    return {{QStringLiteral("reply"), command}, {QStringLiteral("ok"), true}};
}

inline QJsonObject failed(const QString &command, const QString &error)
{
    return {{QStringLiteral("reply"), command}, {QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

inline QString nowIso()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The code as a driver may type it: case and separators do not matter.
inline QString normalizedCode(QString code)
{
    code.remove(QLatin1Char('-'));
    code.remove(QLatin1Char(' '));
    return code.toUpper();
}

} // namespace qavi::standin
