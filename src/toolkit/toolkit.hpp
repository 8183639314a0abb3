// The internal toolkit every engine module links.
//
// Engine classes are real Python classes (built through their metaclass at module load) whose
// method bodies are C++ callables. State lives in the instance __dict__, so pickle, deepcopy,
// cooperative super() chains and Python subclasses behave exactly as in plain Python.
//
// Every module includes this header, so an edit of it recompiles them all. Helpers only a few modules
// use live in headers of their own beside it (files.hpp, numbers.hpp, recursion.hpp, std_classes.hpp,
// words.hpp), which only those modules include: a new such helper goes into one of them, or a new one.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

namespace py = pybind11;

// Every engine module carries its import table before its body runs, so the body's own lookups are
// checked against it.
#undef PYBIND11_MODULE
#define PYBIND11_MODULE(name, variable, ...)                                               \
    static void PYBIND11_CONCAT(tk_module_body_, name)(::pybind11::module_&);               \
    PYBIND11_MODULE_PYINIT(name, ##__VA_ARGS__)                                             \
    PYBIND11_MODULE_EXEC(name, variable) {                                                  \
        ::tk::detail::install_imports(variable);                                            \
        PYBIND11_CONCAT(tk_module_body_, name)(variable);                                   \
    }                                                                                       \
    static void PYBIND11_CONCAT(tk_module_body_, name)(::pybind11::module_ & variable)
namespace tk::detail {
void install_imports(py::handle module);
}

namespace tk {

// ---------------------------------------------------------------- import table
// What a module takes from the other engine modules (tarvelo.*, brenholt.*), declared once at the top
// of the module, next to its includes:
//
//     static const tk::Imports IMPORTS{
//         {"tarvelo.core.tools", {"cast_tuple", "name_of"}},
//         {"tarvelo.texceptions", {"TUserError"}},
//     };
//
// The module then carries it as `__imports__` ({module: (names...)}), which the dependency-graph test
// reads; each listed name is bound as a module global before the module's body runs (the table is the
// module's `from module import names`), and tk::lookup / tk::import refuse an engine name the table
// does not list, so the table is the module's dependency list and cannot drift from the code. The
// name "*" admits any name of that module, for names known only at run time (a class the
// configuration names). One table per extension module (in the file holding PYBIND11_MODULE); the
// other sources of the same module share it.
class Imports {
   public:
    using Entry = std::pair<const char*, std::initializer_list<const char*>>;
    Imports(std::initializer_list<Entry> table);
};

// ---------------------------------------------------------------- call-time lookup
// `import module`; an engine module must be in the calling module's import table.
py::object import(const char* module);
// `from module import name`, at call time; an engine name must be in the calling module's table.
py::object lookup(const char* module, const char* name);
inline py::object builtin(const char* name) { return lookup("builtins", name); }
// The singleton NotImplemented, which marks class attributes an adaptor must fill.
inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }
inline bool is_not_implemented(py::handle h) { return h.ptr() == Py_NotImplemented; }
template <typename... A>
py::object call(const char* module, const char* name, A&&... args) {
    return lookup(module, name)(std::forward<A>(args)...);
}

// ---------------------------------------------------------------- raising
// Raise `type(*args)`; `type` may be a built-in or an engine exception class. An engine class is
// named through the module's own names, `tk::raise(mod.attr("TUserError"), message)` (the import
// table binds it), the one form for every engine error.
[[noreturn]] void raise(py::handle type);
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise_object(py::handle type, py::handle arg);
// `raise type(message) from cause`: the new error carries `cause` (with its traceback) as __cause__.
[[noreturn]] void raise_from(py::handle type, const std::string& message, py::error_already_set& cause);
inline py::handle TypeError() { return PyExc_TypeError; }
inline py::handle ValueError() { return PyExc_ValueError; }
inline py::handle KeyError() { return PyExc_KeyError; }
inline py::handle RuntimeError() { return PyExc_RuntimeError; }
inline py::handle AttributeError() { return PyExc_AttributeError; }
inline py::handle NotImplementedError() { return PyExc_NotImplementedError; }
inline py::handle IndexError() { return PyExc_IndexError; }

// ---------------------------------------------------------------- Python statements
// Python's truth test; unlike `if (handle)`, which only tests for a non-null pointer.
bool truth(py::handle obj);
// `item in container`, with the truth of whatever __contains__ answers (pybind11's .contains() casts it).
bool contains(py::handle container, py::handle item);
inline bool contains(py::handle container, const char* key) { return contains(container, py::str(key)); }
// `a == b`, with the truth of whatever __eq__ answers.
bool equal(py::handle a, py::handle b);
inline bool equal(py::handle a, const char* text) { return equal(a, py::str(text)); }
// `a < b`, `a <= b`, `a > b`, `a >= b`, with the truth of whatever the comparison answers.
bool less(py::handle a, py::handle b);
bool less_equal(py::handle a, py::handle b);
bool greater(py::handle a, py::handle b);
bool greater_equal(py::handle a, py::handle b);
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

// ---------------------------------------------------------------- cached lookups
// A name of the standard library (or builtins) looked up once and kept: for names nobody patches at
// run time (copy.deepcopy, abc.ABC, hashlib.md5 ...). Engine modules' own names stay call-time
// lookups (tk::lookup, tk::Module::attr), because tests and callers replace them.
py::object stdlib(const char* module, const char* name);

// ---------------------------------------------------------------- signatures
// Where a member was declared: caught at the call site of ClassBuilder::def and friends, so that a
// traceback through the engine names the line that defines the method.
struct Where {
    const char* file;
    int line;
};

// A method declaration as Python writes its `def` line: "name(self, a, b=None, *, c=1)". The
// parameter list is parsed by the interpreter itself; defaults are Python expressions evaluated once,
// at registration, in the module's namespace (so a default may name a module global).
struct Decl {
    Decl(const char* text, const char* file = __builtin_FILE(), int line = __builtin_LINE())
        : text(text), where{file, line} {}
    Decl(const std::string& text, const char* file = __builtin_FILE(), int line = __builtin_LINE())
        : owned(std::make_shared<std::string>(text)), text(owned->c_str()), where{file, line} {}
    std::shared_ptr<std::string> owned;
    const char* text;
    Where where;
    bool has_params() const;
    std::string name() const;    // text before "("
    std::string params() const;  // text between the parentheses
};

namespace detail {

enum class Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
    std::string name;
    Kind kind;
    py::object default_value;  // null: required
};

// One callable's parameters, its inspect.Signature, and the names its errors use.
struct Callable {
    std::vector<Param> params;
    py::object signature;  // inspect.Signature
    std::string qualname;  // "Class.method" once the class is built
    Where where{nullptr, 0};
    // The body: takes the bound arguments in parameter order (*args as a tuple, **kwargs as a dict).
    std::function<py::object(const Callable&, std::vector<py::object>&)> body;

    // Binds a call as the interpreter binds a def, with its messages.
    std::vector<py::object> bind(PyObject* args, PyObject* kwargs) const;
    [[noreturn]] void wrong_type(size_t index, const char* expected, py::handle value) const;
};

std::shared_ptr<Callable> parse_params(const std::string& params, py::handle globals, Where where);

// ---- typed arguments: a body's parameter types say how its arguments are taken.
template <typename T, typename = void>
struct arg {
    static T take(const Callable& c, size_t i, py::object& v) {
        static_assert(std::is_base_of_v<py::handle, T>, "body parameters are py::object, bool, int, double or std::string");
        if constexpr (std::is_same_v<T, py::object> || std::is_same_v<T, py::handle>) {
            return v;
        } else {
            if (!py::isinstance<T>(v)) c.wrong_type(i, expected_name(), v);
            return py::reinterpret_borrow<T>(v);
        }
    }
    static const char* expected_name() {
        if constexpr (std::is_same_v<T, py::list>) return "a list";
        else if constexpr (std::is_same_v<T, py::tuple> || std::is_same_v<T, py::args>) return "a tuple";
        else if constexpr (std::is_same_v<T, py::dict> || std::is_same_v<T, py::kwargs>) return "a dict";
        else if constexpr (std::is_same_v<T, py::str>) return "a str";
        else return "another type";
    }
};
template <>
struct arg<bool> {
    static bool take(const Callable&, size_t, py::object& v);
};
template <typename T>
struct arg<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static T take(const Callable& c, size_t i, py::object& v) {
        if (!PyLong_Check(v.ptr())) c.wrong_type(i, "an int", v);
        // The interpreter's own OverflowError for a value the C++ type cannot hold.
        long long x = PyLong_AsLongLong(v.ptr());
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (x < static_cast<long long>(std::numeric_limits<T>::min()) ||
            (x > 0 && static_cast<unsigned long long>(x) > static_cast<unsigned long long>(std::numeric_limits<T>::max())))
            tk::raise(PyExc_OverflowError, "Python int too large to convert to C integer");
        return static_cast<T>(x);
    }
};
template <>
struct arg<double> {
    static double take(const Callable& c, size_t i, py::object& v);
};
template <>
struct arg<std::string> {
    static std::string take(const Callable& c, size_t i, py::object& v);
};

