#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <stdexcept>

namespace qavi {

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
// "/" and "\" in ids embedded in keys cannot create groups. Every write is synced at once and a
// failure throws PreferencesWriteError with the previous value restored. A file with unreadable
// lines is rewritten at once from the keys that could be read (one warning), and temporaries that
// an interrupted save left next to the file are removed when the store opens.
class PreferencesStore {
public:
    explicit PreferencesStore(const QString &filePath);
    ~PreferencesStore();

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
    // Either every change reaches the disk, or none: a failure throws PreferencesWriteError naming
    // the first key, with every previous value restored.
    void save(const Changes &changes);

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

    void store(const QString &key, const std::optional<QString> &text);
    void storeAll(const std::vector<std::pair<QString, std::optional<QString>>> &entries);
    void rewriteDamagedFile();

    std::unique_ptr<QSettings> m_settings;
};

} // namespace qavi
