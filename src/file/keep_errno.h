// errno as it was when the object was made, put back when it goes: clean-up
// after a failure must not hide the failure's reason.
#pragma once

#include <cerrno>

namespace zel {

class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

private:
    int saved_;
};

}  // namespace zel
