#include "toolkit/toolkit.hpp"

#include <structmember.h>

namespace tk {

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

void raise(const char* module, const char* name, const std::string& message) {
    py::object type = lookup(module, name);
    raise(type, message);
}

// ---------------------------------------------------------------- Python statements
bool truth(py::handle obj) {
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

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

py::object round(py::handle number, int ndigits) { return builtin("round")(number, ndigits); }

py::object round(py::handle number) { return builtin("round")(number); }

// ---------------------------------------------------------------- logger
Module init_logger(py::module_& m) {
    std::string name = m.attr("__name__").cast<std::string>();
    m.attr("logger") = call("tarvelo.logdesk", "getLogger", name);
    return Module(name);
}

// ---------------------------------------------------------------- super
py::object super(py::handle cls, py::handle self) { return builtin("super")(cls, self); }

py::object super(const ClassRef& cls, py::handle self) { return super(cls.get(), self); }

// ---------------------------------------------------------------- method members
// C++ callables stored on a class as methods. Like a Python function, a member read from the
// class is the member itself, so it binds again when assigned to another class (`Sub.m = Base.m`);
// read from an instance it is a bound method. Abstract members answer __isabstractmethod__ and
// keep their body, reachable through super().
namespace {

struct AbstractMember {
    PyObject_HEAD
    PyObject* func;
    int classmethod;
    int abstract;
    // Set when the class is built: the name it is stored under, "Class.name" and the module.
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
};

void am_dealloc(PyObject* self) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(am->func);
    Py_CLEAR(am->name);
    Py_CLEAR(am->qualname);
    Py_CLEAR(am->module);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int am_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    Py_VISIT(am->func);
    Py_VISIT(am->name);
    Py_VISIT(am->qualname);
    Py_VISIT(am->module);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int am_clear(PyObject* self) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    Py_CLEAR(am->func);
    Py_CLEAR(am->name);
    Py_CLEAR(am->qualname);
    Py_CLEAR(am->module);
    return 0;
}

// Binds like a function (or a classmethod). Read from the class it returns itself, so that
// ABCMeta finds __isabstractmethod__ on subclasses; bound, the method wraps the member itself
// so that the bound object answers __isabstractmethod__ too, as a decorated function would.
PyObject* am_get(PyObject* self, PyObject* obj, PyObject* type) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    if (am->classmethod) {
        PyObject* owner = type ? type : reinterpret_cast<PyObject*>(Py_TYPE(obj));
        return PyMethod_New(self, owner);
    }
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// After tp_clear (cyclic garbage collection) the member holds no callable; answer with an error
// rather than dereferencing it.
bool has_func(AbstractMember* am) {
    if (am->func) return true;
    PyErr_SetString(PyExc_TypeError, "the member holds no callable");
    return false;
}

PyObject* am_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    if (!has_func(am)) return nullptr;
    return PyObject_Call(am->func, args, kwargs);
}

// Members are made only by the toolkit, always around a callable.
PyObject* am_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

PyObject* am_isabstract(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<AbstractMember*>(self)->abstract);
}

PyObject* am_get_func(PyObject* self, void*) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    if (!has_func(am)) return nullptr;
    Py_INCREF(am->func);
    return am->func;
}

PyObject* am_get_attr_of_func(PyObject* self, void* name) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    if (!has_func(am)) return nullptr;
    return PyObject_GetAttrString(am->func, static_cast<const char*>(name));
}

PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
}

// The names the class gave the member, else those of the callable (the C++ function's own name).
PyObject* am_get_name(PyObject* self, void*) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    if (am->name) return new_ref(am->name);
    return am_get_attr_of_func(self, const_cast<char*>("__name__"));
}

PyObject* am_get_qualname(PyObject* self, void*) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    if (am->qualname) return new_ref(am->qualname);
    return am_get_attr_of_func(self, const_cast<char*>("__qualname__"));
}

PyObject* am_get_module(PyObject* self, void*) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    return new_ref(am->module ? am->module : Py_None);
}

// Like a function, a named member pickles (and copies) as a reference to "module.Class.name".
PyObject* am_reduce(PyObject* self, PyObject*) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    if (!am->qualname || !am->module) {
        PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return new_ref(am->qualname);
}