template <typename F>
struct traits : traits<decltype(&std::decay_t<F>::operator())> {};
template <typename R, typename... A>
struct traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};
template <typename R, typename... A>
struct traits<R(A...)> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...) const> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...)> : traits<R (*)(A...)> {};

template <typename F, size_t... I>
py::object invoke(F& f, const Callable& c, std::vector<py::object>& a, std::index_sequence<I...>) {
    using T = traits<F>;
    using R = typename T::result;
    if constexpr (std::is_void_v<R>) {
        f(arg<std::decay_t<std::tuple_element_t<I, typename T::args>>>::take(c, I, a[I])...);
        return py::none();
    } else {
        if constexpr (std::is_convertible_v<std::decay_t<R>, py::object>)
            return py::object(f(arg<std::decay_t<std::tuple_element_t<I, typename T::args>>>::take(c, I, a[I])...));
        else
            return py::cast(f(arg<std::decay_t<std::tuple_element_t<I, typename T::args>>>::take(c, I, a[I])...));
    }
}

// A body taking as many parameters as the declaration lists; checked when the module loads.
template <typename F>
std::shared_ptr<Callable> make_callable(const Decl& decl, py::handle globals, F&& f) {
    if (!decl.has_params())
        throw std::logic_error("'" + std::string(decl.text) + "': a declaration needs its parameter list");
    auto c = parse_params(decl.params(), globals, decl.where);
    c->qualname = decl.name();  // until the class it is stored in names it "Class.name"
    constexpr size_t arity = traits<std::decay_t<F>>::arity;
    if (c->params.size() != arity)
        throw std::logic_error("'" + std::string(decl.text) + "' lists " + std::to_string(c->params.size()) +
                               " parameters but its body takes " + std::to_string(arity));
    c->body = [f = std::forward<F>(f)](const Callable& self, std::vector<py::object>& a) mutable {
        return invoke(f, self, a, std::make_index_sequence<arity>{});
    };
    return c;
}

