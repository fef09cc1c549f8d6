// "downloads.json": an accepted file gives records whose numbers are in range, and what it gives
// is written and read back unchanged.

#include "fuzz_support.h"

#include "features/downloads/data/download_registry.h"

using namespace qavi;
using namespace std::chrono_literals;

// Decodes the input as a downloads document, checks the numbers of each accepted record, then
// encodes the records and decodes that text once more. The seeds give one finished download with
// its details filled in, one left mostly at its defaults, an empty list and a hand-written
// document with extreme numbers.
std::vector<QByteArray> qaviFuzzSeeds()
{
    DownloadedTrack done;
    done.id = QStringLiteral("t1");
    done.title = QStringLiteral("Caf\xc3\xa9 \xe2\x80\x94 Night");
    done.artist = QStringLiteral("Artist");
    done.playlistName = QStringLiteral("Evening");
    done.bytes = 5'000'000;
    done.receivedBytes = done.bytes;
    done.artworkUrl = QStringLiteral("https://img.example/a.png");
    done.channelId = QStringLiteral("ch-1");
    done.duration = 215'000ms;
    DownloadedTrack downloading;
    downloading.id = QStringLiteral("t2");
    downloading.status = DownloadStatus::downloading;
    // The last seed has the largest 64-bit duration and a size of -1. Both lie outside the range
    // checked below, so the decoder must refuse them or bring them into range.
    return {encodeDownloadsDocument({done, downloading}), encodeDownloadsDocument({}),
            QByteArray("{\"downloads\":[{\"id\":\"a\",\"durationMs\":9223372036854775807,\"bytes\":-1}]}")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto records = decodeDownloadsDocument(fuzz::bytesOf(data, size));
    if (!records)
        return 0;
    // 2^53, the limit up to which a double holds every whole number exactly.
    constexpr qint64 largest = qint64(1) << 53;
    for (const DownloadedTrack &record : *records) {
        fuzz::check(record.bytes >= 0 && record.bytes <= largest, "bytes out of range accepted");
        fuzz::check(record.duration >= Duration::zero() && record.duration <= Duration(std::chrono::milliseconds(largest)),
                    "duration out of range accepted");
    }
    const QByteArray written = encodeDownloadsDocument(*records);
    const auto again = decodeDownloadsDocument(written);
    fuzz::check(again.has_value(), "written file unreadable");
    // The first write may normalise what the input held; a second write must then give the same
    // bytes.
    fuzz::check(encodeDownloadsDocument(*again) == written, "written file is not stable");
    return 0;
}