PyMethodDef am_methods[] = {
    {"__reduce__", am_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* am_repr(PyObject* self) {
    auto* am = reinterpret_cast<AbstractMember*>(self);
    if (!am->func) return PyUnicode_FromString("<empty member>");
    if (am->qualname)
        return PyUnicode_FromFormat(am->abstract ? "<abstract member %U>" : "<member %U>", am->qualname);
    return PyUnicode_FromFormat(am->abstract ? "<abstract member %R>" : "<member %R>", am->func);
}

PyGetSetDef am_getset[] = {
    {"__isabstractmethod__", am_isabstract, nullptr, nullptr, nullptr},
    {"__func__", am_get_func, nullptr, nullptr, nullptr},
    {"__wrapped__", am_get_func, nullptr, nullptr, nullptr},
    {"__name__", am_get_name, nullptr, nullptr, nullptr},
    {"__doc__", am_get_attr_of_func, nullptr, nullptr, const_cast<char*>("__doc__")},
    {"__qualname__", am_get_qualname, nullptr, nullptr, nullptr},
    {"__module__", am_get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* abstract_member_type() {
    static PyTypeObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(am_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(am_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(am_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(am_clear)},
            {Py_tp_descr_get, reinterpret_cast<void*>(am_get)},
            {Py_tp_call, reinterpret_cast<void*>(am_call)},
            {Py_tp_getset, am_getset},
            {Py_tp_methods, am_methods},
            {Py_tp_repr, reinterpret_cast<void*>(am_repr)},
            {0, nullptr},
        };
        PyType_Spec spec = {"tarvelo_toolkit.member", sizeof(AbstractMember), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(t);
    }();
    return type;
}

}  // namespace

namespace {

py::object make_member(py::object func, bool classmethod, bool abstract) {
    PyTypeObject* type = abstract_member_type();
    auto* am = PyObject_GC_New(AbstractMember, type);
    if (!am) throw py::error_already_set();
    am->func = func.release().ptr();
    am->classmethod = classmethod ? 1 : 0;
    am->abstract = abstract ? 1 : 0;
    am->name = am->qualname = am->module = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(am));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(am));
}

}  // namespace

namespace {

// Gives the members found in a class namespace value (directly, or inside a staticmethod,
// classmethod or property) the name they are stored under; a member already named elsewhere
// keeps its names.
void name_members(py::handle value, const py::str& name, const py::str& qualname, const py::object& module) {
    if (Py_TYPE(value.ptr()) == abstract_member_type()) {
        auto* am = reinterpret_cast<AbstractMember*>(value.ptr());
        if (am->qualname) return;
        am->name = name.inc_ref().ptr();
        am->qualname = qualname.inc_ref().ptr();
        am->module = module.inc_ref().ptr();
        return;
    }
    PyObject* v = value.ptr();
    if (PyObject_TypeCheck(v, &PyStaticMethod_Type) || PyObject_TypeCheck(v, &PyClassMethod_Type)) {
        name_members(value.attr("__func__"), name, qualname, module);
    } else if (PyObject_TypeCheck(v, &PyProperty_Type)) {
        for (const char* part : {"fget", "fset", "fdel"}) name_members(value.attr(part), name, qualname, module);
    }
}

}  // namespace

py::object abstract_member(py::object func, bool classmethod) { return make_member(std::move(func), classmethod, true); }

py::object instance_method(py::object func) { return make_member(std::move(func), false, false); }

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

const char* ClassBuilder::internal_name(const char* name) {
    std::string n(name);
    if (n == "__init__") return "_tk_init";
    if (n == "__setstate__") return "_tk_setstate";
    return name;
}

py::object ClassBuilder::classmethod(py::object f) {
    PyObject* m = PyClassMethod_New(f.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object ClassBuilder::staticmethod(py::object f) {
    PyObject* m = PyStaticMethod_New(f.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object ClassBuilder::make_property(py::object getter, py::object setter, bool abstract,
                                       const char* docstring) {
    if (abstract) {
        getter = abstract_member(getter);
        if (!setter.is_none()) setter = abstract_member(setter);
    }
    py::object doc = docstring ? py::object(py::str(docstring)) : py::object(py::none());
    return builtin("property")(getter, setter, py::none(), doc);
}

py::object ClassBuilder::finish() {
    std::string prefix = ns_["__qualname__"].cast<std::string>() + ".";
    py::object module = ns_["__module__"];
    for (auto item : ns_) {
        if (!PyUnicode_Check(item.first.ptr())) continue;
        py::str key = py::reinterpret_borrow<py::str>(item.first);
        name_members(item.second, key, py::str(prefix + key.cast<std::string>()), module);
    }
    py::object cls = meta_(py::str(name_), bases_, ns_);
    ref_.set(cls);
    if (outer_) {
        outer_.attr(name_.c_str()) = cls;
    } else {
        module_.attr(name_.c_str()) = cls;
    }
    return cls;
}

// ---------------------------------------------------------------- enums, named tuples
py::object make_enum(py::handle module, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members, const char* base) {
    py::list items;
    for (const auto& [key, value] : members) items.append(py::make_tuple(key, value));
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
