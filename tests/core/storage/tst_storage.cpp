#include "core/storage/atomic_file.h"
#include "core/storage/preferences_store.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <sys/stat.h>

using namespace qavi;

namespace {
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
mode_t modeOf(const QString &path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}
} // namespace

class TestStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void atomicReplaceWritesAndReplaces_data()
    {
        QTest::addColumn<int>("durability");
        QTest::newRow("normal") << int(Durability::Normal);
        QTest::newRow("flushed") << int(Durability::Flushed);
    }
    void atomicReplaceWritesAndReplaces()
    {
        QFETCH(int, durability);
        QTemporaryDir dir;
        const QString path = dir.path() + u"/index.json";
        QVERIFY(!replaceFileAtomically(path, "first", Durability(durability)));
        QVERIFY(!replaceFileAtomically(path, "second, longer", Durability(durability)));
        QCOMPARE(readFile(path), QByteArray("second, longer"));
        QVERIFY(!QFile::exists(path + u".tmp"));
        QCOMPARE(modeOf(path), mode_t(0600));
    }

    void atomicReplaceFailureKeepsTheTargetAndErrno()
    {
        QTemporaryDir dir;
        // The target is a non-empty folder: the rename fails and nothing is left behind.
        const QString path = dir.path() + u"/busy";
        QVERIFY(QDir().mkpath(path + u"/inside"));
        const auto error = replaceFileAtomically(path, "data");
        QVERIFY(error);
        QCOMPARE(error->operation, QStringLiteral("rename"));
        QVERIFY(error->code == EISDIR || error->code == ENOTEMPTY || error->code == EEXIST);
        QVERIFY(!QFile::exists(path + u".tmp"));
        QVERIFY(QFileInfo(path).isDir());

        // A missing folder fails at open with ENOENT.
        const auto missing = replaceFileAtomically(dir.path() + u"/no/such/file", "x");
        QVERIFY(missing);
        QCOMPARE(missing->code, ENOENT);
        QCOMPARE(missing->operation, QStringLiteral("open"));
        QVERIFY(!missing->isStorageFull());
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
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), path + u".tmp"));
        const auto error = replaceFileAtomically(path, QByteArray(4096, 'k'));
        QVERIFY(error);
        QVERIFY(error->isStorageFull());
        QCOMPARE(error->operation, QStringLiteral("write"));
        QVERIFY(!QFile::exists(path));
    }

    void privateDirectoriesAreCreatedWithMode0700()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + u"/a/b/c";
        QVERIFY(!ensurePrivateDirectory(path));
        QVERIFY(QFileInfo(path).isDir());
        QCOMPARE(modeOf(dir.path() + u"/a"), mode_t(0700));
        QCOMPARE(modeOf(path), mode_t(0700));
        QVERIFY(!ensurePrivateDirectory(path)); // existing: fine
        QVERIFY(!replaceFileAtomically(dir.path() + u"/file", "x"));
        const auto error = ensurePrivateDirectory(dir.path() + u"/file/sub");
        QVERIFY(error);
        QCOMPARE(error->code, ENOTDIR);
    }

    void preferencesRoundTripTypedValues()
    {
        QTemporaryDir dir;
        const QString file = dir.path() + u"/preferences.ini";
        const PreferenceKey<qint64> volumeKey{QStringLiteral("qavi.playerVolume"), 80};
        {
            PreferencesStore store(file);
            QCOMPARE(store.get(volumeKey), qint64(80));
            store.set(volumeKey, qint64(9007199254740993)); // above 2^53: kept exactly
            store.setString(QStringLiteral("qavi.locale"), QStringLiteral("en"));
            store.setBoolean(QStringLiteral("qavi.crossfade"), false);
            store.setNumber(QStringLiteral("qavi.gain"), 0.1);
            store.setStringList(QStringLiteral("qavi.list"), {QStringLiteral("a, b"), QStringLiteral("Hà Nội")});
        }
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
        reopened.remove(QStringLiteral("qavi.locale"));
        QVERIFY(!reopened.contains(QStringLiteral("qavi.locale")));
    }

    void keysWithSlashesStayFlat_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("slash") << "qavi.schedule.dev/../x";
        QTest::newRow("backslash") << "qavi.schedule.a\\b";
        QTest::newRow("percent") << "qavi.x.%2F";
        QTest::newRow("unicode") << "qavi.zone.Quận 1";
    }
    void keysWithSlashesStayFlat()
    {
        QFETCH(QString, key);
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/p.ini");
        store.setString(key, QStringLiteral("v"));
        QCOMPARE(store.keys(), QStringList{key});
        QCOMPARE(store.string(key), std::optional<QString>(QStringLiteral("v")));
        QCOMPARE(PreferencesStore::unescapeKey(PreferencesStore::escapeKey(key)), key);
        QVERIFY(!PreferencesStore::escapeKey(key).contains(u'/'));
        QVERIFY(!PreferencesStore::escapeKey(key).contains(u'\\'));
    }

    void aFailedWriteThrowsAndKeepsTheStoredValue()
    {
        QTemporaryDir dir;
        // The INI file's folder is a file: nothing can be saved.
        QVERIFY(!replaceFileAtomically(dir.path() + u"/blocked", "x"));
        PreferencesStore store(dir.path() + u"/blocked/preferences.ini");
        QVERIFY_THROWS_EXCEPTION(PreferencesWriteError, store.setString(QStringLiteral("qavi.locale"), QStringLiteral("en")));
        QCOMPARE(store.string(QStringLiteral("qavi.locale")), std::nullopt);
    }
};

QAVI_TEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"
