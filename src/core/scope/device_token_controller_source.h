#pragma once

#include "core/scope/device_token_source.h"
#include "core/storage/device_token_controller.h"

#include <memory>

namespace qavi {

// The keychain-backed token controller as the router and the device scope follow it: loading,
// failed (the keychain could not be read; the controller keeps trying) or ready with a token or none.
class DeviceTokenControllerSource final : public DeviceTokenSource {
public:
    explicit DeviceTokenControllerSource(std::unique_ptr<DeviceTokenController> controller)
        : m_controller(std::move(controller))
    {
    }

    DeviceTokenController &controller() const { return *m_controller; }

    DeviceTokenState deviceTokenState() const override
    {
        const auto &state = m_controller->state();
        if (state.hasData())
            return DeviceTokenState::ready(*state.valueOrPrevious());
        if (state.hasError())
            return DeviceTokenState::failed();
        return DeviceTokenState::loading();
    }

    QMetaObject::Connection subscribe(QObject *context, std::function<void()> onChange) override
    {
        return QObject::connect(m_controller.get(), &StoredValueControllerBase::changed, context, std::move(onChange));
    }

private:
    std::unique_ptr<DeviceTokenController> m_controller;
};

} // namespace qavi
