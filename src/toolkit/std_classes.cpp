/*
 * Builds enum and namedtuple classes through the standard library's functional calls, sets each
 * class's module to the given module's __name__, and binds the class there under its name.
 */
#include "toolkit/std_classes.hpp"

namespace tk {

py::object make_enum(py::handle module, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members, const char* base) {
    py::list items;
    for (const auto& [key, value] : members) items.append(py::make_tuple(key, value));
    // `base` names the enum class to call, Enum by default; qualname is the bare name, so the
    // class reads as top-level in its module.
    py::object cls = lookup("enum", base)(name, items, py::arg("module") = module.attr("__name__"),
                                          py::arg("qualname") = name);
    module.attr(name) = cls;
    return cls;
}

py::object make_namedtuple(py::handle module, const char* name, const std::vector<std::string>& fields) {
    py::list f;
    for (const auto& field : fields) f.append(py::str(field));
    py::object cls = lookup("collections", "namedtuple")(name, f, py::arg("module") = module.attr("__name__"));
    module.attr(name) = cls;
    return cls;
}

}  // namespace tk
