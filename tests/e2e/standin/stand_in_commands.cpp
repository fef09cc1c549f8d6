// The driver's commands: each JSON line the harness sends is one command with one reply.

#include "stand_in_service.h"
#include "stand_in_wire.h"

#include "qavi/music/v1/gateway.pb.h"

namespace qavi::standin {

namespace v1 = qavi::music::v1;
using qavi::ConnectCode;

// ---- commands ----------------------------------------------------------------------------------

QJsonObject StandInService::handle(const QJsonObject &command)
{
    // A missing or non-text "cmd" becomes an empty string, which matches no branch and ends as an
    // unknown command. Every branch returns its own reply, so one command never falls through into
    // another.
    const QString name = command.value(QStringLiteral("cmd")).toString();
    if (name == u"quit") {
        // Only raises a flag; the reply is still returned to the caller.
        m_quit = true;
        return ok(name);
    }
    if (name == u"pairing") {
        QJsonObject reply = ok(name);
        reply.insert(QStringLiteral("codes"), QJsonArray::fromStringList(m_codes));
        reply.insert(QStringLiteral("sessions"), QJsonArray::fromStringList(m_pairingSessionIds));
        return reply;
    }
    if (name == u"claim")
        return claim(command);
    if (name == u"gateway")
        return gateway(command);
    if (name == u"published") {
        QJsonObject reply = ok(name);
        // The list is not cleared by reading, so each reply holds everything collected so far.
        reply.insert(QStringLiteral("states"), m_published);
        return reply;
    }
    if (name == u"slot")
        return addSlot(command);
    // Only confirms that the station exists. It changes nothing and tells the player nothing;
    // starting one goes through the "gateway" command.
    if (name == u"station") {
        const QString id = command.value(QStringLiteral("station")).toString();
        for (const auto &station : std::as_const(m_stations)) {
            if (station.id == id)
                return ok(name);
        }
        return failed(name, QStringLiteral("no such station"));
    }
    // Has to come before the general cdn branch, which insists on "up" and would turn this form
    // down.
    if (name == u"cdn" && command.contains(QStringLiteral("stallAfter"))) {
        // The default of -1 makes a missing or non-numeric value fail the check below, while 0
        // stays valid and lifts the stall.
        const qint64 bytes = command.value(QStringLiteral("stallAfter")).toInteger(-1);
        if (bytes < 0)
            return failed(name, QStringLiteral("stallAfter must be a byte count (0: no stall)"));
        m_stallAfter = bytes;
        if (bytes == 0) {
            // The latest stalled body goes on; earlier ones stay stuck until the player gives up on them.
            while (m_cdn->pushNext()) {
            }
        }
        qInfo().noquote() << "stand-in: cdn bodies stall after" << bytes << "bytes";
        return ok(name);
    }
    if (name == u"cdn" || name == u"api") {
        // The type is checked first because toBool() turns a missing value into false, and a
        // malformed command would then take the service down.
        if (!command.value(QStringLiteral("up")).isBool())
            return failed(name, QStringLiteral("\"up\" must be true or false"));
        const bool up = command.value(QStringLiteral("up")).toBool();
        if (name == u"api") {
            if (!m_api->setListening(up))
                return failed(name, QStringLiteral("cannot listen on the API port again"));
            // Streams do not outlast the API going down. Forgetting them here means later commands
            // are not pushed to dead ones, and the player has to subscribe again.
            if (!up)
                m_streams.clear();
        } else if (up) {
            // A repeated "up" succeeds because listen() is skipped when the server already
            // listens. The stored port is used again, so that addresses handed out with that port
            // keep working.
            if (!m_cdn->isListening() && !m_cdn->listen(QHostAddress::LocalHost, m_cdnPort))
                return failed(name, QStringLiteral("cannot listen on the content network's port again"));
        } else {
            // Closing the listener only stops new connections; closeAll() is there for the
            // transfers already running.
            m_cdn->close();
            m_cdn->closeAll();
        }
        qInfo().noquote() << "stand-in:" << name << (up ? "up" : "down");
        return ok(name);
    }
    if (name == u"fail") {
        // The next call of one provisioning method fails: "before" without any effect, "after"
        // once its work is done (the answer lost).
        const QString method = command.value(QStringLiteral("call")).toString();
        const QString when = command.value(QStringLiteral("when")).toString();
        const QString path = u"/qavi.music.v1.DeviceService/" + method;
        // A mistyped method would otherwise arm a failure that no call ever meets, and the test
        // would wait for nothing.
        if (!test::FakeProvisioningService::handles(path))
            return failed(name, u"no provisioning call " + method);
        // Only two words pass, so the choice below can treat anything other than "before" as
        // "after".
        if (when != u"before" && when != u"after")
            return failed(name, QStringLiteral("\"when\" must be \"before\" or \"after\""));
        m_provisioning->failNext(path, when == u"before" ? test::FakeProvisioningService::Failure::before
                                                         : test::FakeProvisioningService::Failure::after);
        qInfo().noquote() << "stand-in: the next" << method << "fails" << when << "its work";
        return ok(name);
    }
    if (name == u"refuse") {
        // The next calls of one provisioning method are refused with no effect, as a proxy or
        // gateway in front of the service would: a bare HTTP status ("status") or a Connect error
        // ("code", by its protocol name), "times" calls in a row (1 when not given).
        const QString method = command.value(QStringLiteral("call")).toString();
        const QString path = u"/qavi.music.v1.DeviceService/" + method;
        if (!test::FakeProvisioningService::handles(path))
            return failed(name, u"no provisioning call " + method);
        // A missing or non-numeric value gives 1; zero and negative counts are turned down below.
        const int times = command.value(QStringLiteral("times")).toInt(1);
        if (times < 1)
            return failed(name, QStringLiteral("\"times\" must be 1 or more"));
        // Starts empty because the two branches build the reply differently. Each branch either
        // fills it or returns a failure, so it holds a value when it is dereferenced further down.
        std::optional<test::FakeReply> refusal;
        QString described;
        // When both are given, "status" wins and "code" is not read.
        if (command.contains(QStringLiteral("status"))) {
            const int status = command.value(QStringLiteral("status")).toInt();
            // A value that is not a whole number reads as 0, so it fails this range check as well.
            if (status < 400 || status > 599)
                return failed(name, QStringLiteral("\"status\" must be an HTTP error status"));
            refusal = test::FakeReply::http(status, QByteArray("refused"));
            described = u"a bare HTTP " + QString::number(status);
        } else {
            const QString code = command.value(QStringLiteral("code")).toString();
            const std::optional<ConnectCode> known = connectCodeFromName(code);
            // An unknown name is reported to the driver and not replaced by some general error
            // code, which would make a test pass or fail for the wrong reason.
            if (!known)
                return failed(name, QStringLiteral("give \"status\" or a Connect \"code\" such as unauthenticated"));
            refusal = test::FakeReply::error(*known, QStringLiteral("refused by the stand-in"));
            described = u"Connect " + code;
        }
        // The reply is moved into the service, so it must not be used after this; the log line
        // uses the description kept apart.
        m_provisioning->refuseNext(path, std::move(*refusal), times);
        qInfo().noquote() << "stand-in: the next" << times << method << "call(s) are refused with" << described;
        return ok(name);
    }
    if (name == u"revoke")
        return revoke(command);
    if (name == u"support")
        return openSupportSession(command);
    if (name == u"records")
        return records(command);
    if (name == u"devices")
        return devices();
    return failed(name, QStringLiteral("unknown command"));
}

// Looks through the player pairing sessions first and then through the host pairings, and stops at
// the first success. Both sides of each comparison pass through normalizedCode(), so a code may be
// typed in any form which that function maps to the same text.
QJsonObject StandInService::claim(const QJsonObject &command)
{
    const QString code = normalizedCode(command.value(QStringLiteral("code")).toString());
    for (auto &[id, session] : m_pairings) {
        // A claimed session is passed over, so a code cannot be claimed twice here; the second try
        // goes on to the host pairings and normally ends as a failure.
        if (normalizedCode(session.code) != code || session.claimed)
            continue;
        // There is one paired player at a time: a new claim replaces the earlier device, including
        // its revoked mark. The counter is raised first, so the first id is dev-1, and the numbers
        // are not used again.
        m_device = StandInDevice{QStringLiteral("dev-%1").arg(++m_devicesMade), QStringLiteral("Front bar player"),
                                 session.platform, session.appVersion, u"qdv_"_qs + randomHex(24), false};
        // The session is held by reference, so these marks stay in the map and tie it to the
        // device just made.
        session.claimed = true;
        session.deviceId = m_device->id;
        qInfo().noquote() << "stand-in: claimed" << code << "as" << m_device->id;
        QJsonObject reply = ok(QStringLiteral("claim"));
        reply.insert(QStringLiteral("deviceId"), m_device->id);
        reply.insert(QStringLiteral("zoneId"), m_zoneId);
        return reply;
    }
    // A host's pairing: approved for the zone under the name the driver gives.
    for (const auto &[id, operation] : m_provisioning->operations) {
        // Operations that are not pairings are passed over even if their code matches.
        if (operation.pairing && normalizedCode(operation.code) == code) {
            const QString name = command.value(QStringLiteral("name")).toString(QStringLiteral("Front bar player"));
            // approve() gets the code as stored, not as the driver typed it. If it declines, the
            // search goes on and may end in the failure below. Success here carries no device or
            // zone id, unlike a claimed player session.
            if (m_provisioning->approve(operation.code, name))
                return ok(QStringLiteral("claim"));
        }
    }
    return failed(QStringLiteral("claim"), QStringLiteral("no open pairing session has that code"));
}

// Turns a driver's word into a command on the wire, stamps it and pushes it to the player. Success
// means that the command was pushed, not that the player has carried it out; the returned id is
// what ties later reports to it.
QJsonObject StandInService::gateway(const QJsonObject &command)
{
    const QString name = QStringLiteral("gateway");
    const QString what = command.value(QStringLiteral("command")).toString();
    v1::DeviceCommand wire;
    if (what == u"pause") {
        wire.set_type(v1::COMMAND_TYPE_PAUSE);
    } else if (what == u"play") {
        wire.set_type(v1::COMMAND_TYPE_PLAY);
    } else if (what == u"next") {
        // The driver's "next" is the protocol's skip.
        wire.set_type(v1::COMMAND_TYPE_SKIP);
    } else if (what == u"volume") {
        // The default of -1 lies outside the range, so a missing value is an error and not
        // silence. Both 0 and 100 are accepted.
        const int value = command.value(QStringLiteral("value")).toInt(-1);
        if (value < 0 || value > 100)
            return failed(name, QStringLiteral("volume needs a value of 0 to 100"));
        wire.set_type(v1::COMMAND_TYPE_SET_VOLUME);
        wire.set_volume(value);
    } else if (what == u"channel") {
        wire.set_type(v1::COMMAND_TYPE_SET_CHANNEL);
        // The id is passed on unchecked, so a driver can also send a channel the service does not
        // know. The same holds for the station below.
        wire.set_channel_id(utf8(command.value(QStringLiteral("channel")).toString()));
    } else if (what == u"station") {
        wire.set_type(v1::COMMAND_TYPE_SET_STATION);
        wire.set_station_id(utf8(command.value(QStringLiteral("station")).toString()));
        wire.set_station_version(1);
    } else {
        // Returns before an id is taken, so an unknown word leaves the counter and the name table
        // alone.
        return failed(name, u"unknown gateway command " + what);
    }
    // The counter is shared with addSlot(), so ids do not repeat across the two. It advances even
    // if the push fails, which leaves a gap in the numbers.
    const QString id = QStringLiteral("cmd-%1").arg(++m_commandsSent);
    // Recorded before the push, so the name is already there when anything refers to the id.
    m_commandNames.insert(id, what);
    wire.set_command_id(utf8(id));
    wire.set_origin(v1::COMMAND_ORIGIN_CUSTOMER_ADMIN);
    wire.set_issued_by_display_name("Stand-in operator");
    // Read once for both times, so the command is valid for exactly 300 seconds.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    setTime(wire.mutable_issued_at(), now);
    setTime(wire.mutable_expires_at(), now.addSecs(300));
    v1::SubscribeResponse frame;
    *frame.mutable_command() = wire;
    // With no stream open the command is lost, since nothing here keeps it for later; the driver
    // is told so instead of waiting for an effect.
    if (!pushCommand(test::envelopeOf(frame)))
        return failed(name, QStringLiteral("no gateway stream is open"));
    qInfo().noquote() << "stand-in: pushed" << what << "as" << id;
    QJsonObject reply = ok(name);
    reply.insert(QStringLiteral("commandId"), id);
    return reply;
}

// Adds one slot to the schedule and tells the player that something changed. All checks come
// first, so a refused command leaves the schedule, its version and the command counter as they
// were.
QJsonObject StandInService::addSlot(const QJsonObject &command)
{
    const QString name = QStringLiteral("slot");
    // Missing or malformed text gives an invalid time, which the check below catches.
    const QDateTime startsAt = QDateTime::fromString(command.value(QStringLiteral("startsAt")).toString(), Qt::ISODate);
    const QString channelId = command.value(QStringLiteral("channel")).toString();
    const int minutes = command.value(QStringLiteral("minutes")).toInt(0);
    if (!startsAt.isValid())
        return failed(name, QStringLiteral("startsAt is not an ISO-8601 time"));
    bool known = false;
    for (const auto &channel : std::as_const(m_channels))
        known = known || channel.id == channelId;
    if (!known)
        return failed(name, QStringLiteral("no such channel"));
    // The upper limit is 7 * 1440 = 10080 minutes. A missing value reads as 0 and is refused as
    // too short.
    if (minutes < 5 || minutes > 7 * 1440)
        return failed(name, QStringLiteral("minutes must be 5 to a week"));
    // The moment stays the same; only its clock reading moves into the service's zone, in which
    // devices() also asks for the current channel.
    m_schedule.addSlot(startsAt.toTimeZone(m_zone), minutes, channelId);
    // Raised after the slot is in and before the player hears of it, so the new number stands for
    // the new content.
    ++m_scheduleVersion;

    v1::DeviceCommand wire;
    // The command carries neither the slot nor the version. It is only a signal, and the player
    // has to fetch the schedule to see the change.
    wire.set_type(v1::COMMAND_TYPE_SCHEDULE_UPDATED);
    const QString id = QStringLiteral("cmd-%1").arg(++m_commandsSent);
    m_commandNames.insert(id, QStringLiteral("schedule"));
    wire.set_command_id(utf8(id));
    wire.set_origin(v1::COMMAND_ORIGIN_SCHEDULE);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    setTime(wire.mutable_issued_at(), now);
    setTime(wire.mutable_expires_at(), now.addSecs(300));
    v1::SubscribeResponse frame;
    *frame.mutable_command() = wire;
    // Unlike in gateway(), having no open stream is no failure: the slot is already stored.
    // "notified" tells the driver whether the player heard of it at once.
    const bool told = pushCommand(test::envelopeOf(frame));
    QJsonObject reply = ok(name);
    reply.insert(QStringLiteral("version"), m_scheduleVersion);
    reply.insert(QStringLiteral("notified"), told);
    return reply;
}

// With a "device" id this revokes a player that a host set up; without one it revokes the paired
// player. Both mark the device first and then end its streams with an authentication error.
QJsonObject StandInService::revoke(const QJsonObject &command)
{
    if (const QString hostDevice = command.value(QStringLiteral("device")).toString(); !hostDevice.isEmpty()) {
        for (auto &[id, operation] : m_provisioning->operations) {
            if (operation.deviceId != hostDevice)
                continue;
            // Set before the streams end, so a player that reconnects at once already meets the
            // revoked state.
            operation.state = test::FakeProvisioningService::revoked;
            // Streams of all host players share this table, so the token picks out the ones that
            // belong to this device.
            for (const auto &[stream, token] : std::as_const(m_streamTokens)) {
                // A stream may be gone or closed by now. The test for an empty token matters
                // because an operation without one would otherwise match any stream recorded with
                // an empty token.
                if (stream && stream->isOpen() && !operation.token.isEmpty() && token == operation.token)
                    stream->finish(test::endStreamErrorJson(ConnectCode::unauthenticated, QStringLiteral("device revoked")));
            }
            qInfo().noquote() << "stand-in: revoked host player" << hostDevice;
            return ok(QStringLiteral("revoke"));
        }
        return failed(QStringLiteral("revoke"), u"no host player " + hostDevice);
    }
    if (!m_device)
        return failed(QStringLiteral("revoke"), QStringLiteral("no device is paired"));
    // The device is marked and not removed, so devices() still lists it, while
    // openSupportSession() treats it as not paired.
    m_device->revoked = true;
    for (const auto &stream : std::as_const(m_streams)) {
        // Ends with an error on purpose: a plain finish() is how a support session makes the
        // player reconnect, and here it must learn that its access is gone.
        if (stream && stream->isOpen())
            stream->finish(test::endStreamErrorJson(ConnectCode::unauthenticated, QStringLiteral("device revoked")));
    }
    m_streams.clear();
    qInfo().noquote() << "stand-in: revoked" << m_device->id;
    return ok(QStringLiteral("revoke"));
}

QJsonObject StandInService::openSupportSession(const QJsonObject &command)
{
    // A session that support staff asked for and the venue approved before, active now for the
    // paired player (as the service reports it after the activation). The player learns of it at
    // its next reconciliation: its gateway stream ends normally and it connects again.
    const QString name = QStringLiteral("support");
    // A revoked player counts as not paired, since it could not connect again to learn of the
    // session.
    if (!m_device || m_device->revoked)
        return failed(name, QStringLiteral("no device is paired"));
    // Half an hour when not given; the range check below allows up to four hours.
    const int minutes = command.value(QStringLiteral("minutes")).toInt(30);
    if (minutes < 1 || minutes > 240)
        return failed(name, QStringLiteral("minutes must be 1 to 240"));
    // Replaces any earlier session, as only one is kept. The end is counted from now: the default
    // of 30 minutes gives 30 * 60 = 1800 seconds.
    m_support = StandInSupportSession{QStringLiteral("support-%1").arg(++m_supportSessionsOpened), m_device->id,
                                      v1::SUPPORT_SESSION_STATE_ACTIVE, v1::SUPPORT_SESSION_END_REASON_UNSPECIFIED,
                                      QDateTime::currentDateTimeUtc().addSecs(qint64(minutes) * 60)};
    for (const auto &stream : std::as_const(m_streams)) {
        if (stream && stream->isOpen())
            stream->finish();
    }
    // The ended streams are dropped at once, so a command pushed before the player returns does
    // not go to one of them.
    m_streams.clear();
    qInfo().noquote() << "stand-in: support session" << m_support->id << "active for" << m_device->id;
    QJsonObject reply = ok(name);
    reply.insert(QStringLiteral("sessionId"), m_support->id);
    return reply;
}

QJsonObject StandInService::records(const QJsonObject &command) const
{
    const QString kind = command.value(QStringLiteral("kind")).toString();
    // A fixed list separates a mistyped kind, which is an error, from a known kind with nothing
    // recorded yet, which gives an empty list.
    static const QStringList kinds{u"plays"_qs, u"downloads"_qs, u"logs"_qs, u"diagnostics"_qs, u"requests"_qs,
                                   u"liveLogs"_qs, u"consent"_qs, u"support"_qs};
    if (!kinds.contains(kind))
        return failed(QStringLiteral("records"), u"unknown kind " + kind);
    QJsonObject reply = ok(QStringLiteral("records"));
    // Looked up with find() because the method is const and operator[] would add an empty entry.
    const auto found = m_records.find(kind);
    reply.insert(QStringLiteral("records"), found == m_records.end() ? QJsonArray() : found->second);
    return reply;
}

QJsonObject StandInService::devices() const
{
    // Every device the service knows: the paired player and the players hosts set up, with the
    // channel each plays (the paired player: its week's channel now; a host's player: the first
    // of its channel list).
    QJsonArray list;
    if (m_device) {
        // Listed even when revoked, with the flag telling so. The channel is an empty text when
        // the schedule has none for the current time.
        list.append(QJsonObject{{QStringLiteral("id"), m_device->id},
                                {QStringLiteral("name"), m_device->name},
                                {QStringLiteral("host"), false},
                                {QStringLiteral("revoked"), m_device->revoked},
                                {QStringLiteral("channel"), m_schedule.channelAt(localNow()).value_or(QString())}});
    }
    for (const auto &[id, operation] : m_provisioning->operations) {
        // An operation without a device id has not produced a player yet, so there is nothing to
        // list.
        if (operation.deviceId.isEmpty())
            continue;
        // These rows carry "acknowledged", which the paired player's row lacks. A single state
        // backs both flags, so a revoked player no longer shows as acknowledged.
        list.append(QJsonObject{{QStringLiteral("id"), operation.deviceId},
                                {QStringLiteral("name"), operation.deviceName},
                                {QStringLiteral("host"), true},
                                {QStringLiteral("revoked"), operation.state == test::FakeProvisioningService::revoked},
                                {QStringLiteral("acknowledged"),
                                 operation.state == test::FakeProvisioningService::acknowledged},
                                {QStringLiteral("channel"), hostChannelOf(operation.deviceId)}});
    }
    QJsonObject reply = ok(QStringLiteral("devices"));
    reply.insert(QStringLiteral("devices"), list);
    return reply;
}

} // namespace qavi::standin
