#include "core/storage/preferences_store.h"

#include "core/logging/app_logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("core.preferences");

// QSettings saves through a temporary "<file>.XXXXXX" renamed over the file; a process stopped
// between the two leaves that temporary behind, as large as the whole file. Only one player runs
// per data folder and every write finishes before the call returns, so any such file found while
// the store opens is stale.
void removeStaleTemporaries(const QString &filePath)
{
    const QFileInfo info(filePath);
    const QDir dir = info.absoluteDir();
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(info.fileName()) + QStringLiteral("\\.[A-Za-z0-9]{6}")));
    const auto entries = dir.entryInfoList({info.fileName() + QStringLiteral(".??????")},
                                           QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        if (!pattern.match(entry.fileName()).hasMatch() || entry.isSymLink())
            continue;
        if (!QFile::remove(entry.absoluteFilePath()))
            Log::warn(kTag, QStringLiteral("Could not remove a stale temporary preferences file"),
                      entry.fileName());
    }
}

} // namespace

PreferencesWriteError::PreferencesWriteError(const QString &key)
    : std::runtime_error(QString(u"Could not save the preference " + key).toStdString())
{
}

PreferencesStore::PreferencesStore(const QString &filePath)
{
    removeStaleTemporaries(filePath);
    m_settings = std::make_unique<QSettings>(filePath, QSettings::IniFormat);
    if (m_settings->status() == QSettings::FormatError)
        rewriteDamagedFile();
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

// A damaged line (a cut section header, a line without "=", binary junk) puts QSettings into a
// "format error" that it never leaves, although it still saves the file whole from the keys it could
// read: every later write of the run would count as failed. Once the damage shows (when the file
// is opened, or when a save reads it back), the file is saved from what was read and opened again,
// clean; one warning names it.
void PreferencesStore::rewriteDamagedFile()
{
    const QString path = m_settings->fileName();
    const QStringList keys = m_settings->allKeys();
    Log::warn(kTag,
              QStringLiteral("The preferences file had unreadable lines; it is rewritten with its %1 readable keys")
                  .arg(keys.size()),
              QFileInfo(path).fileName());
    // Setting a key marks it changed, so that sync() writes the file even if every value is the same.
    for (const QString &key : keys)
        m_settings->setValue(key, m_settings->value(key));
    m_settings->sync();
    m_settings.reset();
    m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
}

PreferencesStore::Changes &PreferencesStore::Changes::setString(const QString &key, const QString &value)
{
    m_entries.emplace_back(key, value);
    return *this;
}

PreferencesStore::Changes &PreferencesStore::Changes::remove(const QString &key)
{
    m_entries.emplace_back(key, std::nullopt);
    return *this;
}

void PreferencesStore::save(const Changes &changes)
{
    if (!changes.isEmpty())
        storeAll(changes.m_entries);
}

void PreferencesStore::store(const QString &key, const std::optional<QString> &text)
{
    storeAll({{key, text}});
}

void PreferencesStore::storeAll(const std::vector<std::pair<QString, std::optional<QString>>> &entries)
{
    // What each key held before the first change of it, to put back when the save fails.
    std::vector<std::pair<QString, QVariant>> previous;
    for (const auto &[key, text] : entries) {
        const QString escaped = escapeKey(key);
        const bool seen = std::any_of(previous.begin(), previous.end(),
                                      [&](const auto &entry) { return entry.first == escaped; });
        if (!seen)
            previous.emplace_back(escaped, m_settings->value(escaped));
        if (text)
            m_settings->setValue(escaped, *text);
        else
            m_settings->remove(escaped);
    }
    m_settings->sync();
    if (m_settings->status() == QSettings::FormatError) {
        rewriteDamagedFile();
        const bool allStored = std::all_of(previous.begin(), previous.end(), [&](const auto &entry) {
            // The last change of each key is what must now be there.
            const auto last = std::find_if(entries.rbegin(), entries.rend(),
                                           [&](const auto &change) { return escapeKey(change.first) == entry.first; });
            const QVariant now = m_settings->value(entry.first);
            return last->second ? now == QVariant(*last->second) : !now.isValid();
        });
        if (m_settings->status() == QSettings::NoError && allStored)
            return;
    }
    if (m_settings->status() == QSettings::NoError)
        return;
    // Put the previous values back in memory, so readers see what is stored on disk.
    for (const auto &[escaped, value] : previous) {
        if (value.isValid())
            m_settings->setValue(escaped, value);
        else
            m_settings->remove(escaped);
    }
    throw PreferencesWriteError(entries.front().first);
}

} // namespace qavi
