// Small helpers shared by the training-loop modules (header only: each module is its own library).
#pragma once

#include "toolkit/toolkit.hpp"

namespace loop {

// `event == name` with the interpreter's rules (an event equals its own name).
inline bool is_event(py::handle event, const char* name) {
    int r = PyObject_RichCompareBool(event.ptr(), py::str(name).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// kwargs.pop(name, default)
inline py::object pop(py::kwargs& kwargs, const char* name, py::object fallback) {
    py::str key(name);
    if (!tk::contains(kwargs, key)) return fallback;
    py::object value = kwargs[key];
    PyDict_DelItem(kwargs.ptr(), key.ptr());
    return value;
}

// Python's `getattr(obj, name, None)` that counts any failure of the lookup as absence.
inline py::object getattr_or_none(py::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(r);
}

inline py::object core(const char* name) { return tk::lookup("tarvelo.core.loop.extension_core", name); }
inline py::object ext(const char* name) { return tk::lookup("tarvelo.core.loop.extension", name); }

// `state` without the given entries: what a pickled state must not carry (live objects).
inline py::dict drop_keys(py::dict state, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (tk::contains(state, name)) PyDict_DelItemString(state.ptr(), name);
    return state;
}

// The pickled state the extension's base class gives, without the given entries.
inline py::dict state_without(py::object self, std::initializer_list<const char*> names) {
    return drop_keys(tk::super(self).attr("__getstate__")(), names);
}

}  // namespace loop
