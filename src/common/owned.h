// Sole owner of one heap object, deleted with its owner. A plain pointer
// inside, so that a record holding owners keeps a standard layout on every
// compiler (the handle's state is reached by a cast from its first member).
#pragma once

#include <utility>

namespace zel {

template <typename T>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* object) : object_(object) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    ~Owned() { delete object_; }

    // Takes `object` (may be null) and deletes the one held before.
    void reset(T* object = nullptr) {
        T* old = std::exchange(object_, object);
        delete old;
    }

    T* get() const { return object_; }
    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool operator==(std::nullptr_t) const { return object_ == nullptr; }

private:
    T* object_ = nullptr;
};

// A new T owned from the start; throws std::bad_alloc as new does.
template <typename T, typename... Args>
Owned<T> MakeOwned(Args&&... args) {
    return Owned<T>(new T(std::forward<Args>(args)...));
}

}  // namespace zel
