// The internal toolkit every engine module links.
//
// Engine classes are real Python classes (built through their metaclass at module load) whose
// method bodies are C++ callables. State lives in the instance __dict__, so pickle, deepcopy,
// cooperative super() chains and Python subclasses behave exactly as in plain Python.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tk {

// ---------------------------------------------------------------- call-time lookup
inline py::object import(const char* module) { return py::module_::import(module); }
inline py::object lookup(const char* module, const char* name) {
    return import(module).attr(name);
}
inline py::object builtin(const char* name) { return lookup("builtins", name); }
// The singleton NotImplemented, which marks class attributes an adaptor must fill.
inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }
inline bool is_not_implemented(py::handle h) { return h.ptr() == Py_NotImplemented; }
template <typename... A>
py::object call(const char* module, const char* name, A&&... args) {
    return lookup(module, name)(std::forward<A>(args)...);
}

// ---------------------------------------------------------------- raising
// Raise `type(*args)`; `type` may be a built-in or an engine exception class.
[[noreturn]] void raise(py::handle type);
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise_object(py::handle type, py::handle arg);
// Raise an exception class named in another module, looked up at call time.
[[noreturn]] void raise(const char* module, const char* name, const std::string& message);
inline py::handle TypeError() { return PyExc_TypeError; }
inline py::handle ValueError() { return PyExc_ValueError; }
inline py::handle KeyError() { return PyExc_KeyError; }
inline py::handle RuntimeError() { return PyExc_RuntimeError; }
inline py::handle AttributeError() { return PyExc_AttributeError; }
inline py::handle NotImplementedError() { return PyExc_NotImplementedError; }
inline py::handle IndexError() { return PyExc_IndexError; }
// True when the current Python exception (inside a catch of error_already_set) is of `type`.
inline bool matches(const py::error_already_set& e, py::handle type) { return e.matches(type); }

// ---------------------------------------------------------------- Python statements
// Python's truth test; unlike `if (handle)`, which only tests for a non-null pointer.
bool truth(py::handle obj);
// `a, b, ... = obj` with exactly `n` targets: Python's own TypeError/ValueError on a mismatch.
std::vector<py::object> unpack(py::handle obj, size_t n);
// `with cm as value: return body(value)`: the exception of the body reaches __exit__, which may
// suppress it (the result is then None), as in the `with` statement.
py::object with_context(py::handle cm, const std::function<py::object(py::object)>& body);

// ---------------------------------------------------------------- assertions
// Contract checks behave like Python's `assert`: skipped (the condition is not even evaluated)
// when the interpreter runs with -O.
bool assertions_enabled();
[[noreturn]] void assertion_failed();
[[noreturn]] void assertion_failed(const std::string& message);
#define TK_ASSERT(cond, ...)                                                         \
    do {                                                                             \
        if (::tk::assertions_enabled() && !(cond)) ::tk::assertion_failed(__VA_ARGS__); \
    } while (0)

// ---------------------------------------------------------------- text, as Python writes it
template <typename... A>
std::string format(const char* fmt, A&&... args) {
    return py::cast<std::string>(py::str(fmt).attr("format")(std::forward<A>(args)...));
}
// printf-style `fmt % args` (args: one object or a tuple).
std::string percent(const char* fmt, py::handle args);
std::string repr(py::handle obj);
std::string str(py::handle obj);
py::object round(py::handle number, int ndigits);
py::object round(py::handle number);

// ---------------------------------------------------------------- module logger
// The module's `logger` attribute is looked up at every call, so tests can replace it.
class Module {
   public:
    explicit Module(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    py::object get() const { return import(name_.c_str()); }
    py::object attr(const char* name) const { return get().attr(name); }
    py::object logger() const { return attr("logger"); }
    template <typename... A>
    void log(const char* level, A&&... args) const {
        logger().attr(level)(std::forward<A>(args)...);
    }
    template <typename... A> void debug(A&&... a) const { log("debug", std::forward<A>(a)...); }
    template <typename... A> void info(A&&... a) const { log("info", std::forward<A>(a)...); }
    template <typename... A> void userinfo(A&&... a) const { log("userinfo", std::forward<A>(a)...); }
    template <typename... A> void warning(A&&... a) const { log("warning", std::forward<A>(a)...); }
    template <typename... A> void error(A&&... a) const { log("error", std::forward<A>(a)...); }

   private:
    std::string name_;
};
// Sets `m.logger` to `tarvelo.logdesk.getLogger(m.__name__)` and returns a handle on the module.
Module init_logger(py::module_& m);

// ---------------------------------------------------------------- classes
enum class Meta { Type, ABC };

// A class object that is filled in when the builder finishes; method bodies capture it to
// reach their own class (super(), isinstance) before the class exists.
class ClassRef {
   public:
    ClassRef() : slot_(std::make_shared<PyObject*>(nullptr)) {}
    py::object get() const { return py::reinterpret_borrow<py::object>(*slot_); }
    explicit operator bool() const { return *slot_ != nullptr; }
    void set(py::handle cls) const {
        // Classes live for the life of the process: keep one strong reference forever.
        *slot_ = cls.inc_ref().ptr();
    }

