#pragma once

// What the user chose for a player being added, kept from the confirmation until the player is in
// the host manifest, so that an interrupted setup can be finished without asking again. One draft
// file in a checksum envelope of canonical JSON, replaced in place. A damaged or hand-edited draft
// is never used: reading it fails with the first broken rule.

#include "core/async/clock.h"
#include "core/async/task.h"
#include "features/playback_host/data/host_setup_draft.h"

#include <QString>

#include <optional>

namespace qavi {

// "<data folder>/host/setup-draft.json".
QString hostSetupDraftPath(const QString &dataFolder);

// A draft moved out of the way of later setups.
struct HostSetupDraftSetAside {
    // Where the file is now.
    QString path;
    // Why it could not be read; none when it reads.
    std::optional<QString> reason;

    bool operator==(const HostSetupDraftSetAside &) const = default;
};

class HostSetupDraftStore {
public:
    HostSetupDraftStore(QString path, const Clock &clock);

    const QString &path() const { return m_path; }

    // Replaces any earlier draft: the envelope goes to "<path>.tmp.<µs since the epoch>", flushed,
    // then renamed onto the path. On failure (FileErrorException) the earlier draft stays.
    Task<> write(HostSetupDraft draft);
    // None without a file. RecordFormatError for a draft that is not exactly what write produces
    // ("host setup draft checksum is invalid" when the digest or the text is off);
    // FileErrorException when the file cannot be read.
    Task<std::optional<HostSetupDraft>> read();
    // Deletes the draft; no draft is no failure.
    Task<> clear();
    // Moves the draft out of the way, so that support can still read it while a new setup starts
    // afresh: one that cannot be read to "<path>.damaged-<UTC yyyyMMddTHHmmssZ>", one that reads
    // to "<path>.set-aside-<UTC yyyyMMddTHHmmssZ>" (then "…Z-2", "…Z-3", … when that name is
    // taken: an earlier one is never replaced). None without a draft file. FileErrorException
    // when the file cannot be moved (it then stays where it was).
    Task<std::optional<HostSetupDraftSetAside>> setAside();

    // The same, without the task around them.
    void writeNow(const HostSetupDraft &draft) const;
    std::optional<HostSetupDraft> readNow() const;
    void clearNow() const;
    std::optional<HostSetupDraftSetAside> setAsideNow() const;

private:
    QString m_path;
    const Clock &m_clock;
};

} // namespace qavi
