/*
 * Joins the device id and the token of two controllers into one identity, with a generation number
 * for each. A change that leaves a controller with data advances its counter and is passed on as
 * changed(); currentIdentity() reads both controllers afresh and adds the counters.
 */
#include "features/schedule/data/controller_schedule_identity.h"

#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"

namespace qavi {

ControllerScheduleIdentity::ControllerScheduleIdentity(const PairedDeviceController &paired,
                                                       const DeviceTokenController &token, QObject *parent)
    : QObject(parent), m_paired(paired), m_token(token)
{
    // A value settled before the connections below exist is not signalled here, so it is counted
    // as generation 1.
    if (paired.state().hasData())
        m_pairedGeneration = 1;
    if (token.state().hasData())
        m_tokenGeneration = 1;
    connect(&paired, &StoredValueControllerBase::changed, this, [this] {
        if (!m_paired.state().hasData())
            return;
        // Advanced before the signal, so a listener that asks for the identity sees the new
        // generation.
        ++m_pairedGeneration;
        Q_EMIT changed();
    });
    connect(&token, &StoredValueControllerBase::changed, this, [this] {
        if (!m_token.state().hasData())
            return;
        ++m_tokenGeneration;
        Q_EMIT changed();
    });
}

std::optional<ScheduleIdentity> ControllerScheduleIdentity::currentIdentity() const
{
    const auto token = m_token.currentToken();
    const auto paired = m_paired.current();
    if (!token || token->isEmpty() || !paired || paired->deviceId.isEmpty())
        return std::nullopt;
    return ScheduleIdentity{paired->deviceId, m_pairedGeneration, *token, m_tokenGeneration};
}

bool ControllerScheduleIdentity::isSettled() const
{
    return m_paired.state().hasData() && m_token.state().hasData();
}

} // namespace qavi