   private:
    std::shared_ptr<PyObject*> slot_;
};

// super(cls, self)
py::object super(const ClassRef& cls, py::handle self);
py::object super(py::handle cls, py::handle self);

// Wraps a callable as an abstract member that keeps its body: it binds like a method,
// answers __isabstractmethod__ = True, and returns itself when read from the class so that
// ABCMeta sees it on subclasses.
py::object abstract_member(py::object func, bool classmethod = false);
// Wraps a callable so that it binds as an instance method; read from the class it is itself, so it
// can be assigned to another class and still bind.
py::object instance_method(py::object func);

// Builds a class through its metaclass. With Meta::ABC and no bases the class derives from abc.ABC.
class ClassBuilder {
   public:
    ClassBuilder(py::handle module, std::string name, std::vector<py::object> bases = {},
                 Meta meta = Meta::Type);
    ClassBuilder(py::handle module, std::string name, Meta meta)
        : ClassBuilder(module, std::move(name), {}, meta) {}

    ClassRef ref() const { return ref_; }
    // Nest the class in another (sets __qualname__ "Outer.Name" and the outer attribute).
    ClassBuilder& nested_in(py::handle outer);
    ClassBuilder& doc(const char* text);
    ClassBuilder& metaclass(py::object meta);
    ClassBuilder& attr(const char* name, py::object value);

    template <typename F, typename... Extra>
    ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
        return put(name, instance_method(function(name, std::forward<F>(f), py::arg("self"), extra...)));
    }
    template <typename F, typename... Extra>
    ClassBuilder& def_abstract(const char* name, F&& f, const Extra&... extra) {
        return put(name, abstract_member(function(name, std::forward<F>(f), py::arg("self"), extra...)));
    }
    template <typename F, typename... Extra>
    ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
        return put(name, classmethod(function(name, std::forward<F>(f), py::arg("cls"), extra...)));
    }
    template <typename F, typename... Extra>
    ClassBuilder& def_abstract_classmethod(const char* name, F&& f, const Extra&... extra) {
        return put(name, abstract_member(function(name, std::forward<F>(f), py::arg("cls"), extra...), true));
    }
    // Abstract static member: a staticmethod around an abstract member, so the body is kept.
    template <typename F, typename... Extra>
    ClassBuilder& def_abstract_static(const char* name, F&& f, const Extra&... extra) {
        return put(name, staticmethod(abstract_member(function(name, std::forward<F>(f), extra...))));
    }
    template <typename F, typename... Extra>
    ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
        return put(name, staticmethod(function(name, std::forward<F>(f), extra...)));
    }
    // Property with a getter `(self) -> object` and an optional setter `(self, value)`.
    template <typename G>
    ClassBuilder& def_property(const char* name, G&& getter, const char* docstring = nullptr) {
        return put(name, make_property(function(name, std::forward<G>(getter)), py::none(), false, docstring));
    }
    template <typename G, typename S>
    ClassBuilder& def_property(const char* name, G&& getter, S&& setter, const char* docstring = nullptr) {
        return put(name, make_property(function(name, std::forward<G>(getter)),
                                       function(name, std::forward<S>(setter)), false, docstring));
    }
    // Abstract property: the getter (and the setter, when given) are marked abstract and keep
    // their bodies.
    template <typename G>
    ClassBuilder& def_abstract_property(const char* name, G&& getter, const char* docstring = nullptr) {
        return put(name, make_property(function(name, std::forward<G>(getter)), py::none(), true, docstring));
    }
    template <typename G, typename S>
    ClassBuilder& def_abstract_property(const char* name, G&& getter, S&& setter,
                                        const char* docstring = nullptr) {
        return put(name, make_property(function(name, std::forward<G>(getter)),
                                       function(name, std::forward<S>(setter)), true, docstring));
    }

    // Creates the class through its metaclass and stores it on the module (or outer class).
    py::object finish();

   private:
    template <typename F, typename... Extra>
    static py::object function(const char* name, F&& f, const Extra&... extra) {
        return py::cpp_function(std::forward<F>(f), py::name(internal_name(name)), extra...);
    }
    // pybind11 treats functions named __init__/__setstate__ as its own constructors.
    static const char* internal_name(const char* name);
    static py::object classmethod(py::object f);
    static py::object staticmethod(py::object f);
    static py::object make_property(py::object getter, py::object setter, bool abstract,
                                    const char* docstring);
    ClassBuilder& put(const char* name, py::object value);

    py::object module_;
    py::object outer_;
    std::string name_;
    py::tuple bases_;
    py::object meta_;
    py::dict ns_;
    ClassRef ref_;
};

// A real enum.Enum class: members given as (name, value) pairs.
py::object make_enum(py::handle module, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members,
                     const char* base = "Enum");
// A real collections.namedtuple class.
py::object make_namedtuple(py::handle module, const char* name, const std::vector<std::string>& fields);

// Stores `f` as a module-level function (name, keyword names and defaults via py::arg).
template <typename F, typename... Extra>
void def_function(py::module_& m, const char* name, F&& f, const Extra&... extra) {
    m.def(name, std::forward<F>(f), extra...);
}

// A new list with the items of any iterable. Note that py::list(x) does NOT copy when x is
// already a list: iterate over a copy when the loop body may change the list.
inline py::list copy_list(py::handle iterable) { return tk::builtin("list")(iterable); }

// Reads `obj.__dict__` entries (used where a class keeps plain state in the instance dict).
inline py::dict instance_dict(py::handle self) { return self.attr("__dict__"); }

}  // namespace tk
