#pragma once

#include "features/schedule/domain/own_schedule_ports.h"

#include <QObject>

namespace qavi {

class DeviceTokenController;
class PairedDeviceController;

// Who the device is, read from the process's paired-device and device-token controllers. Each
// controller's generation advances whenever it settles on a new value (a save, a clear, a new
// read), so that a re-pairing makes a new identity even when the id stays the same.
class ControllerScheduleIdentity final : public QObject, public ScheduleIdentitySource {
    Q_OBJECT

public:
    // Both controllers live for the process and outlive this object.
    ControllerScheduleIdentity(const PairedDeviceController &paired, const DeviceTokenController &token,
                               QObject *parent = nullptr);

    std::optional<ScheduleIdentity> currentIdentity() const override;
    // Both controllers hold a value (a read that failed is not settled either).
    bool isSettled() const override;
    quint64 pairedDeviceGeneration() const { return m_pairedGeneration; }
    quint64 deviceTokenGeneration() const { return m_tokenGeneration; }

Q_SIGNALS:
    // Either controller settled on a new value: the own schedule builds again.
    void changed();

private:
    const PairedDeviceController &m_paired;
    const DeviceTokenController &m_token;
    quint64 m_pairedGeneration = 0;
    quint64 m_tokenGeneration = 0;
};

} // namespace qavi
