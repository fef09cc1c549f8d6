#include "core/storage/preferences_store.h"

#include "core/async/promise.h"
#include "core/logging/app_logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QThreadPool>

#include <algorithm>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("core.preferences");

// QSettings saves through a temporary "<file>.XXXXXX" renamed over the file; a process stopped
// between the two leaves that temporary behind, as large as the whole file. Only one player runs
// per data folder and the store opens before it saves anything, so any such file found while the
// store opens is stale.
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

// QSettings takes "<file>.lock" for each save. A lock file is created empty and its owner written
// right after; a process stopped in between leaves an empty one, which QLockFile cannot tell from a
// lock being taken, so the next save waits the lock's whole stale time (30 s) for it. The store opens
// before it saves anything and only one player runs per data folder, so an empty lock found then has
// no owner. (A lock that names a stopped process is cleared by QLockFile itself.)
void removeStaleEmptyLock(const QString &filePath)
{
    const QFileInfo lock(filePath + QStringLiteral(".lock"));
    if (!lock.isFile() || lock.isSymLink() || lock.size() != 0)
        return;
    if (QFile::remove(lock.absoluteFilePath()))
        Log::info(kTag, QStringLiteral("Removed an empty preferences lock left by an interrupted save"));
    else
        Log::warn(kTag, QStringLiteral("Could not remove an empty preferences lock"), lock.fileName());
}

// A damaged line (a cut section header, a line without "=", binary junk) puts QSettings into a
// "format error" that it never leaves, although it still saves the file whole from the keys it could
// read: every later save would count as failed. Once the damage shows (when the file is opened, or
// when a save reads it back), the file is saved from what was read and opened again, clean.
// Returns the number of keys kept.
int rewriteDamagedFile(std::unique_ptr<QSettings> &settings)
{
    const QString path = settings->fileName();
    const QStringList keys = settings->allKeys();
    // Setting a key marks it changed, so that sync() writes the file even if every value is the same.
    for (const QString &key : keys)
        settings->setValue(key, settings->value(key));
    settings->sync();
    settings.reset();
    settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    return int(keys.size());
}

void warnOfRepair(const QString &path, int keptKeys)
{
    Log::warn(kTag,
              QStringLiteral("The preferences file had unreadable lines; it is rewritten with its %1 readable keys")
                  .arg(keptKeys),
              QFileInfo(path).fileName());
}

struct SaveOutcome {
    bool stored = false;
    // The keys kept when the save found the file damaged; none when it was not.
    std::optional<int> repairedKeys;
};

// QSettings only rewrites the file when its own view of the keys changes. A save that removes keys
// the file no longer shows (the file, or its folder, was taken away or replaced by something else)
// writes nothing and reports no error, although the file does not hold what the store believes it
// does. Such a save has stored something only when the file is there afterwards, or when nothing
// is meant to be stored and the folder could take the file.
bool fileHoldsTheSave(const QString &path, bool expectKeys)
{
    const QFileInfo file(path);
    if (file.isFile())
        return true;
    return !expectKeys && !file.exists() && QFileInfo(file.absolutePath()).isDir();
}

