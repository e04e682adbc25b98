// Opaque handles of one kind: the library hands out the address of an
// object it owns and looks every handle up before use, so that a null,
// foreign or destroyed handle gets a status instead of a crash. Lookups
// return shared ownership: a handle destroyed while an operation runs on it
// stays alive until that operation ends.
#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace pelmo::flashlib {

template <class Tag, class Object>
class HandleTable {
  public:
    // Null when out of memory.
    Tag* Add(std::shared_ptr<Object> object) {
        if (!object) return nullptr;
        Tag* handle = reinterpret_cast<Tag*>(object.get());
        try {
            std::lock_guard lock(m_mutex);
            m_objects.emplace(handle, std::move(object));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return handle;
    }

    template <class... Args>
    Tag* Create(Args&&... args) {
        std::shared_ptr<Object> object;
        try {
            object = std::make_shared<Object>(std::forward<Args>(args)...);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return Add(std::move(object));
    }

    std::shared_ptr<Object> Find(Tag* handle) const {
        if (!handle) return nullptr;
        std::lock_guard lock(m_mutex);
        auto it = m_objects.find(handle);
        return it == m_objects.end() ? nullptr : it->second;
    }

    // The object, so that the caller can finish with it outside the lock.
    std::shared_ptr<Object> Remove(Tag* handle) {
        std::lock_guard lock(m_mutex);
        auto it = m_objects.find(handle);
        if (it == m_objects.end()) return nullptr;
        std::shared_ptr<Object> object = std::move(it->second);
        m_objects.erase(it);
        return object;
    }

  private:
    mutable std::mutex m_mutex;
    std::unordered_map<Tag*, std::shared_ptr<Object>> m_objects;
};

}  // namespace pelmo::flashlib
