/*
 * Turns binding snapshots into numbered files and back, and works out after a start which of the
 * files counts. The public calls put their work on m_queue, whose jobs run the private methods
 * ending in Now. Those methods share m_cached, the last load result, and m_lastKnown, the snapshot
 * that a new save is measured against; loadNow() fills both, and saveNow() and recoverNow() go
 * through it first. A save writes its file, then updates the two fields, then tidies up, so
 * trouble while tidying cannot undo it. Recovery puts a starting state into the same fields and
 * reuses saveNow().
 */
#include "features/playback_host/routing/output_routing_binding_repository.h"

#include "core/logging/app_logger.h"
#include "core/storage/atomic_file.h"
#include "core/storage/record_format_error.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/routing/output_routing_binding_file.h"
#include "features/playback_host/storage/host_file_io.h"

#include <algorithm>
#include <limits>
#include <set>

namespace qavi {

namespace {

constexpr QStringView kPrefix = u"output-routing-bindings.";
constexpr QStringView kSuffix = u".json";

// The generation of a file named "output-routing-bindings.<digits>.json" (leading zeros allowed).
std::optional<std::int64_t> generationOfName(const QString &name)
{
    if (!name.startsWith(kPrefix) || !name.endsWith(kSuffix))
        return std::nullopt;
    // For "output-routing-bindings.12.json" this is mid(24, 31 - 24 - 5), which gives "12". The
    // unnumbered "output-routing-bindings.json" also passes the check above, because prefix and
    // suffix share its one dot; its length comes out as -1, mid() then returns the rest, "json",
    // and the digit check turns it away.
    const QStringView digits = QStringView(name).mid(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool fits = false;
    // A number above 9223372036854775807 does not fit, and such a name counts as no generation
    // file at all.
    const std::int64_t number = digits.toLongLong(&fits);
    return fits ? std::optional<std::int64_t>(number) : std::nullopt;
}

// Reads one file; none when it is damaged or of a newer schema (the caller then needs recovery).
std::optional<OutputRoutingSnapshot> readUsable(const QString &path, std::optional<std::int64_t> expectedGeneration)
{
    // The read stands outside the try, so a file-system failure leaves this function as an
    // exception and is not mistaken for a damaged file.
    const QByteArray text = host::readWholeFile(path);
    try {
        return decodeOutputRoutingBindingFile(text, expectedGeneration);
    } catch (const RecordFormatError &) {
        return std::nullopt;
    } catch (const OutputRoutingNewerSchema &) {
        return std::nullopt;
    }
}

// True when no device and no endpoint occurs twice. With bindings A to x and B to x, the second
// insert of x reports a duplicate and the answer is false.
bool exclusive(const OutputRoutingSnapshot &snapshot)
{
    std::set<QString> devices;
    std::set<QString> endpoints;
    for (const auto &binding : snapshot.bindings()) {
        if (!devices.insert(binding.deviceId.text()).second || !endpoints.insert(binding.endpointId.text()).second)
            return false;
    }
    return true;
}

} // namespace

// Nothing is read here; the first operation does the loading. The clock is kept as a pointer, so
// it must outlive the repository.
OutputRoutingBindingRepository::OutputRoutingBindingRepository(QString directory, const Clock &clock)
    : m_directory(std::move(directory)), m_clock(&clock)
{
}

QString OutputRoutingBindingRepository::generationFile(std::int64_t generation) const
{
    return m_directory + u'/' + kPrefix + QString::number(generation) + kSuffix;
}

QString OutputRoutingBindingRepository::legacyFile() const
{
    return m_directory + u"/output-routing-bindings.json";
}

std::vector<OutputRoutingBindingRepository::GenerationFile> OutputRoutingBindingRepository::listGenerationFiles() const
{
    std::vector<GenerationFile> files;
    const auto names = host::listPlainFiles(m_directory);
    // Without a listing the result is empty, and loadNow() goes on to look for the file of the
    // earlier layout.
    if (!names)
        return files;
    for (const QString &name : *names) {
        if (const auto generation = generationOfName(name))
            files.push_back({*generation, m_directory + u'/' + name});
    }
    // "007" and "7" would name one generation; the highest comes first, ties in a fixed order.
    std::sort(files.begin(), files.end(), [](const GenerationFile &a, const GenerationFile &b) {
        return a.generation != b.generation ? a.generation > b.generation : a.path < b.path;
    });
    return files;
}

Task<OutputRoutingBindingLoad> OutputRoutingBindingRepository::load()
{
    // loadNow() has no suspension point, so it runs through in one go inside its turn in the
    // queue; the same holds for the other three operations.
    return m_queue.run([this]() -> Task<OutputRoutingBindingLoad> { co_return loadNow(); });
}

Task<> OutputRoutingBindingRepository::save(OutputRoutingSnapshot snapshot)
{
    return m_queue.run([this, snapshot = std::move(snapshot)]() -> Task<> {
        saveNow(snapshot, /*retainNewest=*/true);
        co_return;
    });
}

Task<OutputRoutingSnapshot> OutputRoutingBindingRepository::recover()
{
    return m_queue.run([this]() -> Task<OutputRoutingSnapshot> { co_return recoverNow(); });
}

Task<> OutputRoutingBindingRepository::removeAll()
{
    return m_queue.run([this]() -> Task<> {
        removeAllNow();
        co_return;
    });
}

OutputRoutingBindingLoad OutputRoutingBindingRepository::loadNow()
{
    // Once a result is remembered the folder is not read again until removeAllNow() clears it.
    // Saving and recovering replace the result in memory.
    if (m_cached)
        return *m_cached;
    const auto files = listGenerationFiles();
    OutputRoutingBindingLoad result;
    std::optional<OutputRoutingSnapshot> lastKnown;
    if (files.empty()) {
        if (!host::pathExists(legacyFile())) {
            result = OutputRoutingBindingsAbsent{};
            // Generation 0 without bindings is the starting point of an empty folder. A first save
            // of exactly that state finds nothing to write, while generation 0 with bindings is
            // refused as different content.
            lastKnown = OutputRoutingSnapshot(0, {});
        } else if (auto legacy = readUsable(legacyFile(), std::nullopt)) {
            // The unnumbered name carries no generation to compare with, so the one in the payload
            // is taken as it stands.
            result = OutputRoutingBindingsLoaded{*legacy};
            lastKnown = legacy;
        } else {
            result = OutputRoutingBindingsRecoveryRequired{};
        }
    } else if (auto newest = readUsable(files.front().path, files.front().generation)) {
        // The payload must hold the same generation as the file name; a file renamed to another
        // number is treated like a damaged one.
        result = OutputRoutingBindingsLoaded{*newest};
        lastKnown = newest;
    } else {
        std::optional<OutputRoutingSnapshot> fallback;
        // Goes from the second highest downwards and stops at the first usable file. With 9 and 8
        // damaged and 7 readable, the fallback is 7; with none readable it stays empty.
        for (auto file = files.begin() + 1; file != files.end() && !fallback; ++file)
            fallback = readUsable(file->path, file->generation);
        result = OutputRoutingBindingsRecoveryRequired{fallback};
        lastKnown = fallback;
    }
    // Both fields are set together at the very end, so an exception above leaves them as they
    // were.
    m_cached = result;
    m_lastKnown = lastKnown;
    return result;
}

void OutputRoutingBindingRepository::saveNow(const OutputRoutingSnapshot &snapshot, bool retainNewest)
{
    // This call also loads the folder when save() is the first operation, which gives m_lastKnown
    // its value for the checks below. recoverNow() has already replaced m_cached when it gets
    // here, so its own save passes.
    if (std::holds_alternative<OutputRoutingBindingsRecoveryRequired>(loadNow()))
        throw StateError(QStringLiteral("routing bindings require explicit recovery"));
    const auto sameGenerationOtherContent = [] {
        return StateError(QStringLiteral("routing binding generation already has different content"));
    };
    if (m_lastKnown) {
        if (snapshot.generation() < m_lastKnown->generation())
            throw StateError(QStringLiteral("routing binding generation cannot move backwards"));
        // Saving the state already in force again succeeds without a write and uses the chance to
        // finish a tidy-up still owed. The same number with other bindings is an error, because a
        // written generation never changes its content.
        if (snapshot.generation() == m_lastKnown->generation()) {
            if (snapshot.bindings() != m_lastKnown->bindings())
                throw sameGenerationOtherContent();
            if (m_tidyPending)
                tidyAfterWrite(retainNewest);
            return;
        }
    }
    if (!exclusive(snapshot))
        throw ArgumentError(QStringLiteral("snapshot"), QStringLiteral("bindings must be exclusive"));

    const QByteArray text = encodeOutputRoutingBindingFile(snapshot);
    if (const auto error = ensurePrivateDirectory(m_directory))
        throw FileErrorException(*error);
    const QString file = generationFile(snapshot.generation());
    // The file can already be there, for instance when an earlier save put it in place but could
    // not read it back to confirm it. Equal bindings then count as success without a second write,
    // so a retry goes through; other bindings are refused.
    if (host::pathExists(file)) {
        // A damaged file fails here with its format error; a newer one is never overwritten.
        try {
            if (decodeOutputRoutingBindingFile(host::readWholeFile(file), snapshot.generation()).bindings()
                != snapshot.bindings())
                throw sameGenerationOtherContent();
        } catch (const OutputRoutingNewerSchema &) {
            throw sameGenerationOtherContent();
        }
    } else {
        try {
            host::writeNewFileDurably(file, text, *m_clock);
        } catch (const FileErrorException &error) {
            // Only the folder's flush after the move can fail with the file in place: the
            // generation is written, and the flush is made again after this save.
            if (!writtenAs(file, snapshot))
                throw;
            warnAfterWrite(QStringLiteral("could not flush the routing folder after writing a binding generation"),
                           error);
            m_folderSyncPending = true;
        }
    }

    // Once the new generation is in place the save has succeeded: what follows only tidies up,
    // and what it cannot do now it does at the next save.
    m_lastKnown = snapshot;
    // m_lastKnown must change before anything else can fail, because recoverNow() compares it with
    // its own snapshot to tell whether the generation was written.
    m_cached = OutputRoutingBindingsLoaded{snapshot};
    tidyAfterWrite(retainNewest);
}

bool OutputRoutingBindingRepository::writtenAs(const QString &file, const OutputRoutingSnapshot &snapshot) const
{
    // Any trouble while reading back means false, and saveNow() then passes on the original write
    // error instead of a new one.
    try {
        return host::pathExists(file)
               && decodeOutputRoutingBindingFile(host::readWholeFile(file), snapshot.generation()).bindings()
                      == snapshot.bindings();
    } catch (const std::exception &) {
        return false;
    }
}

void OutputRoutingBindingRepository::warnAfterWrite(const QString &message, const std::exception &error) const
{
    Log::warn(QStringLiteral("playback_host.routing"), message, QString::fromUtf8(error.what()));
}

void OutputRoutingBindingRepository::tidyAfterWrite(bool retainNewest)
{
    // Cleared first; each step below that fails sets it again, so one failure does not stop the
    // remaining steps.
    m_tidyPending = false;
    if (m_folderSyncPending) {
        try {
            host::syncFolder(m_directory);
            // Cleared only after the flush went through; otherwise the debt stays for the next
            // tidy-up.
            m_folderSyncPending = false;
        } catch (const std::exception &error) {
            warnAfterWrite(QStringLiteral("could not flush the routing folder"), error);
            m_tidyPending = true;
        }
    }
    try {
        // loadNow() reads this file only when no generation file exists, so once a generation is
        // written it no longer counts.
        host::removeFileIfPresent(legacyFile());
    } catch (const std::exception &error) {
        warnAfterWrite(QStringLiteral("could not delete the routing binding file of the earlier layout"), error);
        m_tidyPending = true;
    }
    // Recovery passes false and leaves the numbered files alone. A later ordinary save prunes
    // them: with 10 recovered beside 9, 8 and 7, saving 11 keeps 11 and 10.
    if (!retainNewest)
        return;
    try {
        const auto files = listGenerationFiles();
        // The list runs from the highest down, so index 2 is the first file beyond the two newest.
        // Of 9, 8, 7 and 6, the files 7 and 6 go.
        for (size_t i = 2; i < files.size(); ++i) {
            try {
                host::removeFileIfPresent(files[i].path);
            } catch (const std::exception &error) {
                warnAfterWrite(QStringLiteral("could not delete an old routing binding generation"), error);
                m_tidyPending = true;
            }
        }
    } catch (const std::exception &error) {
        warnAfterWrite(QStringLiteral("could not list the routing binding generations"), error);
        m_tidyPending = true;
    }
}

OutputRoutingSnapshot OutputRoutingBindingRepository::recoverNow()
{
    // A copy is needed: `required` and `fallback` point into it and stay valid while m_cached is
    // replaced below.
    const auto loaded = loadNow();
    const auto *required = std::get_if<OutputRoutingBindingsRecoveryRequired>(&loaded);
    if (!required)
        throw StateError(QStringLiteral("routing bindings do not require recovery"));
    const auto files = listGenerationFiles();
    // Unreadable files count too, so the new file never lands on an occupied number. With 9
    // damaged and 7 as fallback the next generation is 10; with only a damaged unnumbered file it
    // is 1.
    const std::int64_t highest = files.empty() ? 0 : files.front().generation;
    // Adding 1 to the largest value would overflow.
    if (highest == std::numeric_limits<std::int64_t>::max())
        throw StateError(QStringLiteral("routing generation is exhausted"));
    const auto &fallback = required->fallback;
    OutputRoutingSnapshot next(highest + 1, fallback ? fallback->bindings() : std::vector<OutputBinding>{});

    // The save below starts from the fallback as the state in force. Should it fail, the
    // repository still needs recovery, so a retry of recover() is not refused.
    const auto cached = m_cached;
    const auto lastKnown = m_lastKnown;
    if (fallback)
        m_cached = OutputRoutingBindingsLoaded{*fallback};
    else
        m_cached = OutputRoutingBindingsAbsent{};
    // Either starting point lies below the new generation, so the check against moving backwards
    // in saveNow() lets it pass.
    m_lastKnown = fallback ? *fallback : OutputRoutingSnapshot(0, {});
    try {
        saveNow(next, /*retainNewest=*/false);
    } catch (...) {
        if (m_lastKnown != next) { // the new generation was not written
            m_cached = cached;
            m_lastKnown = lastKnown;
        }
        throw;
    }
    return next;
}

void OutputRoutingBindingRepository::removeAllNow()
{
    // Forgotten before the first deletion, so if one fails, the next load looks at what is really
    // left in the folder.
    m_cached.reset();
    m_lastKnown.reset();
    auto files = listGenerationFiles();
    // Deletes from the lowest generation up. If it stops halfway, the newest file is still there
    // and no older state takes its place.
    std::reverse(files.begin(), files.end());
    for (const auto &file : files)
        host::removeFileIfPresent(file.path);
    host::removeFileIfPresent(legacyFile());
}

} // namespace qavi