// One save: the changes applied to the file, one rewrite and one sync. Runs on the writer thread
// (or, at the end, on the store's own); the QSettings object lives only for the save, on the
// thread that makes it. `expectKeys`: the file holds at least one key once the save is made.
SaveOutcome writeChanges(const QString &path, const QMap<QString, std::optional<QString>> &changes, bool expectKeys)
{
    SaveOutcome outcome;
    auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    // What each changed key held before: invalid when absent.
    QMap<QString, QVariant> previous;
    for (auto change = changes.begin(); change != changes.end(); ++change) {
        previous.insert(change.key(), settings->value(change.key()));
        if (change.value())
            settings->setValue(change.key(), *change.value());
        else
            settings->remove(change.key());
    }
    settings->sync();
    const auto holdsEveryChange = [&] {
        for (auto change = changes.begin(); change != changes.end(); ++change) {
            const QVariant now = settings->value(change.key());
            if (change.value() ? now != QVariant(*change.value()) : now.isValid())
                return false;
        }
        return true;
    };
    if (settings->status() == QSettings::FormatError) {
        outcome.repairedKeys = rewriteDamagedFile(settings);
        outcome.stored = settings->status() == QSettings::NoError && holdsEveryChange();
    } else {
        outcome.stored = settings->status() == QSettings::NoError;
    }
    outcome.stored = outcome.stored && fileHoldsTheSave(settings->fileName(), expectKeys);
    if (!outcome.stored) {
        // QSettings keeps unsaved changes for the file's next save, by any object in the process:
        // put back what the file holds, so that a later save does not carry this one's values.
        for (auto before = previous.begin(); before != previous.end(); ++before) {
            if (before.value().isValid())
                settings->setValue(before.key(), before.value());
            else
                settings->remove(before.key());
        }
    }
    return outcome;
}

} // namespace

// A save handed to the writer. The writer fills `outcome` before it posts the answer; everything
// else belongs to the store's thread.
struct PreferencesStore::Save {
    Changed changes;
    QString firstKey;
    quint64 upTo = 0;
    // The file holds some key once this save is made (what is stored, with its changes applied).
    bool expectKeys = false;
    // Null when nobody awaits this save.
    std::shared_ptr<Promise<bool>> done;
    SaveOutcome outcome;
};

PreferencesWriteError::PreferencesWriteError(const QString &key)
    : std::runtime_error(QString(u"Could not save the preference " + key).toStdString())
{
}

PreferencesStore::PreferencesStore(const QString &filePath)
    : m_filePath(filePath), m_context(std::make_unique<QObject>()), m_writer(std::make_unique<QThreadPool>())
{
    // One writer, so saves reach the file in the order they were made; it stops after a while
    // without saves and starts again with the next.
    m_writer->setMaxThreadCount(1);
    m_writer->setObjectName(QStringLiteral("preferences writer"));
    removeStaleTemporaries(filePath);
    removeStaleEmptyLock(filePath);
    auto settings = std::make_unique<QSettings>(filePath, QSettings::IniFormat);
    // Reading every key parses every section: some damage only shows then.
    settings->allKeys();
    if (settings->status() == QSettings::FormatError)
        warnOfRepair(filePath, rewriteDamagedFile(settings));
    m_filePath = settings->fileName();
    for (const QString &key : settings->allKeys())
        m_values.insert(key, settings->value(key));
    m_stored = m_values;
}

PreferencesStore::~PreferencesStore()
{
    // A caller awaiting a save resumes as it is made, and may write and await again at once (a
    // clean-up that outlived the scope which started it): those writes are saved too, while the
    // store is still whole. A bounded number of rounds; then the store is closed, so that nothing
    // awaits it any more once its members go.
    for (int round = 0; round < kClosingSaveRounds && (m_inFlight || !m_pending.isEmpty()); ++round)
        saveEverythingNow();
    m_closed = true;
    if (auto done = std::exchange(m_pendingDone, nullptr))
        done->setValue(false);
}

QString PreferencesStore::filePath() const
{
    return m_filePath;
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
    return m_values.contains(escapeKey(key));
}

std::optional<QString> PreferencesStore::string(const QString &key) const
{
    const QVariant value = m_values.value(escapeKey(key));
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
    for (auto entry = m_values.keyBegin(); entry != m_values.keyEnd(); ++entry)
        result.append(unescapeKey(*entry));
    return result;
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
    for (const auto &[key, text] : entries) {
        const QString escaped = escapeKey(key);
        if (text)
            m_values.insert(escaped, *text);
        else
            m_values.remove(escaped);
        m_pending.insert(escaped, text);
    }
    if (m_pendingFirstKey.isEmpty())
        m_pendingFirstKey = entries.front().first;
    m_lastKey = entries.front().first;
    ++m_writeCount;
    if (!m_saveQueued) {
        // Saved at the next turn of the event loop, with every other write of this turn.
        m_saveQueued = true;
        QMetaObject::invokeMethod(m_context.get(), [this] { startSave(); }, Qt::QueuedConnection);
    }
}

