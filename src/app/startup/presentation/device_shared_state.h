#pragma once

#include "app/scope/device_scope.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <utility>

namespace qavi {

// State that several pages of one paired device share, kept while some page holds it. Keyed by the
// scope and its token: a scope is destroyed only after its pages.
template<typename T>
using DeviceStates = std::map<std::pair<const DeviceScope *, QString>, std::weak_ptr<T>>;

template<typename T, typename Make>
std::shared_ptr<T> sharedFor(DeviceStates<T> &states, DeviceScope &device, Make &&make)
{
    std::erase_if(states, [](const auto &entry) { return entry.second.expired(); });
    const auto key = std::make_pair(static_cast<const DeviceScope *>(&device), device.deviceToken());
    if (auto existing = states[key].lock())
        return existing;
    std::shared_ptr<T> made = make();
    states[key] = made;
    return made;
}

// Holds the shared state for as long as the page lives.
template<typename T>
void keepWith(QWidget *page, std::shared_ptr<T> state)
{
    auto *holder = new QObject(page);
    QObject::connect(holder, &QObject::destroyed, [state]() mutable { state.reset(); });
}

} // namespace qavi
