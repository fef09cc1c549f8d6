#include "core/storage/preferences_store.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace qavi {

PreferencesWriteError::PreferencesWriteError(const QString &key)
    : std::runtime_error(QString(u"Could not save the preference " + key).toStdString())
{
}

PreferencesStore::PreferencesStore(const QString &filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

PreferencesStore::~PreferencesStore() = default;

QString PreferencesStore::filePath() const
{
    return m_settings->fileName();
}

QString PreferencesStore::escapeKey(const QString &key)
{
    QString out;
    out.reserve(key.size());
    for (const QChar c : key) {
        if (c == u'%')
            out += u"%25";
        else if (c == u'/')
            out += u"%2F";
        else if (c == u'\\')
            out += u"%5C";
        else
            out += c;
    }
    return out;
}

QString PreferencesStore::unescapeKey(const QString &key)
{
    QString out;
    out.reserve(key.size());
    for (qsizetype i = 0; i < key.size(); ++i) {
        const QStringView code = QStringView(key).mid(i, 3);
        if (code == u"%25" || code == u"%2F" || code == u"%5C") {
            out += code == u"%25" ? u'%' : code == u"%2F" ? u'/' : u'\\';
            i += 2;
        } else {
            out += key[i];
        }
    }
    return out;
}

bool PreferencesStore::contains(const QString &key) const
{
    return m_settings->contains(escapeKey(key));
}

std::optional<QString> PreferencesStore::string(const QString &key) const
{
    const QVariant value = m_settings->value(escapeKey(key));
    if (!value.isValid() || value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

std::optional<bool> PreferencesStore::boolean(const QString &key) const
{
    const auto text = string(key);
    if (text == u"true")
        return true;
    if (text == u"false")
        return false;
    return std::nullopt;
}

std::optional<qint64> PreferencesStore::int64(const QString &key) const
{
    const auto text = string(key);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<double> PreferencesStore::number(const QString &key) const
{
    const auto text = string(key);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const double value = text->toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

std::optional<QStringList> PreferencesStore::stringList(const QString &key) const
{
    const auto text = string(key);
    if (!text)
        return std::nullopt;
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QStringList list;
    for (const auto &element : document.array()) {
        if (!element.isString())
            return std::nullopt;
        list.append(element.toString());
    }
    return list;
}

void PreferencesStore::setString(const QString &key, const QString &value)
{
    store(key, value);
}

void PreferencesStore::setBoolean(const QString &key, bool value)
{
    store(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

void PreferencesStore::setInt64(const QString &key, qint64 value)
{
    store(key, QString::number(value));
}

void PreferencesStore::setNumber(const QString &key, double value)
{
    store(key, QString::number(value, 'g', 17));
}

void PreferencesStore::setStringList(const QString &key, const QStringList &value)
{
    store(key, QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(value)).toJson(QJsonDocument::Compact)));
}

void PreferencesStore::remove(const QString &key)
{
    store(key, std::nullopt);
}

QStringList PreferencesStore::keys() const
{
    QStringList result;
    for (const QString &key : m_settings->allKeys())
        result.append(unescapeKey(key));
    return result;
}

void PreferencesStore::store(const QString &key, const std::optional<QString> &text)
{
    const QString escaped = escapeKey(key);
    const QVariant previous = m_settings->value(escaped);
    if (text)
        m_settings->setValue(escaped, *text);
    else
        m_settings->remove(escaped);
    m_settings->sync();
    if (m_settings->status() == QSettings::NoError)
        return;
    // Put the previous value back in memory, so readers see what is stored on disk.
    if (previous.isValid())
        m_settings->setValue(escaped, previous);
    else
        m_settings->remove(escaped);
    throw PreferencesWriteError(key);
}

} // namespace qavi