// A member (method, function, property accessor) around a declared body: it binds calls with the
// interpreter's messages and adds the traceback entry of its declaration.
py::object member(std::shared_ptr<Callable> c, bool classmethod, bool abstract, const char* doc = nullptr);
void name_members(py::handle value, const py::str& name, const py::str& qualname, const py::object& module);
// Records `cls` as the class that defines the members of a namespace value (what tk::super(self) needs).
void record_owner(py::handle value, py::handle cls);

}  // namespace detail

// ---------------------------------------------------------------- classes
enum class Meta { Type, ABC };

// super() inside a toolkit method body: the class the running method was defined in, as Python's
// zero-argument super() finds it.
py::object super(py::handle self);
// The class the running toolkit method was defined in.
py::object current_class();

// A member made outside a class builder (a property's accessor, a method added to a foreign class):
// tk::function("fget(self)", body). It takes the name of the class attribute it is stored under.
// An abstract member keeps its body, answers __isabstractmethod__ = True and, read from the class, is
// itself, so that ABCMeta sees it on subclasses.
template <typename F>
py::object function(Decl decl, F&& f, bool abstract = false) {
    // Defaults, if any, are evaluated with the builtins only.
    return detail::member(detail::make_callable(decl, py::dict(), std::forward<F>(f)), false, abstract);
}

