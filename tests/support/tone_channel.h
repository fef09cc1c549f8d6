#pragma once

#include "core/async/clock.h"

#include <QString>

namespace qavi::test {

class FakeConnectService;
class LocalContentNetwork;

// The service's answers to a playing device: any channel asked for is "Lobby" with the one track
// `trackId` ("Song <trackId>"), a tone of `toneHz` lasting `length` that `content` serves as
// "/<trackId>.wav"; a play is granted its slot. Asked for `refusedChannel` (when given), the service
// refuses the device's token instead, as for a device revoked at the dashboard.
void answerOneToneChannel(FakeConnectService &service, LocalContentNetwork &content, const QString &trackId,
                          double toneHz, Duration length, const QString &refusedChannel = {});

} // namespace qavi::test
