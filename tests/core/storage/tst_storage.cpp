/*
 * Checks atomic file replacement, private folders and the preference store on real files, each
 * test in a temporary folder of its own. Preference tests change values, then either await saved()
 * or let the store go out of scope, which also saves, before a second store reads the file back.
 * Failures come from the file system itself: a folder where a file should go, a file where a
 * folder should be, or a link to a device that is full. Saves are counted through inotify and
 * warnings through a recording logger, so both must be in place before the step they measure.
 */
#include "core/storage/atomic_file.h"
#include "core/storage/preferences_store.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qavi;

namespace {
// Counts the times a file is replaced in its folder (a save renames its temporary over it).
class ReplacementCounter {
public:
    // Counting starts here, so the counter is built after the saves that must not count. The name
    // is kept as UTF-8 bytes because events carry names as raw bytes.
    explicit ReplacementCounter(const QString &dir, const QString &name) : m_name(name.toUtf8())
    {
        // Non-blocking, so that count() can drain the queue and return; a blocking read would hang
        // once no event is left.
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The folder is watched and not the file: a rename puts a new inode under the name, and a
        // watch on the old file would stay with the old inode.
        inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_MOVED_TO);
    }
    ~ReplacementCounter() { ::close(m_fd); }
    // Returns the total since construction, not since the last call, which is why successive
    // checks in one test expect 1, 2 and 3.
    int count()
    {
        // Aligned because the bytes are read in place as inotify_event. The buffer must hold at
        // least one event with the longest file name, or read() fails; 8192 bytes hold many.
        alignas(inotify_event) char buffer[8192];
        ssize_t n = 0;
        // Ends when the queue is empty: the non-blocking read then gives -1, which leaves the loop
        // like any other error.
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                // Events without a name have a length of 0 and no name bytes to read. The name is
                // padded with zero bytes, and QByteArray stops at the first. Other files renamed
                // in the same folder do not count.
                if (event->len > 0 && m_name == QByteArray(event->name))
                    ++m_count;
                // Events vary in size, so the step is the header plus the padded name.
                // "preferences.ini" takes 15 bytes and its terminator, so 16 after a header of 16:
                // the next event starts 32 bytes on.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return m_count;
    }
    // Tests check this first, since without a descriptor the count would just stay at 0.
    bool isValid() const { return m_fd >= 0; }

private:
    QByteArray m_name;
    int m_fd = -1;
    int m_count = 0;
};
// A file that cannot be opened reads as empty, the same as an empty one, so compare the result
// with content that is not empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
// Keeps the permission bits and drops the file type. The struct starts zeroed, so a path that
// cannot be read gives mode 0, which matches none of the modes expected here.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}
// A failed check here is recorded as a failure of the running test but returns only from this
// helper; the caller goes on. The bytes are sure to be in the file once the QFile is destroyed on
// return.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}
// Counts one tag only, so warnings logged by other parts do not disturb an exact count.
int warningsOf(const test::RecordingSink &sink, const QString &tag)
{
    int count = 0;
    for (const auto &record : sink.records)
        count += record.tag == tag && record.level == LogLevel::warn ? 1 : 0;
    return count;
}
} // namespace

