#pragma once

#include "core/async/task.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <stdexcept>

class QThreadPool;

namespace qavi {

template<typename T>
class Promise;

// A preference write that did not reach the disk; the store keeps the previous value.
class PreferencesWriteError : public std::runtime_error {
public:
    explicit PreferencesWriteError(const QString &key);
};

// A typed preference key with its default, declared next to the code that owns it.
template<typename T>
struct PreferenceKey {
    QString name;
    T defaultValue{};
};

// The preferences of the installation: one INI file behind QSettings. Keys are escaped so that
// "/" and "\" in ids embedded in keys cannot create groups.
//
// Reads and writes answer at once from memory, on the thread that owns the store. The writes of
// one turn of the event loop are saved together: one rewrite and sync of the file, done on a
// writer thread, one save at a time, in the order of the writes. A caller that must know its write
// is on disk awaits saved(); a failed save is logged, the stored values of its keys come back
// (unless written again since), and every caller awaiting it gets PreferencesWriteError.
// Destroying the store saves what is still pending before it returns, with what the callers that
// this resumes write at once; nothing awaits the store once it is gone.
//
// A file with unreadable lines is rewritten at once from the keys that could be read (one
// warning), and temporaries that an interrupted save left next to the file are removed when the
// store opens.
class PreferencesStore {
public:
    explicit PreferencesStore(const QString &filePath);
    ~PreferencesStore();
    PreferencesStore(const PreferencesStore &) = delete;
    PreferencesStore &operator=(const PreferencesStore &) = delete;

    QString filePath() const;

    bool contains(const QString &key) const;
    // Values of another type read as none.
    std::optional<QString> string(const QString &key) const;
    std::optional<bool> boolean(const QString &key) const;
    std::optional<qint64> int64(const QString &key) const;
    std::optional<double> number(const QString &key) const;
    std::optional<QStringList> stringList(const QString &key) const;

    void setString(const QString &key, const QString &value);
    void setBoolean(const QString &key, bool value);
    void setInt64(const QString &key, qint64 value);
    void setNumber(const QString &key, double value);
    void setStringList(const QString &key, const QStringList &value);
    void remove(const QString &key);

    // The keys of one event, saved together: one rewrite and sync of the file for all of them.
    class Changes {
    public:
        Changes &setString(const QString &key, const QString &value);
        Changes &remove(const QString &key);
        bool isEmpty() const { return m_entries.empty(); }

    private:
        friend class PreferencesStore;
        // In the order given; a later change of the same key wins.
        std::vector<std::pair<QString, std::optional<QString>>> m_entries;
    };
    // Either every change reaches the disk, or none: they are always in the same save.
    void save(const Changes &changes);

    // Resolves once every write made before the call is on disk; await it right after the writes.
    // Fails with PreferencesWriteError naming the last key written before the call when the save
    // that holds it failed; the store then reads the stored values again.
    Task<> saved();

    // Every key, unescaped.
    QStringList keys() const;

    template<typename T>
    T get(const PreferenceKey<T> &key) const
    {
        return read(key.name, static_cast<const T *>(nullptr)).value_or(key.defaultValue);
    }
    template<typename T>
    void set(const PreferenceKey<T> &key, const T &value)
    {
        write(key.name, value);
    }

    static QString escapeKey(const QString &key);
    static QString unescapeKey(const QString &key);

private:
    std::optional<QString> read(const QString &key, const QString *) const { return string(key); }
    std::optional<bool> read(const QString &key, const bool *) const { return boolean(key); }
    std::optional<qint64> read(const QString &key, const qint64 *) const { return int64(key); }
    std::optional<double> read(const QString &key, const double *) const { return number(key); }
    std::optional<QStringList> read(const QString &key, const QStringList *) const { return stringList(key); }
    void write(const QString &key, const QString &value) { setString(key, value); }
    void write(const QString &key, bool value) { setBoolean(key, value); }
    void write(const QString &key, qint64 value) { setInt64(key, value); }
    void write(const QString &key, double value) { setNumber(key, value); }
    void write(const QString &key, const QStringList &value) { setStringList(key, value); }

    struct Save;
    // Escaped key to its new text; none removes the key.
    using Changed = QMap<QString, std::optional<QString>>;

    void store(const QString &key, const std::optional<QString> &text);
    void storeAll(const std::vector<std::pair<QString, std::optional<QString>>> &entries);
    // The pending writes as the next save, now in flight.
    std::shared_ptr<Save> takePending();
    void startSave();
    void finishSave(std::shared_ptr<Save> save, bool continuing);
    void saveEverythingNow();

    QString m_filePath;
    // What reads answer: the stored values with every write since applied. Escaped keys.
    QMap<QString, QVariant> m_values;
    // What the file holds, as far as the saves tell: what a failed save's keys come back to.
    QMap<QString, QVariant> m_stored;
    // Written, not yet handed to the writer.
    Changed m_pending;
    QString m_pendingFirstKey;
    std::shared_ptr<Promise<bool>> m_pendingDone;
    // Every write call counts one; a save holds the writes up to its `upTo`.
    quint64 m_writeCount = 0;
    quint64 m_handedOver = 0;
    quint64 m_finished = 0;
    QString m_lastKey;
    std::shared_ptr<Save> m_inFlight;
    bool m_saveQueued = false;
    // The store is being destroyed and has made its last save.
    bool m_closed = false;
    // How many times the end of the store saves again what the callers it resumed wrote.
    static constexpr int kClosingSaveRounds = 16;
    // Receives the turn's save and the writer's answers; queued calls die with it.
    std::unique_ptr<QObject> m_context;
    std::unique_ptr<QThreadPool> m_writer;
};

} // namespace qavi
