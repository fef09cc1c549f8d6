#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace qavi {

class DeviceMediaSession;
class QaviAudioHandler;

// A device runtime's binding to the process's media session: bound under the device's id when an
// engine first asks for it, the same binding while it lives, and bound again once the engine that
// held it has disposed it. Whether the system sees this device is the handler's selection, which
// the host sets for the device on screen.
class RuntimeMediaSessionBinding {
public:
    // Borrows the handler, which lives for the process (a handler gone binds nothing).
    RuntimeMediaSessionBinding(QaviAudioHandler &handler, QString deviceId);

    // The binding for a new engine; null when it could not be bound (logged).
    std::shared_ptr<DeviceMediaSession> current();

    // The function a device runtime's scope asks for its engine's binding.
    static std::function<std::shared_ptr<DeviceMediaSession>()> factory(QaviAudioHandler &handler, QString deviceId);

private:
    QPointer<QaviAudioHandler> m_handler;
    QString m_deviceId;
    std::shared_ptr<DeviceMediaSession> m_binding;
};

} // namespace qavi