// Slots ending in _data supply the rows for the slot of the same name. No test relies on what
// another left behind, so they can be run singly or in a different order.
class TestStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void atomicReplaceWritesAndReplaces_data()
    {
        QTest::addColumn<int>("durability");
        // The enum travels as an int, which test data columns handle without registering a type,
        // and is cast back at the call.
        QTest::newRow("normal") << int(Durability::Normal);
        QTest::newRow("flushed") << int(Durability::Flushed);
    }
    void atomicReplaceWritesAndReplaces()
    {
        QFETCH(int, durability);
        QTemporaryDir dir;
        const QString path = dir.path() + u"/index.json";
        // The result holds an error or nothing, so the negated check means success. The first call
        // creates the file, the second replaces it.
        QVERIFY(!replaceFileAtomically(path, "first", Durability(durability)));
        QVERIFY(!replaceFileAtomically(path, "second, longer", Durability(durability)));
        QCOMPARE(readFile(path), QByteArray("second, longer"));
        // The temporary is the target's path with ".tmp" added; after a successful rename nothing
        // is left under that name.
        QVERIFY(!QFile::exists(path + u".tmp"));
        QCOMPARE(modeOf(path), mode_t(0600));
    }

    void atomicReplaceFailureKeepsTheTargetAndErrno()
    {
        QTemporaryDir dir;
        // The target is a non-empty folder: the rename fails and nothing is left behind.
        const QString path = dir.path() + u"/busy";
        // The inner folder keeps the target from being empty, and a plain file cannot be renamed
        // over a folder.
        QVERIFY(QDir().mkpath(path + u"/inside"));
        const auto error = replaceFileAtomically(path, "data");
        QVERIFY(error);
        QCOMPARE(error->operation, QStringLiteral("rename"));
        // Which code the system gives for a rename onto a filled folder can differ, so any of the
        // three passes.
        QVERIFY(error->code == EISDIR || error->code == ENOTEMPTY || error->code == EEXIST);
        QVERIFY(!QFile::exists(path + u".tmp"));
        QVERIFY(QFileInfo(path).isDir());

        // A missing folder fails at open with ENOENT.
        const auto missing = replaceFileAtomically(dir.path() + u"/no/such/file", "x");
        QVERIFY(missing);
        QCOMPARE(missing->code, ENOENT);
        QCOMPARE(missing->operation, QStringLiteral("open"));
        QVERIFY(!missing->isStorageFull());
        // Built by hand with only an error code: a full disk and an exhausted quota both count as
        // full, while the ENOENT above does not.
        QVERIFY((FileError{ENOSPC, {}, {}}.isStorageFull()));
        QVERIFY((FileError{EDQUOT, {}, {}}.isStorageFull()));
    }

    void writingToAFullDeviceReportsStorageFull()
    {
        // /dev/full answers every write with ENOSPC; a link to it stands in for a full disk.
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("/dev/full is not available here");
        QTemporaryDir dir;
        const QString path = dir.path() + u"/keys";
        // The link lies at the temporary's name, not at the target's, so the write goes through it
        // to the device.
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), path + u".tmp"));
        const auto error = replaceFileAtomically(path, QByteArray(4096, 'k'));
        QVERIFY(error);
        QVERIFY(error->isStorageFull());
        QCOMPARE(error->operation, QStringLiteral("write"));
        // The write fails before the rename, so the target never comes into being.
        QVERIFY(!QFile::exists(path));
    }

    void privateDirectoriesAreCreatedWithMode0700()
    {
        QTemporaryDir dir;
        // Three levels are missing at once. The modes of the outermost and the innermost are both
        // checked, so a parent made with wider permissions than the last folder would show.
        const QString path = dir.path() + u"/a/b/c";
        QVERIFY(!ensurePrivateDirectory(path));
        QVERIFY(QFileInfo(path).isDir());
        QCOMPARE(modeOf(dir.path() + u"/a"), mode_t(0700));
        QCOMPARE(modeOf(path), mode_t(0700));
        QVERIFY(!ensurePrivateDirectory(path)); // existing: fine
        QVERIFY(!replaceFileAtomically(dir.path() + u"/file", "x"));
        // A plain file in the middle of the path cannot hold a folder, which is reported as
        // ENOTDIR.
        const auto error = ensurePrivateDirectory(dir.path() + u"/file/sub");
        QVERIFY(error);
        QCOMPARE(error->code, ENOTDIR);
    }

    void preferencesRoundTripTypedValues()
    {
        QTemporaryDir dir;
        const QString file = dir.path() + u"/preferences.ini";
        // The key carries its own default: get() answers 80 as long as nothing is stored.
        const PreferenceKey<qint64> volumeKey{QStringLiteral("qavi.playerVolume"), 80};
        {
            PreferencesStore store(file);
            QCOMPARE(store.get(volumeKey), qint64(80));
            // Passing through a double would turn this value into 9007199254740992, so an exact
            // match shows that it stays an integer all the way.
            store.set(volumeKey, qint64(9007199254740993)); // above 2^53: kept exactly
            store.setString(QStringLiteral("qavi.locale"), QStringLiteral("en"));
            store.setBoolean(QStringLiteral("qavi.crossfade"), false);
            store.setNumber(QStringLiteral("qavi.gain"), 0.1);
            // An item with a comma and a space must not come back as two items, and the accented
            // text must keep its letters.
            store.setStringList(QStringLiteral("qavi.list"), {QStringLiteral("a, b"), QStringLiteral("Hà Nội")});
        }
        // Nothing awaited saved() above: the end of the block destroys the first store, which
        // saves its pending writes before this one opens the file.
        PreferencesStore reopened(file);
        QCOMPARE(reopened.get(volumeKey), qint64(9007199254740993));
        QCOMPARE(reopened.string(QStringLiteral("qavi.locale")), std::optional<QString>(QStringLiteral("en")));
        QCOMPARE(reopened.boolean(QStringLiteral("qavi.crossfade")), std::optional<bool>(false));
        QCOMPARE(reopened.number(QStringLiteral("qavi.gain")), std::optional<double>(0.1));
        QCOMPARE(reopened.stringList(QStringLiteral("qavi.list")),
                 std::optional<QStringList>({QStringLiteral("a, b"), QStringLiteral("Hà Nội")}));
        // A value of another type reads as none.
        QCOMPARE(reopened.boolean(QStringLiteral("qavi.locale")), std::nullopt);
        QCOMPARE(reopened.int64(QStringLiteral("qavi.locale")), std::nullopt);
        // The removal shows in contains() at once, before any save has run.
        reopened.remove(QStringLiteral("qavi.locale"));
        QVERIFY(!reopened.contains(QStringLiteral("qavi.locale")));
    }

    // Each row is a key that a settings file could split, rewrite or confuse with an escape.
    void keysWithSlashesStayFlat_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("slash") << "qavi.schedule.dev/../x";
        QTest::newRow("backslash") << "qavi.schedule.a\\b";
        // Looks like an already escaped slash. It has to come back as it was and not as
        // "qavi.x./".
        QTest::newRow("percent") << "qavi.x.%2F";
        QTest::newRow("unicode") << "qavi.zone.Quận 1";
    }
    void keysWithSlashesStayFlat()
    {
        QFETCH(QString, key);
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/p.ini");
        store.setString(key, QStringLiteral("v"));
        // The list must hold this one key in its original spelling: callers never see the escaped
        // form, and the slash has not opened a group.
        QCOMPARE(store.keys(), QStringList{key});
        QCOMPARE(store.string(key), std::optional<QString>(QStringLiteral("v")));
        QCOMPARE(PreferencesStore::unescapeKey(PreferencesStore::escapeKey(key)), key);
        // The escaped form has neither kind of slash, so nothing in it can act as a group
        // separator.
        QVERIFY(!PreferencesStore::escapeKey(key).contains(u'/'));
        QVERIFY(!PreferencesStore::escapeKey(key).contains(u'\\'));
    }

    void aFailedWriteFailsItsSaveAndKeepsTheStoredValue()
    {
        test::InstalledLogger installed;
        QTemporaryDir dir;
        // The INI file's folder is a file: nothing can be saved.
        QVERIFY(!replaceFileAtomically(dir.path() + u"/blocked", "x"));
        // Opening a store on an unusable path raises nothing here; the trouble first shows when a
        // save is awaited.
        PreferencesStore store(dir.path() + u"/blocked/preferences.ini");
        store.setString(QStringLiteral("qavi.locale"), QStringLiteral("en"));
        // Readers see the new value while its save is pending. Once the save has failed the value
        // is gone again, as nothing was stored under the key before.
        QCOMPARE(store.string(QStringLiteral("qavi.locale")), QStringLiteral("en"));
        QCOMPARE(test::failureOf<PreferencesWriteError>(store.saved()),
                 QStringLiteral("Could not save the preference qavi.locale"));
        QCOMPARE(store.string(QStringLiteral("qavi.locale")), std::nullopt);
        QCOMPARE(warningsOf(installed.sink, QStringLiteral("core.preferences")), 1);
    }

    void theKeysOfOneEventAreWrittenInOneSave()
    {
        QTemporaryDir dir;
        const QString file = dir.path() + u"/preferences.ini";
        PreferencesStore store(file);
        store.setString(QStringLiteral("qavi.locale"), QStringLiteral("vi"));
        // Awaited before the counter is built, so this first save is not counted, and the removal
        // below has a stored key to act on.
        test::await(store.saved());
        ReplacementCounter replacements(dir.path(), QStringLiteral("preferences.ini"));
        QVERIFY(replacements.isValid());
        // Two writes and a removal are handed over as one set of changes, and must reach the file
        // in one replacement.
        store.save(PreferencesStore::Changes()
                       .setString(QStringLiteral("a/channel"), QStringLiteral("c1"))
                       .setString(QStringLiteral("a/track"), QStringLiteral("t1"))
                       .remove(QStringLiteral("qavi.locale")));
        test::await(store.saved());
        QCOMPARE(replacements.count(), 1);
        // Writes of separate events, each awaited, each replace the file: the counter does see
        // them (read after each, as the kernel folds alike events that nobody has read yet).
        store.setString(QStringLiteral("a/channel"), QStringLiteral("c2"));
        test::await(store.saved());
        QCOMPARE(replacements.count(), 2);
        store.setString(QStringLiteral("a/track"), QStringLiteral("t2"));
        test::await(store.saved());
        QCOMPARE(replacements.count(), 3);

        // The same key twice in one set: the later value wins, so "t4" is what the file holds.
        store.save(PreferencesStore::Changes()
                       .setString(QStringLiteral("a/track"), QStringLiteral("t3"))
                       .setString(QStringLiteral("a/track"), QStringLiteral("t4")));
        test::await(store.saved());
        // Opened while the first store still exists. That works because saved() has resolved, so
        // the file already holds the writes.
        PreferencesStore reopened(file);
        QCOMPARE(reopened.string(QStringLiteral("a/channel")), QStringLiteral("c2"));
        QCOMPARE(reopened.string(QStringLiteral("a/track")), QStringLiteral("t4"));
        QCOMPARE(reopened.contains(QStringLiteral("qavi.locale")), false);
    }

    void aFailedGroupedSaveKeepsEveryStoredValue()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + u"/prefs";
        QVERIFY(QDir().mkpath(folder));
        PreferencesStore store(folder + u"/preferences.ini");
        store.setString(QStringLiteral("a/channel"), QStringLiteral("c1"));
        // Puts "c1" on disk, which is the value the failed save below has to bring back.
        test::await(store.saved());
        // The folder becomes a file: nothing more can be saved.
        QVERIFY(QDir(folder).removeRecursively());
        // The folder has to be gone first, since a file cannot be opened for writing where a
        // folder stands.
        writeFile(folder, "x");
        store.save(PreferencesStore::Changes()
                       .setString(QStringLiteral("a/channel"), QStringLiteral("c2"))
                       .setString(QStringLiteral("a/track"), QStringLiteral("t2")));
        QCOMPARE(test::failureOf<PreferencesWriteError>(store.saved()),
                 QStringLiteral("Could not save the preference a/channel"));
        // The group fails as a whole: the key stored earlier returns to "c1", and the one that was
        // new in this group is absent again.
        QCOMPARE(store.string(QStringLiteral("a/channel")), QStringLiteral("c1"));
        QCOMPARE(store.string(QStringLiteral("a/track")), std::nullopt);
    }

    // Once a plain file takes the folder's place, no save can reach the file, whatever it holds: a
    // removal too (the settings library sees nothing to remove there and writes nothing). Each
    // fails for the caller's key, is logged once, and the stored values come back.
    void aFolderReplacedByAFileFailsEverySave_data()
    {
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QStringList>("written");
        QTest::addColumn<QString>("failedKey");
        QTest::newRow("a write") << QStringList() << QStringList{"a/channel"} << "a/channel";
        QTest::newRow("a removal") << QStringList{"a/channel"} << QStringList() << "a/channel";
        // The failure names the key changed first, not the first by alphabet: "a/track" is removed
        // before "a/channel", so it is the one reported.
        QTest::newRow("every key removed") << QStringList{"a/track", "a/channel"} << QStringList() << "a/track";
        // Removals are applied before writes below, so the removed key is the first change and the
        // one named.
        QTest::newRow("a removal and a write") << QStringList{"a/track"} << QStringList{"a/other"} << "a/track";
    }
    void aFolderReplacedByAFileFailsEverySave()
    {
        QFETCH(QStringList, removed);
        QFETCH(QStringList, written);
        QFETCH(QString, failedKey);
        test::InstalledLogger installed;
        QTemporaryDir dir;
        const QString folder = dir.path() + u"/prefs";
        QVERIFY(QDir().mkpath(folder));
        PreferencesStore store(folder + u"/preferences.ini");
        // Both keys are on disk before the folder goes, so each row, whether it writes or removes,
        // has stored values to return to.
        store.save(PreferencesStore::Changes()
                       .setString(QStringLiteral("a/channel"), QStringLiteral("c1"))
                       .setString(QStringLiteral("a/track"), QStringLiteral("t1")));
        test::await(store.saved());

        QVERIFY(QDir(folder).removeRecursively());
        writeFile(folder, "x");
        PreferencesStore::Changes changes;
        for (const QString &key : removed)
            changes.remove(key);
        for (const QString &key : written)
            changes.setString(key, QStringLiteral("new"));
        // The changes are collected first and handed over together, so a row with several keys
        // still makes one save, one failure and one warning.
        store.save(changes);
        QCOMPARE(test::failureOf<PreferencesWriteError>(store.saved()),
                 QStringLiteral("Could not save the preference ") + failedKey);
        QCOMPARE(warningsOf(installed.sink, QStringLiteral("core.preferences")), 1);
        QCOMPARE(store.string(QStringLiteral("a/channel")), QStringLiteral("c1"));
        QCOMPARE(store.string(QStringLiteral("a/track")), QStringLiteral("t1"));
        // Only the last row writes this key. It was never stored, so after the failure it must be
        // absent and not left with "new".
        QCOMPARE(store.contains(QStringLiteral("a/other")), false);
    }

    // Removing what was never stored stores nothing, and that is no failure where the file can be.
    void removingAnAbsentKeyOfAnAbsentFileSucceeds()
    {
        test::InstalledLogger installed;
        QTemporaryDir dir;
        const QString file = dir.path() + u"/preferences.ini";
        PreferencesStore store(file);
        store.remove(QStringLiteral("qavi.legacy"));
        test::await(store.saved());
        QCOMPARE(warningsOf(installed.sink, QStringLiteral("core.preferences")), 0);
        store.setString(QStringLiteral("qavi.locale"), QStringLiteral("vi"));
        // The write and its removal fall in the same turn, with no await between them, so one save
        // covers both and the key must not be in the file afterwards.
        store.remove(QStringLiteral("qavi.locale"));
        test::await(store.saved());
        QCOMPARE(PreferencesStore(file).contains(QStringLiteral("qavi.locale")), false);
    }

    // A damaged line must not make every later write of the run fail: the readable keys are kept,
    // one warning names the damage, the file is rewritten whole and writes succeed.
    void aDamagedFileKeepsItsReadableKeysAndAcceptsWrites_data()
    {
        QTest::addColumn<QByteArray>("damage");
        QTest::newRow("cut section header") << QByteArray("[Gener\n");
        QTest::newRow("line without equals") << QByteArray("qavi.orphan\n");
        // The length is given because the bytes contain a zero: without it the array would end
        // after the first three and lose the rest of the damage.
        QTest::newRow("binary junk") << QByteArray("\x01\xff\xfe\x00\x80junk\n", 10);
    }
    void aDamagedFileKeepsItsReadableKeysAndAcceptsWrites()
    {
        QFETCH(QByteArray, damage);
        test::InstalledLogger installed;
        QTemporaryDir dir;
        const QString file = dir.path() + u"/preferences.ini";
        // The damage sits between valid lines, so the keys before it have to survive a bad line
        // further down.
        writeFile(file, "[General]\nqavi.locale=vi\nqavi.playerVolume=35\n" + damage + "qavi.crossfade=false\n");
        {
            PreferencesStore store(file);
            QCOMPARE(store.string(QStringLiteral("qavi.locale")), std::optional<QString>(QStringLiteral("vi")));
            QCOMPARE(store.int64(QStringLiteral("qavi.playerVolume")), std::optional<qint64>(35));
            // One key is added, one overwritten and one removed, all on top of the damaged file.
            // The end of the block saves them.
            store.setString(QStringLiteral("qavi.station.day"), QStringLiteral("{}"));
            store.setInt64(QStringLiteral("qavi.playerVolume"), 60);
            store.remove(QStringLiteral("qavi.locale"));
        }
        // One warning for the whole life of the first store: opening, reading and saving must not
        // each report the same damage.
        QCOMPARE(warningsOf(installed.sink, QStringLiteral("core.preferences")), 1);
        PreferencesStore reopened(file);
        QCOMPARE(reopened.string(QStringLiteral("qavi.station.day")), std::optional<QString>(QStringLiteral("{}")));
        QCOMPARE(reopened.int64(QStringLiteral("qavi.playerVolume")), std::optional<qint64>(60));
        QVERIFY(!reopened.contains(QStringLiteral("qavi.locale")));
        // The file was rewritten clean: it opens without a second warning.
        QCOMPARE(warningsOf(installed.sink, QStringLiteral("core.preferences")), 1);
    }

    void staleTemporariesOfTheFileAreRemovedWhenItOpens()
    {
        QTemporaryDir dir;
        const QString file = dir.path() + u"/preferences.ini";
        writeFile(file, "[General]\nqavi.locale=en\n");
        // A temporary is named after the file, then a dot and six letters or digits, such as
        // "Ab3xQ9". Its content does not matter: this one is junk, the next a valid header.
        writeFile(file + u".Ab3xQ9", QByteArray(4096, 'x'));
        writeFile(file + u".zzzzzz", "[General]\n");
        // Not temporaries of this file: left alone.
        const QStringList others{QStringLiteral("preferences.ini.bak"), QStringLiteral("preferences.ini.lock"),
                                 QStringLiteral("preferences.ini.tmp12"), QStringLiteral("other.ini.Ab3xQ9"),
                                 QStringLiteral("preferences.ini.Ab-xQ9")};
        // Each name misses the pattern in one way: too short an ending, as "bak" or "tmp12", a
        // hyphen among the six characters, or another file's name in front. The lock must have
        // content, since the store clears an empty one when it opens.
        for (const QString &other : others)
            writeFile(dir.path() + u'/' + other, "keep");
        // Opening alone does the clean-up; no write or save is needed.
        PreferencesStore store(file);
        // The file itself shares the start of its name with the temporaries, so this checks that
        // it was kept and is still read.
        QCOMPARE(store.string(QStringLiteral("qavi.locale")), std::optional<QString>(QStringLiteral("en")));
        QVERIFY(!QFile::exists(file + u".Ab3xQ9"));
        QVERIFY(!QFile::exists(file + u".zzzzzz"));
        for (const QString &other : others)
            QVERIFY2(QFile::exists(dir.path() + u'/' + other), qPrintable(other));
    }
};

QAVI_TEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"
