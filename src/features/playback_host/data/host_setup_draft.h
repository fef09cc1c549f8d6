#pragma once

// What the user chose for a player being added, as the setup draft file holds it: a checksum
// envelope of canonical JSON whose payload follows strict rules; anything else is refused.

#include "core/json/stored_json.h"
#include "features/playback_host/domain/host_records.h"
#include "features/playback_host/presentation/models/host_setup_models.h"

#include <QByteArrayView>
#include <QString>

namespace qavi {

struct HostSetupDraft {
    QString customerId;
    QString customerName;
    UsageMode usageMode = UsageMode::single;
    HostLocationOption location;
    QString deviceName;
    QString endpointId;
    bool listenTestAcknowledged = false;

    // The payload object (members in declaration order; the file holds them sorted).
    Json toJson() const;
    // Throws RecordFormatError with the text of the first broken rule.
    static HostSetupDraft fromJson(const Json &payload);

    bool operator==(const HostSetupDraft &) const = default;
};

// The file's text for a draft: the canonical envelope of its payload.
QByteArray hostSetupDraftFileText(const HostSetupDraft &draft);
// The draft of a file's text. Throws RecordFormatError: "host setup draft is not valid JSON", the
// envelope's shape rules (context "host_setup_draft_envelope"), "host setup draft checksum is
// invalid" when the digest or a byte of the text is not what writing the payload gives, then the
// payload's rules (fromJson).
HostSetupDraft parseHostSetupDraftFileText(QByteArrayView text);

} // namespace qavi
