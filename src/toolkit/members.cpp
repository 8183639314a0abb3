// Members: the objects a toolkit class stores its C++ methods as, and the module functions.
//
// A member binds like a Python function (read from the class it is itself, so `Other.m = Base.m`
// binds again), carries a real inspect.Signature, binds its arguments with the interpreter's own
// messages, makes the zero-argument tk::super(self) work, and adds traceback entries when an
// exception passes through it: the statement that raised and the engine functions it was in
// (throw_sites.cpp), else the method and the C++ line that declares it.
#include <cxxabi.h>

#include <new>
#include <unordered_map>

#include "toolkit/throw_sites.hpp"
#include "toolkit/toolkit.hpp"

namespace tk {

// ---------------------------------------------------------------- cached lookups
py::object stdlib(const char* module, const char* name) {
    static std::unordered_map<std::string, PyObject*> cache;
    std::string key = std::string(module) + ":" + name;
    auto it = cache.find(key);
    if (it == cache.end())  // kept for the life of the process
        it = cache.emplace(key, lookup(module, name).release().ptr()).first;
    return py::reinterpret_borrow<py::object>(it->second);
}

// ---------------------------------------------------------------- declarations
bool Decl::has_params() const { return std::string(text).find('(') != std::string::npos; }

std::string Decl::name() const {
    std::string t(text);
    return t.substr(0, t.find('('));
}

std::string Decl::params() const {
    std::string t(text);
    size_t open = t.find('('), close = t.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        throw std::logic_error("malformed declaration '" + t + "'");
    return t.substr(open + 1, close - open - 1);
}

namespace detail {

#ifndef TK_SOURCE_ROOT
#error "TK_SOURCE_ROOT (the repository's root, with a trailing /) is set by tarvelo_toolkit in toolkit.cmake"
#endif

const std::string& source_root() {
    static const std::string root = TK_SOURCE_ROOT;
    return root;
}

std::string source_path(const char* file) {
    // Sources under the repository's root are named from it down, as a user finds them there; the
    // root is the build's, not guessed from folder names (a checkout may itself lie under a "src").
    std::string f = file ? file : "<engine>";
    const std::string& root = source_root();
    return f.size() > root.size() && f.compare(0, root.size(), root) == 0 ? f.substr(root.size()) : f;
}

namespace {

Kind kind_of(py::handle parameter) {
    py::object p = stdlib("inspect", "Parameter");
    py::object k = parameter.attr("kind");
    if (k.is(p.attr("POSITIONAL_ONLY"))) return Kind::PositionalOnly;
    if (k.is(p.attr("VAR_POSITIONAL"))) return Kind::VarPositional;
    if (k.is(p.attr("KEYWORD_ONLY"))) return Kind::KeywordOnly;
    if (k.is(p.attr("VAR_KEYWORD"))) return Kind::VarKeyword;
    return Kind::PositionalOrKeyword;
}

std::string quoted_list(const std::vector<std::string>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as the interpreter lists missing arguments.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& message) { raise(PyExc_TypeError, message); }

std::string type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

}  // namespace

std::shared_ptr<Callable> parse_params(const std::string& params, py::handle globals, Where where) {
    // The interpreter parses the list and evaluates the defaults, as for a def statement.
    py::object fn = builtin("eval")(py::str("lambda " + params + ": None"), globals);
    auto c = std::make_shared<Callable>();
    c->signature = stdlib("inspect", "signature")(fn);
    c->where = where;
    py::object empty = stdlib("inspect", "Parameter").attr("empty");
    for (py::handle p : c->signature.attr("parameters").attr("values")()) {
        py::object d = p.attr("default");
        c->params.push_back({p.attr("name").cast<std::string>(), kind_of(p), d.is(empty) ? py::object() : d});
    }
    return c;
}

std::vector<py::object> Callable::bind(PyObject* args, PyObject* kwargs) const {
    const std::string who = qualname + "()";
    std::vector<py::object> out(params.size());
    size_t n_positional = 0;
    long var_positional = -1, var_keyword = -1;
    for (size_t i = 0; i < params.size(); ++i) {
        Kind k = params[i].kind;
        if (k == Kind::PositionalOnly || k == Kind::PositionalOrKeyword) ++n_positional;
        if (k == Kind::VarPositional) var_positional = static_cast<long>(i);
        if (k == Kind::VarKeyword) var_keyword = static_cast<long>(i);
    }
    size_t given = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
    for (size_t i = 0; i < std::min(given, n_positional); ++i)
        out[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
    if (var_positional >= 0) {
        py::tuple rest(given > n_positional ? given - n_positional : 0);
        for (size_t i = n_positional; i < given; ++i)
            rest[i - n_positional] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
        out[var_positional] = rest;
    } else if (given > n_positional) {
        size_t required = 0, keyword_only_given = 0;
        for (size_t i = 0; i < n_positional; ++i)
            if (!params[i].default_value) ++required;
        for (const auto& p : params)
            if (p.kind == Kind::KeywordOnly && kwargs && PyDict_GetItemString(kwargs, p.name.c_str()))
                ++keyword_only_given;
        bool defaults = required != n_positional;
        std::string takes = defaults ? "from " + std::to_string(required) + " to " + std::to_string(n_positional)
                                     : std::to_string(n_positional);
        std::string also = keyword_only_given == 0
                               ? ""
                               : std::string(" positional argument") + (given == 1 ? "" : "s") + " (and " +
                                     std::to_string(keyword_only_given) + " keyword-only argument" +
                                     (keyword_only_given == 1 ? "" : "s") + ")";
        type_error(who + " takes " + takes + " positional argument" + (n_positional == 1 && !defaults ? "" : "s") +
                   " but " + std::to_string(given) + also + (given == 1 && keyword_only_given == 0 ? " was" : " were") +
                   " given");
    }
    py::dict extra;
    std::vector<std::string> positional_only_by_keyword;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            std::string name = py::str(key).cast<std::string>();
            long found = -1;
            bool positional_only = false;
            for (size_t i = 0; i < params.size(); ++i) {
                if (params[i].name != name) continue;
                Kind k = params[i].kind;
                if (k == Kind::PositionalOrKeyword || k == Kind::KeywordOnly) found = static_cast<long>(i);
                if (k == Kind::PositionalOnly) positional_only = true;
            }
            if (found >= 0) {
                if (out[found]) type_error(who + " got multiple values for argument '" + name + "'");
                out[found] = py::reinterpret_borrow<py::object>(value);
            } else if (var_keyword >= 0) {
                extra[key] = py::reinterpret_borrow<py::object>(value);
            } else if (positional_only) {
                positional_only_by_keyword.push_back(name);
            } else {
                type_error(who + " got an unexpected keyword argument '" + name + "'");
            }
        }
    }
    if (!positional_only_by_keyword.empty()) {
        std::string names;
        for (const auto& n : positional_only_by_keyword) names += (names.empty() ? "'" : ", '") + n + "'";
        type_error(who + " got some positional-only arguments passed as keyword arguments: " + names);
    }
    if (var_keyword >= 0) out[var_keyword] = extra;
    std::vector<std::string> missing_positional, missing_keyword;
    for (size_t i = 0; i < params.size(); ++i) {
        if (out[i]) continue;
        if (params[i].default_value) {
            out[i] = params[i].default_value;
            continue;
        }
        (params[i].kind == Kind::KeywordOnly ? missing_keyword : missing_positional).push_back(params[i].name);
    }
    auto missing = [&](const std::vector<std::string>& names, const char* what) {
        type_error(who + " missing " + std::to_string(names.size()) + " required " + what + " argument" +
                   (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
    };
    if (!missing_positional.empty()) missing(missing_positional, "positional");
    if (!missing_keyword.empty()) missing(missing_keyword, "keyword-only");
    return out;
}

void Callable::wrong_type(size_t index, const char* expected, py::handle value) const {
    type_error(qualname + "() expected " + expected + " for '" + params[index].name + "', got " + type_name(value));
}

bool arg<bool>::take(const Callable&, size_t, py::object& v) { return truth(v); }

double arg<double>::take(const Callable& c, size_t i, py::object& v) {
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) c.wrong_type(i, "a float", v);
    return v.cast<double>();
}

std::string arg<std::string>::take(const Callable& c, size_t i, py::object& v) {
    if (!PyUnicode_Check(v.ptr())) c.wrong_type(i, "a str", v);
    return v.cast<std::string>();
}

}  // namespace detail

// ---------------------------------------------------------------- the running method's class
namespace {

// Classes of the toolkit methods running on this thread, innermost last.
thread_local std::vector<PyObject*> running_classes;

struct Running {
    explicit Running(PyObject* cls) { running_classes.push_back(cls); }
    ~Running() { running_classes.pop_back(); }
};

}  // namespace

py::object current_class() {
    if (running_classes.empty() || !running_classes.back())
        raise(PyExc_RuntimeError, "super(): no enclosing engine method");
    return py::reinterpret_borrow<py::object>(running_classes.back());
}

py::object super(py::handle self) { return builtin("super")(current_class(), self); }

// ---------------------------------------------------------------- the member type
namespace {

using detail::Callable;

struct Member {
    PyObject_HEAD
    int classmethod;
    int abstract;
    // Set when the class is built: the name it is stored under, "Class.name", the module, the class.
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* owner;
    PyObject* doc;
    std::shared_ptr<Callable>* callable;  // the parameters and the body; never null
};

void m_clear_refs(Member* m) {
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->module);
    Py_CLEAR(m->owner);
    Py_CLEAR(m->doc);
}

void m_dealloc(PyObject* self) {
    auto* m = reinterpret_cast<Member*>(self);
    PyObject_GC_UnTrack(self);
    m_clear_refs(m);
    delete m->callable;
    m->callable = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int m_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* m = reinterpret_cast<Member*>(self);
    Py_VISIT(m->name);
    Py_VISIT(m->qualname);
    Py_VISIT(m->module);
    Py_VISIT(m->owner);
    Py_VISIT(m->doc);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int m_clear(PyObject* self) {
    m_clear_refs(reinterpret_cast<Member*>(self));
    return 0;
}

Callable& callable_of(Member* m) { return **m->callable; }

// Binds like a function (or a classmethod). Read from the class it returns itself, so that
// ABCMeta finds __isabstractmethod__ on subclasses; bound, the method wraps the member itself
// so that the bound object answers __isabstractmethod__ too, as a decorated function would.
PyObject* m_get(PyObject* self, PyObject* obj, PyObject* type) {
    auto* m = reinterpret_cast<Member*>(self);
    if (m->classmethod) {
        PyObject* owner = type ? type : reinterpret_cast<PyObject*>(Py_TYPE(obj));
        return PyMethod_New(self, owner);
    }
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// `thrown`, `type`: the exception object the body's error left as and its type (null: not known).
void add_traceback(Member* m, const void* thrown, const std::type_info* type) {
    Callable& c = callable_of(m);
    // The body's error is set: str() would first run the handler of a signal that is waiting (a
    // Ctrl-C), and the handler's own error would leave this function as a C++ exception, through
    // the interpreter's frames. The name is read without calling into Python; the handler runs at the
    // interpreter's next check.
    std::string name = c.qualname;
    if (m->qualname && PyUnicode_Check(m->qualname)) {
        PyObject *error_type, *value, *trace;
        PyErr_Fetch(&error_type, &value, &trace);
        if (const char* text = PyUnicode_AsUTF8(m->qualname)) name = text;
        PyErr_Clear();
        PyErr_Restore(error_type, value, trace);
    }
    if (detail::add_throw_frames(thrown, type, name)) return;
    _PyTraceback_Add(name.c_str(), detail::source_path(c.where.file).c_str(), c.where.line);
}

// A C++ exception leaving a body becomes the Python exception a C++ error maps to at any pybind11
// boundary (the engine registers no translators of its own). Returns the exception object it caught
// (null for one of no known type), for the traceback entries of its throw.
const void* set_python_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
        return &e;
    } catch (const py::builtin_exception& e) {
        e.set_error();
        return &e;
    } catch (const std::bad_alloc& e) {
        PyErr_NoMemory();
        return &e;
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
        return &e;
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
        return &e;
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return &e;
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return &e;
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return &e;
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return &e;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return &e;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in an engine method");
    }
    return nullptr;
}

PyObject* m_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* m = reinterpret_cast<Member*>(self);
    Callable& c = callable_of(m);
    Py_INCREF(self);  // the body may drop the last other reference (replacing the class attribute)
    py::object keep = py::reinterpret_steal<py::object>(self);
    Running running(m->owner);
    detail::MemberFrame frame;
    bool bound = false;
    PyObject* result = nullptr;
    const void* thrown = nullptr;
    const std::type_info* thrown_type = nullptr;
    try {
        std::vector<py::object> values = c.bind(args, kwargs);
        bound = true;
        result = c.body(c, values).release().ptr();
    } catch (...) {
        thrown_type = abi::__cxa_current_exception_type();
        thrown = set_python_error();
    }
    // A wrong call fails in the caller, as in Python; an error of the body passes through the member.
    if (!result && bound && PyErr_Occurred()) add_traceback(m, thrown, thrown_type);
    return result;
}