// Builds a class through its metaclass. With Meta::ABC and no bases the class derives from abc.ABC.
//
// Members are declared as Python declares them, the signature once, with an optional docstring:
//     b.def("absorb_native(self, other)", [](py::object self, py::object other) { ... }, "doc");
//     b.def_classmethod("build(cls, /, **kwargs)", [](py::object cls, py::kwargs kwargs) { ... });
//     b.def_fields("layer, name=None, native_depth=None");   // __init__ storing its arguments
// Body parameters are py::object (or a py::list/tuple/dict/str, checked), bool (Python's truth
// test), an integer type, double or std::string (checked, with a Python-style TypeError).
class ClassBuilder {
   public:
    ClassBuilder(py::handle module, std::string name, std::vector<py::object> bases = {},
                 Meta meta = Meta::Type);
    ClassBuilder(py::handle module, std::string name, Meta meta)
        : ClassBuilder(module, std::move(name), {}, meta) {}

    // Nest the class in another (sets __qualname__ "Outer.Name" and the outer attribute).
    ClassBuilder& nested_in(py::handle outer);
    ClassBuilder& doc(const char* text);
    ClassBuilder& metaclass(py::object meta);
    ClassBuilder& attr(const char* name, py::object value);

    template <typename F>
    ClassBuilder& def(Decl decl, F&& f, const char* doc = nullptr) {
        return put(decl.name().c_str(), make_member(decl, std::forward<F>(f), false, false, doc));
    }
    template <typename F>
    ClassBuilder& def_abstract(Decl decl, F&& f, const char* doc = nullptr) {
        return put(decl.name().c_str(), make_member(decl, std::forward<F>(f), false, true, doc));
    }
    template <typename F>
    ClassBuilder& def_classmethod(Decl decl, F&& f, const char* doc = nullptr) {
        return put(decl.name().c_str(), make_member(decl, std::forward<F>(f), true, false, doc));
    }
    template <typename F>
    ClassBuilder& def_abstract_classmethod(Decl decl, F&& f, const char* doc = nullptr) {
        return put(decl.name().c_str(), make_member(decl, std::forward<F>(f), true, true, doc));
    }
    // Abstract static member: a staticmethod around an abstract member, so the body is kept.
    template <typename F>
    ClassBuilder& def_abstract_static(Decl decl, F&& f, const char* doc = nullptr) {
        return put(decl.name().c_str(), staticmethod(make_member(decl, std::forward<F>(f), false, true, doc)));
    }
    template <typename F>
    ClassBuilder& def_static(Decl decl, F&& f, const char* doc = nullptr) {
        return put(decl.name().c_str(), staticmethod(make_member(decl, std::forward<F>(f), false, false, doc)));
    }
    // `def __init__(self, <params>)` that stores every parameter on the instance under its name, in
    // order; `then(self)`, when given, runs after (to call super().__init__ or derive more state).
    ClassBuilder& def_fields(const char* params, Where where = {__builtin_FILE(), __builtin_LINE()});
    template <typename F>
    ClassBuilder& def_fields(const char* params, F&& then, Where where = {__builtin_FILE(), __builtin_LINE()}) {
        return fields(params, std::function<void(py::object)>(std::forward<F>(then)), where);
    }
    // Property with a getter body `(self)` and an optional setter body `(self, value)`: the accessors
    // are members declared "fget(self)" and "fset(self, value)", so a wrong call, a wrong value type and
    // a traceback through them read as for a method named after the property.
    template <typename G>
    ClassBuilder& def_property(const char* name, G&& getter, const char* docstring = nullptr,
                               Where where = {__builtin_FILE(), __builtin_LINE()}) {
        return put(name, make_property(accessor(name, "fget(self)", std::forward<G>(getter), false, where), py::none(),
                                       docstring));
    }
    template <typename G, typename S>
    ClassBuilder& def_property(const char* name, G&& getter, S&& setter, const char* docstring = nullptr,
                               Where where = {__builtin_FILE(), __builtin_LINE()}) {
        return put(name, make_property(accessor(name, "fget(self)", std::forward<G>(getter), false, where),
                                       accessor(name, "fset(self, value)", std::forward<S>(setter), false, where),
                                       docstring));
    }
    // Abstract property: the getter (and the setter, when given) are marked abstract and keep
    // their bodies.
    template <typename G>
    ClassBuilder& def_abstract_property(const char* name, G&& getter, const char* docstring = nullptr,
                                        Where where = {__builtin_FILE(), __builtin_LINE()}) {
        return put(name, make_property(accessor(name, "fget(self)", std::forward<G>(getter), true, where), py::none(),
                                       docstring));
    }
    template <typename G, typename S>
    ClassBuilder& def_abstract_property(const char* name, G&& getter, S&& setter, const char* docstring = nullptr,
                                        Where where = {__builtin_FILE(), __builtin_LINE()}) {
        return put(name, make_property(accessor(name, "fget(self)", std::forward<G>(getter), true, where),
                                       accessor(name, "fset(self, value)", std::forward<S>(setter), true, where),
                                       docstring));
    }

