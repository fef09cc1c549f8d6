/*
 * Keeps at most one setup draft at a fixed path and moves it aside when a new setup should start
 * without it. The Task methods wrap the Now methods, whose work runs to its end inside the
 * coroutine without suspending. A missing file counts as no draft in reading, clearing and setting
 * aside. A failed read or parse is thrown by readNow, but setAsideNow turns it into the reason it
 * returns.
 */
#include "features/playback_host/data/host_setup_draft_store.h"

#include "features/playback_host/storage/host_file_io.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTimeZone>

namespace qavi {

QString hostSetupDraftPath(const QString &dataFolder)
{
    return dataFolder + u"/host/setup-draft.json";
}

// The clock is kept by reference, so it has to outlive the store.
HostSetupDraftStore::HostSetupDraftStore(QString path, const Clock &clock) : m_path(std::move(path)), m_clock(clock) {}

Task<> HostSetupDraftStore::write(HostSetupDraft draft)
{
    writeNow(draft);
    co_return;
}

Task<std::optional<HostSetupDraft>> HostSetupDraftStore::read()
{
    co_return readNow();
}

Task<> HostSetupDraftStore::clear()
{
    clearNow();
    co_return;
}

Task<std::optional<HostSetupDraftSetAside>> HostSetupDraftStore::setAside()
{
    co_return setAsideNow();
}

void HostSetupDraftStore::writeNow(const HostSetupDraft &draft) const
{
    host::replaceFileDurably(m_path, hostSetupDraftFileText(draft), m_clock);
}

std::optional<HostSetupDraft> HostSetupDraftStore::readNow() const
{
    if (!host::pathExists(m_path))
        return std::nullopt;
    return parseHostSetupDraftFileText(host::readWholeFile(m_path));
}

void HostSetupDraftStore::clearNow() const
{
    host::removeFileIfPresent(m_path);
}

std::optional<HostSetupDraftSetAside> HostSetupDraftStore::setAsideNow() const
{
    if (!host::pathExists(m_path))
        return std::nullopt;
    std::optional<QString> reason;
    // The parsed draft is dropped, since only success or failure matters here. A failed read
    // counts as damaged just as a failed parse does, and the move goes ahead either way.
    try {
        parseHostSetupDraftFileText(host::readWholeFile(m_path));
    } catch (const std::exception &error) {
        reason = QString::fromUtf8(error.what());
    }

    const auto seconds = std::chrono::floor<std::chrono::seconds>(m_clock.utcNow());
    const QString stamp = QDateTime::fromSecsSinceEpoch(seconds.time_since_epoch().count(), QTimeZone::utc())
                              .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString kind = reason ? QStringLiteral(".damaged-") : QStringLiteral(".set-aside-");
    const QString base = m_path + kind + stamp;
    // With base taken, the loop builds the next name from taken + 1: taken 1 gives base-2, taken 2
    // gives base-3.
    QString target = base;
    for (int taken = 1; !host::moveFileWithoutReplacing(m_path, target); ++taken)
        target = base + u'-' + QString::number(taken + 1);
    host::syncFolder(QFileInfo(m_path).absolutePath());
    return HostSetupDraftSetAside{target, reason};
}

} // namespace qavi
