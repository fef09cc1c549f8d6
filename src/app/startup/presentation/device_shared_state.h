#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace qavi {

// State that several pages of one device share (its schedule editors, its library), kept while
// some page or flow holds it; one of each kind per device token. The device's screens own it, so a
// page can only ever share the state of the device it was built for.
class DeviceSharedState {
public:
    template<typename T, typename Make>
    std::shared_ptr<T> get(const QString &deviceToken, Make &&make)
    {
        std::erase_if(m_states, [](const auto &entry) { return entry.second.expired(); });
        const auto key = std::make_pair(std::type_index(typeid(T)), deviceToken);
        if (std::shared_ptr<void> existing = m_states[key].lock())
            return std::static_pointer_cast<T>(std::move(existing));
        std::shared_ptr<T> made = make();
        m_states[key] = made;
        return made;
    }

private:
    std::map<std::pair<std::type_index, QString>, std::weak_ptr<void>> m_states;
};

// Holds the shared state for as long as the page lives.
template<typename T>
void keepWith(QWidget *page, std::shared_ptr<T> state)
{
    auto *holder = new QObject(page);
    QObject::connect(holder, &QObject::destroyed, [state]() mutable { state.reset(); });
}

} // namespace qavi
