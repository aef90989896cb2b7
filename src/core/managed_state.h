#pragma once

// The managed state objects: built once by setup, shared by reference until the process ends,
// looked up by their type. The lookup holds the registry's lock only for the moment of the lookup.

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace welkinor {

class ManagedState {
public:
    // Hands an object to the application; a second object of the same type replaces the first.
    template<typename T>
    void manage(std::shared_ptr<T> object)
    {
        std::scoped_lock lock(m_mutex);
        m_objects[std::type_index(typeid(T))] = std::move(object);
    }

    // The object of that type, or null when none was handed over.
    template<typename T>
    std::shared_ptr<T> find() const
    {
        std::scoped_lock lock(m_mutex);
        auto it = m_objects.find(std::type_index(typeid(T)));
        if (it == m_objects.end())
            return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::any> m_objects;
};

}
