#include "features/playback_host/data/host_setup_draft_store.h"

#include "features/playback_host/storage/host_file_io.h"

namespace qavi {

QString hostSetupDraftPath(const QString &dataFolder)
{
    return dataFolder + u"/host/setup-draft.json";
}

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

} // namespace qavi