    // Creates the class through its metaclass and stores it on the module (or outer class).
    py::object finish();

   private:
    template <typename F>
    py::object make_member(const Decl& decl, F&& f, bool classmethod, bool abstract, const char* doc) {
        auto c = detail::make_callable(decl, module_.attr("__dict__"), std::forward<F>(f));
        return detail::member(std::move(c), classmethod, abstract, doc);
    }
    template <typename F>
    py::object accessor(const char* name, const char* decl, F&& f, bool abstract, Where where) const {
        std::shared_ptr<detail::Callable> c;
        try {
            c = detail::make_callable(Decl(decl, where.file, where.line), py::dict(), std::forward<F>(f));
        } catch (const std::logic_error& e) {
            throw std::logic_error(name_ + "." + name + ": " + e.what());
        }
        return detail::member(std::move(c), false, abstract);
    }
    ClassBuilder& fields(const char* params, std::function<void(py::object)> then, Where where);
    static py::object staticmethod(py::object f);
    static py::object make_property(py::object getter, py::object setter, const char* docstring);
    ClassBuilder& put(const char* name, py::object value);

    py::object module_;
    py::object outer_;
    std::string name_;
    py::tuple bases_;
    py::object meta_;
    py::dict ns_;
};


// A module-level function, declared as Python declares it: def_function(m, "f(a, b=1)", body, "doc"),
// with a signature and Python's call errors.
void name_function(py::handle m, const std::string& name, py::handle func);
template <typename F>
py::object def_function(py::module_& m, Decl decl, F&& f, const char* doc = nullptr) {
    py::object func =
        detail::member(detail::make_callable(decl, m.attr("__dict__"), std::forward<F>(f)), false, false, doc);
    name_function(m, decl.name(), func);
    return func;
}

// A new list with the items of any iterable. Note that py::list(x) does NOT copy when x is
// already a list: iterate over a copy when the loop body may change the list.
inline py::list copy_list(py::handle iterable) { return tk::builtin("list")(iterable); }

// Reads `obj.__dict__` entries (used where a class keeps plain state in the instance dict).
inline py::dict instance_dict(py::handle self) { return self.attr("__dict__"); }

}  // namespace tk