// Members are made only by the toolkit, always around a body.
PyObject* m_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
}

PyObject* m_isabstract(PyObject* self, void*) { return PyBool_FromLong(reinterpret_cast<Member*>(self)->abstract); }

// A function's __func__ is the member itself, as for a method object over a plain function.
PyObject* m_get_func(PyObject* self, void*) { return new_ref(self); }

PyObject* m_get_name(PyObject* self, void*) {
    auto* m = reinterpret_cast<Member*>(self);
    if (m->name) return new_ref(m->name);
    return PyUnicode_FromString(callable_of(m).qualname.c_str());
}

PyObject* m_get_qualname(PyObject* self, void*) {
    auto* m = reinterpret_cast<Member*>(self);
    if (m->qualname) return new_ref(m->qualname);
    return m_get_name(self, nullptr);
}

PyObject* m_get_module(PyObject* self, void*) {
    auto* m = reinterpret_cast<Member*>(self);
    return new_ref(m->module ? m->module : Py_None);
}

PyObject* m_get_doc(PyObject* self, void*) {
    auto* m = reinterpret_cast<Member*>(self);
    return new_ref(m->doc ? m->doc : Py_None);
}

int m_set_doc(PyObject* self, PyObject* value, void*) {
    auto* m = reinterpret_cast<Member*>(self);
    Py_XINCREF(value);
    Py_XSETREF(m->doc, value);
    return 0;
}

