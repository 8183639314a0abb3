// The parsed model module, split by concern: the layer tree and the Model (layer_tree.cpp), the
// computation-graph views (graph_views.cpp), the surgeon used outside a session (surgeons.cpp).
#pragma once

#include <string>

#include "toolkit/toolkit.hpp"

namespace model {

inline const char* MODULE = "tarvelo.framework.model";

// The module's own classes, looked up at call time (a test may patch them).
inline py::object cls_of(const char* name) { return tk::lookup(MODULE, name); }
inline bool is_group(py::handle x) { return py::isinstance(x, cls_of("LayerGroup")); }

// The dotted native path of a layer or group, from its meta "native_parent" and "native_id".
std::string native_path(py::handle node);
// The leaves of a group, depth first.
py::list flat_leaves(py::handle group);

void define_layer_group(py::module_& m);
void define_graph_views(py::module_& m);
void define_one_shot_surgeon(py::module_& m);
void define_model(py::module_& m);

}  // namespace model
