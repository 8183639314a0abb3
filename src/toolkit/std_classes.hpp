// Classes of the standard library's kinds, made at module load: enum.Enum, collections.namedtuple.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "toolkit/toolkit.hpp"

namespace tk {

// A real enum.Enum class: members given as (name, value) pairs.
py::object make_enum(py::handle module, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members,
                     const char* base = "Enum");
// A real collections.namedtuple class.
py::object make_namedtuple(py::handle module, const char* name, const std::vector<std::string>& fields);

}  // namespace tk