PyObject* m_get_signature(PyObject* self, void*) {
    return new_ref(callable_of(reinterpret_cast<Member*>(self)).signature.ptr());
}

PyObject* m_get_text_signature(PyObject* self, void*) {
    return PyObject_Str(callable_of(reinterpret_cast<Member*>(self)).signature.ptr());
}

// Like a function, a named member pickles (and copies) as a reference to "module.Class.name".
PyObject* m_reduce(PyObject* self, PyObject*) {
    auto* m = reinterpret_cast<Member*>(self);
    if (!m->qualname || !m->module) {
        PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return new_ref(m->qualname);
}

PyMethodDef m_methods[] = {
    {"__reduce__", m_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* m_repr(PyObject* self) {
    auto* m = reinterpret_cast<Member*>(self);
    const char* what = m->abstract ? "abstract member" : (m->owner ? "member" : "function");
    if (m->qualname) return PyUnicode_FromFormat("<%s %U>", what, m->qualname);
    return PyUnicode_FromFormat("<%s %s>", what, callable_of(m).qualname.c_str());
}

PyGetSetDef m_getset[] = {
    {"__isabstractmethod__", m_isabstract, nullptr, nullptr, nullptr},
    {"__func__", m_get_func, nullptr, nullptr, nullptr},
    {"__name__", m_get_name, nullptr, nullptr, nullptr},
    {"__doc__", m_get_doc, m_set_doc, nullptr, nullptr},
    {"__qualname__", m_get_qualname, nullptr, nullptr, nullptr},
    {"__module__", m_get_module, nullptr, nullptr, nullptr},
    {"__signature__", m_get_signature, nullptr, nullptr, nullptr},
    {"__text_signature__", m_get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* member_type() {
    static PyTypeObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(m_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(m_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(m_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(m_clear)},
            {Py_tp_descr_get, reinterpret_cast<void*>(m_get)},
            {Py_tp_call, reinterpret_cast<void*>(m_call)},
            {Py_tp_getset, m_getset},
            {Py_tp_methods, m_methods},
            {Py_tp_repr, reinterpret_cast<void*>(m_repr)},
            {0, nullptr},
        };
        PyType_Spec spec = {"tarvelo_toolkit.member", sizeof(Member), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                            slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(t);
    }();
    return type;
}

Member* as_member(py::handle h) {
    return Py_TYPE(h.ptr()) == member_type() ? reinterpret_cast<Member*>(h.ptr()) : nullptr;
}

}  // namespace

namespace detail {

py::object member(std::shared_ptr<Callable> c, bool classmethod, bool abstract, const char* doc) {
    if (!c || !c->body) throw std::logic_error("a member needs a declared body");
    py::object text = doc ? py::object(py::str(doc)) : py::object();
    auto* m = PyObject_GC_New(Member, member_type());
    if (!m) throw py::error_already_set();
    m->classmethod = classmethod ? 1 : 0;
    m->abstract = abstract ? 1 : 0;
    m->name = m->qualname = m->module = m->owner = nullptr;
    m->doc = text ? text.release().ptr() : nullptr;
    m->callable = new std::shared_ptr<Callable>(std::move(c));
    PyObject_GC_Track(reinterpret_cast<PyObject*>(m));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(m));
}

// Gives the members found in a class namespace value (directly, or inside a staticmethod,
// classmethod or property) the name they are stored under; a member already named elsewhere
// keeps its names, like a function keeps its __qualname__ when assigned to another class.
void name_members(py::handle value, const py::str& name, const py::str& qualname, const py::object& module) {
    if (Member* m = as_member(value)) {
        if (m->qualname) return;
        m->name = name.inc_ref().ptr();
        m->qualname = qualname.inc_ref().ptr();
        m->module = module.inc_ref().ptr();
        callable_of(m).qualname = qualname.cast<std::string>();
        return;
    }
    PyObject* v = value.ptr();
    if (PyObject_TypeCheck(v, &PyStaticMethod_Type) || PyObject_TypeCheck(v, &PyClassMethod_Type)) {
        name_members(value.attr("__func__"), name, qualname, module);
    } else if (PyObject_TypeCheck(v, &PyProperty_Type)) {
        for (const char* part : {"fget", "fset", "fdel"}) name_members(value.attr(part), name, qualname, module);
    }
}

// Records the class a member was defined in (what the zero-argument super() needs); a member taken
// from another class keeps its own.
void record_owner(py::handle value, py::handle cls) {
    if (Member* m = as_member(value)) {
        if (!m->owner) m->owner = cls.inc_ref().ptr();
        return;
    }
    PyObject* v = value.ptr();
    if (PyObject_TypeCheck(v, &PyStaticMethod_Type)) return;  // no super() in a static member
    if (PyObject_TypeCheck(v, &PyClassMethod_Type)) {
        record_owner(value.attr("__func__"), cls);
    } else if (PyObject_TypeCheck(v, &PyProperty_Type)) {
        for (const char* part : {"fget", "fset", "fdel"}) record_owner(value.attr(part), cls);
    }
}

}  // namespace detail

void name_function(py::handle m, const std::string& name, py::handle func) {
    py::str n(name);
    detail::name_members(func, n, n, m.attr("__name__"));
    m.attr(n) = func;
}

// ---------------------------------------------------------------- field constructors
ClassBuilder& ClassBuilder::def_fields(const char* params, Where where) {
    return fields(params, nullptr, where);
}

ClassBuilder& ClassBuilder::fields(const char* params, std::function<void(py::object)> then, Where where) {
    std::string list = std::string("self") + (std::string(params).empty() ? "" : ", ") + params;
    auto c = detail::parse_params(list, module_.attr("__dict__"), where);
    c->qualname = "__init__";
    std::vector<std::string> names;
    for (size_t i = 1; i < c->params.size(); ++i) names.push_back(c->params[i].name);
    c->body = [names, then](const detail::Callable&, std::vector<py::object>& a) {
        py::object self = a[0];
        for (size_t i = 0; i < names.size(); ++i) py::setattr(self, names[i].c_str(), a[i + 1]);
        if (then) then(self);
        return py::object(py::none());
    };
    // help() says what such a constructor does, which its signature alone does not.
    std::string doc = "Keeps each argument as the attribute of its name";
    for (size_t i = 0; i < names.size(); ++i) doc += (i ? ", `" : ": `") + names[i] + "`";
    doc += ".";
    return put("__init__", detail::member(std::move(c), false, false, doc.c_str()));
}

}  // namespace tk
