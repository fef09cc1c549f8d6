// The setup draft file: whatever the reader accepts is exactly the text the writer makes of the
// draft it returns.

#include "fuzz_support.h"

#include "core/storage/record_format_error.h"
#include "features/playback_host/data/host_setup_draft.h"

using namespace qavi;

std::vector<QByteArray> qaviFuzzSeeds()
{
    HostSetupDraft draft;
    draft.customerId = QStringLiteral("customer-7");
    draft.customerName = QStringLiteral("C\u00e0 ph\u00ea \"S\u00e0i G\u00f2n\"");
    draft.usageMode = UsageMode::multi;
    draft.location = HostLocationOption{QStringLiteral("zone-1"), QStringLiteral("branch-1"), QStringLiteral("District 1"),
                                        QStringLiteral("zone-1"), QStringLiteral("Lounge"), 0, 1, std::nullopt};
    draft.deviceName = QStringLiteral("Lounge player");
    draft.endpointId = QStringLiteral("alsa_output.usb-speakers");
    draft.listenTestAcknowledged = true;
    // Encoded before the changes below, so the seeds cover two different drafts: one without a
    // suggested name and one with it.
    const QByteArray written = hostSetupDraftFileText(draft);
    draft.usageMode = UsageMode::single;
    draft.location.suggestedDeviceName = QStringLiteral("Qu\u1ea7y bar");
    draft.location.registeredCount = 4;
    // This is 2^53 + 1, which a double cannot hold; a count passed through floating point would
    // come back changed.
    draft.location.allowedCount = 9007199254740993;
    // The second seed is the writer's text plus a newline. The reader must refuse it, because
    // accepting it would break the byte comparison in the target.
    return {written, written + "\n", hostSetupDraftFileText(draft), QByteArray(R"({"payload":{},"sha256":"00"})")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    HostSetupDraft draft;
    try {
        draft = parseHostSetupDraftFileText(bytes);
    } catch (const RecordFormatError &) {
        return 0;
    }
    // Compares raw bytes, not parsed values, so a file that differs only in spacing or member
    // order has to be refused by the reader.
    fuzz::check(hostSetupDraftFileText(draft) == bytes, "accepted draft is not the writer's text");
    return 0;
}
