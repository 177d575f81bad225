#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace hs {

// What a layer keeps for a connection, by its descriptor: nothing at all while the connection has
// nothing pending there, so that an idle connection costs one null pointer.
template <typename T>
struct FdTable {
    T* find(int fd) const {
        const auto index = static_cast<std::size_t>(fd);
        return index < slots.size() ? slots[index].get() : nullptr;
    }

    T& ensure(int fd) {
        const auto index = static_cast<std::size_t>(fd);
        if (index >= slots.size()) {
            slots.resize(index + 1);
        }
        if (!slots[index]) {
            slots[index] = std::make_unique<T>();
        }
        return *slots[index];
    }

    // Lets the entry of `fd` go; `before` sees it first (to give back what it had charged).
    template <typename Before>
    void release(int fd, Before before) {
        if (T* entry = find(fd)) {
            before(*entry);
            slots[static_cast<std::size_t>(fd)].reset();
        }
    }

    std::vector<std::unique_ptr<T>> slots;
};

}  // namespace hs