Task<> PreferencesStore::saved()
{
    const quint64 mine = m_writeCount;
    const QString key = m_lastKey;
    if (mine <= m_finished)
        co_return;
    // The store is going: what was written since its last save never reaches the file.
    if (m_closed)
        throw PreferencesWriteError(key);
    // Still to be handed over, or in the save under way.
    std::shared_ptr<Promise<bool>> &slot = mine > m_handedOver ? m_pendingDone : m_inFlight->done;
    if (!slot)
        slot = std::make_shared<Promise<bool>>();
    const Future<bool> done = slot->future();
    const bool stored = co_await done;
    if (!stored)
        throw PreferencesWriteError(key);
}

void PreferencesStore::startSave()
{
    m_saveQueued = false;
    if (m_inFlight || m_pending.isEmpty())
        return;
    auto save = takePending();
    QObject *context = m_context.get();
    // The store waits for the writer before it lets go of the context, so both outlive the job.
    m_writer->start([this, context, save, path = m_filePath] {
        save->outcome = writeChanges(path, save->changes, save->expectKeys);
        QMetaObject::invokeMethod(context, [this, save] { finishSave(save, true); }, Qt::QueuedConnection);
    });
}

void PreferencesStore::finishSave(std::shared_ptr<Save> save, bool continuing)
{
    if (m_inFlight != save)
        return;
    m_inFlight.reset();
    m_finished = save->upTo;
    const SaveOutcome &outcome = save->outcome;
    if (outcome.repairedKeys)
        warnOfRepair(m_filePath, *outcome.repairedKeys);
    if (outcome.stored) {
        for (auto change = save->changes.begin(); change != save->changes.end(); ++change) {
            if (change.value())
                m_stored.insert(change.key(), *change.value());
            else
                m_stored.remove(change.key());
        }
    } else {
        // Readers see what is stored again, except where a later write is still to be saved.
        for (auto change = save->changes.begin(); change != save->changes.end(); ++change) {
            if (m_pending.contains(change.key()))
                continue;
            const auto stored = m_stored.constFind(change.key());
            if (stored != m_stored.cend())
                m_values.insert(change.key(), *stored);
            else
                m_values.remove(change.key());
        }
        Log::warn(kTag, QStringLiteral("Could not save the preferences file; its stored values are kept"),
                  QStringLiteral("%1 changed keys, the first %2").arg(save->changes.size()).arg(save->firstKey));
    }
    // The callers first: what they write at once joins the next save. One of them may end the store.
    const QPointer<QObject> alive = m_context.get();
    if (save->done)
        save->done->setValue(outcome.stored);
    if (alive && continuing && !m_pending.isEmpty())
        startSave();
}

void PreferencesStore::saveEverythingNow()
{
    m_writer->waitForDone();
    if (m_inFlight)
        finishSave(m_inFlight, false); // by value: it ends m_inFlight
    if (!m_pending.isEmpty()) {
        auto save = takePending();
        save->outcome = writeChanges(m_filePath, save->changes, save->expectKeys);
        finishSave(save, false);
    }
}

std::shared_ptr<PreferencesStore::Save> PreferencesStore::takePending()
{
    auto save = std::make_shared<Save>();
    save->changes = std::exchange(m_pending, {});
    save->firstKey = std::exchange(m_pendingFirstKey, {});
    save->upTo = m_writeCount;
    save->done = std::exchange(m_pendingDone, nullptr);
    // Saves finish one after another, so what is stored now is what this one starts from.
    save->expectKeys = std::any_of(m_stored.keyBegin(), m_stored.keyEnd(),
                                   [&](const QString &key) { return !save->changes.contains(key); }) ||
                       std::any_of(save->changes.cbegin(), save->changes.cend(),
                                   [](const std::optional<QString> &text) { return text.has_value(); });
    m_handedOver = m_writeCount;
    m_inFlight = save;
    return save;
}

} // namespace qavi
