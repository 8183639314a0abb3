// Recursion over caller data, bounded as the interpreter bounds its own.
#pragma once

#include "toolkit/toolkit.hpp"

namespace tk {

// Guards a recursion of C++ code over caller data, as the interpreter guards its own: a
// self-containing container or a structure nested deeper than the recursion limit raises
// RecursionError instead of overflowing the C stack. `where` completes "maximum recursion depth
// exceeded".
class RecursionGuard {
   public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace tk
