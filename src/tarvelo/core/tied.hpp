// Layers that share a weight, as gatherum.tied_groups finds them: one set of all their members.
#pragma once

#include <set>

#include "toolkit/toolkit.hpp"

namespace tied {

// Every layer of the groups `tied_groups(model)` returned, by identity.
inline std::set<PyObject*> members(py::handle groups) {
    std::set<PyObject*> out;
    for (py::handle group : groups)
        for (py::handle layer : group) out.insert(layer.ptr());
    return out;
}

}  // namespace tied
