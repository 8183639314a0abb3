#include "toolkit/toolkit.hpp"

#include <structmember.h>

#include <cstdlib>
#include <map>
#include <set>

namespace tk {

// ---------------------------------------------------------------- import table
namespace {
// One per extension module: the toolkit is linked statically into each, with hidden symbols.
struct ImportTable {
    bool declared = false;  // a module without a table is not checked (the graph test refuses it)
    std::string self;       // the module's dotted name, known once its init runs
    std::map<std::string, std::set<std::string>> names;
};
ImportTable& import_table() {
    static ImportTable table;
    return table;
}

bool is_engine_module(const std::string& module) {
    for (const char* root : {"tarvelo", "brenholt"}) {
        std::string r(root);
        if (module == r || module.compare(0, r.size() + 1, r + ".") == 0) return true;
    }
    return false;
}

// Refuses an engine module or name the calling module's table does not declare (name: null for the
// module itself). Other libraries and the module's own names need no declaration.
void check_declared(const char* module, const char* name) {
    // Regenerating the tables (docs/module_graph.py tables) needs every module loadable meanwhile.
    static const bool unchecked = std::getenv("TARVELO_UNCHECKED_IMPORTS") != nullptr;
    const ImportTable& table = import_table();
    std::string target(module);
    if (unchecked || table.self.empty() || target == table.self || !is_engine_module(target)) return;
    auto it = table.names.find(target);
    // "*": the module names what it takes at run time (a class named by the configuration).
    if (it != table.names.end() && (name == nullptr || it->second.count(name) || it->second.count("*"))) return;
    std::string what = name ? "'" + std::string(name) + "' from " + target : target;
    PyErr_Format(PyExc_ImportError,
                 "%s takes %s, which its import table (IMPORTS at the top of the module) does not "
                 "declare; add it there",
                 table.self.c_str(), what.c_str());
    throw py::error_already_set();
}
}  // namespace

Imports::Imports(std::initializer_list<Entry> table) {
    import_table().declared = true;
    for (const Entry& entry : table) {
        auto& names = import_table().names[entry.first];
        for (const char* name : entry.second) names.insert(name);
    }
}

void detail::install_imports(py::handle module) {
    ImportTable& table = import_table();
    if (!table.declared) return;
    table.self = py::cast<std::string>(module.attr("__name__"));
    py::dict declared;
    for (const auto& [target, names] : table.names) {
        py::list items;
        for (const auto& name : names) items.append(py::str(name));
        declared[py::str(target)] = py::tuple(items);
    }
    module.attr("__imports__") = declared;
    // The table is the module's `from target import name` statements: each name becomes a module
    // global, read at call time through the module (so a patched global takes effect).
    for (const auto& [target, names] : table.names) {
        for (const auto& name : names) {
            if (name == "*") continue;
            module.attr(name.c_str()) = py::module_::import(target.c_str()).attr(name.c_str());
        }
    }
}

py::object import(const char* module) {
    check_declared(module, nullptr);
    return py::module_::import(module);
}

py::object lookup(const char* module, const char* name) {
    check_declared(module, name);
    return py::module_::import(module).attr(name);
}

// ---------------------------------------------------------------- raising
void raise(py::handle type) {
    PyErr_SetNone(type.ptr());
    throw py::error_already_set();
}

void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_object(py::handle type, py::handle arg) {
    PyErr_SetObject(type.ptr(), arg.ptr());
    throw py::error_already_set();
}

void raise_from(py::handle type, const std::string& message, py::error_already_set& cause) {
    py::object original = cause.value();
    if (cause.trace()) original.attr("__traceback__") = py::reinterpret_borrow<py::object>(cause.trace());
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    error.attr("__cause__") = original;
    cause.restore();
    PyErr_Clear();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- Python statements
bool truth(py::handle obj) {
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

namespace {
bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
}  // namespace

bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool less_equal(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool greater_equal(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

std::vector<py::object> unpack(py::handle obj, size_t n) {
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) {
        // As the statement: only a plain "not iterable" becomes the unpacking message; an error
        // raised by __iter__ itself passes unchanged.
        bool not_iterable = PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj.ptr())->tp_iter &&
                            !PySequence_Check(obj.ptr());
        if (!not_iterable)
            throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                   std::string(Py_TYPE(obj.ptr())->tp_name) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        if (items.size() == n) {
            Py_DECREF(item);
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (items.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(items.size()) + ")");
    return items;
}

py::object with_context(py::handle cm, const std::function<py::object(py::object)>& body) {
    // Special methods are looked up on the type, as the statement does.
    py::object type = py::type::of(cm);
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(cm);
    // __exit__ sees the body's exception; true from it suppresses the exception (result None).
    auto exit_with = [&](py::error_already_set& e) {
        auto or_none = [](const py::object& o) { return o ? o : py::object(py::none()); };
        return truth(exit(cm, or_none(e.type()), or_none(e.value()), or_none(e.trace())));
    };
    py::object result;
    try {
        try {
            result = body(value);
        } catch (const py::builtin_exception& e) {
            // A C++ error of the body (a failed cast, say) is the Python exception pybind11 would
            // make of it, and leaves the context like any other.
            e.set_error();
            throw py::error_already_set();
        } catch (const py::error_already_set&) {
            throw;
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        if (exit_with(e)) return py::none();
        throw;
    }
    exit(cm, py::none(), py::none(), py::none());
    return result;
}

// ---------------------------------------------------------------- assertions
bool assertions_enabled() {
    return lookup("sys", "flags").attr("optimize").cast<int>() == 0;
}

void assertion_failed() { raise(PyExc_AssertionError); }

void assertion_failed(const std::string& message) { raise(PyExc_AssertionError, message); }

// ---------------------------------------------------------------- text
std::string percent(const char* fmt, py::handle args) {
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_Format(py::str(fmt).ptr(), args.ptr()));
    if (!text) throw py::error_already_set();
    return text.cast<std::string>();
}

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

// ---------------------------------------------------------------- logger
Module init_logger(py::module_& m) {
    std::string name = m.attr("__name__").cast<std::string>();
    // Every module's logger: the toolkit's own doing, not an import of the module.
    m.attr("logger") = py::module_::import("tarvelo.logdesk").attr("getLogger")(name);
    return Module(name);
}

// ---------------------------------------------------------------- class builder
ClassBuilder::ClassBuilder(py::handle module, std::string name, std::vector<py::object> bases, Meta meta)
    : module_(py::reinterpret_borrow<py::object>(module)), name_(std::move(name)) {
    // An abstract class with no explicit base derives from abc.ABC, as `class X(ABC)` would.
    if (bases.empty() && meta == Meta::ABC) bases.push_back(lookup("abc", "ABC"));
    py::tuple b(bases.size());
    for (size_t i = 0; i < bases.size(); ++i) b[i] = bases[i];
    bases_ = b;
    meta_ = meta == Meta::ABC ? lookup("abc", "ABCMeta") : builtin("type");
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = py::str(name_);
}

ClassBuilder& ClassBuilder::nested_in(py::handle outer) {
    outer_ = py::reinterpret_borrow<py::object>(outer);
    ns_["__qualname__"] = py::str(outer.attr("__qualname__").cast<std::string>() + "." + name_);
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

ClassBuilder& ClassBuilder::metaclass(py::object meta) {
    meta_ = std::move(meta);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) { return put(name, std::move(value)); }

ClassBuilder& ClassBuilder::put(const char* name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

py::object ClassBuilder::staticmethod(py::object f) {
    PyObject* m = PyStaticMethod_New(f.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object ClassBuilder::make_property(py::object getter, py::object setter, const char* docstring) {
    py::object doc = docstring ? py::object(py::str(docstring)) : py::object(py::none());
    return builtin("property")(getter, setter, py::none(), doc);
}

py::object ClassBuilder::finish() {
    std::string prefix = ns_["__qualname__"].cast<std::string>() + ".";
    py::object module = ns_["__module__"];
    for (auto item : ns_) {
        if (!PyUnicode_Check(item.first.ptr())) continue;
        py::str key = py::reinterpret_borrow<py::str>(item.first);
        detail::name_members(item.second, key, py::str(prefix + key.cast<std::string>()), module);
    }
    py::object cls = meta_(py::str(name_), bases_, ns_);
    for (auto item : ns_) detail::record_owner(item.second, cls);
    if (outer_) {
        outer_.attr(name_.c_str()) = cls;
    } else {
        module_.attr(name_.c_str()) = cls;
    }
    return cls;
}

}  // namespace tk
