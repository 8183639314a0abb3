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
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

namespace py = pybind11;

// Every engine module is finished by the toolkit once its body has run: functions it made with a
// bare m.def get a signature and the interpreter's call errors, like those of tk::def_function.
#undef PYBIND11_MODULE
#define PYBIND11_MODULE(name, variable, ...)                                               \
    static void PYBIND11_CONCAT(tk_module_body_, name)(::pybind11::module_&);               \
    PYBIND11_MODULE_PYINIT(name, ##__VA_ARGS__)                                             \
    PYBIND11_MODULE_EXEC(name, variable) {                                                  \
        ::tk::detail::install_imports(variable);                                            \
        PYBIND11_CONCAT(tk_module_body_, name)(variable);                                   \
        ::tk::detail::adopt_module_functions(variable);                                     \
    }                                                                                       \
    static void PYBIND11_CONCAT(tk_module_body_, name)(::pybind11::module_ & variable)
namespace tk::detail {
void adopt_module_functions(py::handle module);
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
// reads, and tk::lookup / tk::import refuse an engine name the table does not list, so the table is the
// module's dependency list and cannot drift from the code. The name "*" admits any name of that
// module, for names known only at run time (a class the configuration names). One table per extension module (in the
// file holding PYBIND11_MODULE); the other sources of the same module share it.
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

// Guards a recursion of C++ code over caller data, as the interpreter guards its own: a
// self-containing container or a structure nested deeper than the recursion limit raises
// RecursionError instead of overflowing the C stack. `where` completes "maximum recursion depth
// exceeded".
class RecursionGuard {
   public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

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
// A plain name ("name") declares a member the old way, with pybind11 py::arg extras.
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
    // New-style body: takes the bound arguments in parameter order (*args as a tuple, **kwargs as a dict).
    std::function<py::object(const Callable&, std::vector<py::object>&)> body;

    // Binds a call as the interpreter binds a def, with its messages.
    std::vector<py::object> bind(PyObject* args, PyObject* kwargs) const;
    [[noreturn]] void wrong_type(size_t index, const char* expected, py::handle value) const;
};

std::shared_ptr<Callable> parse_params(const std::string& params, py::handle globals, Where where);
// The parameters pybind11 recorded for a function made with py::arg extras (names, defaults,
// py::pos_only, py::kw_only, py::args, py::kwargs).
std::shared_ptr<Callable> params_of_pybind(py::handle func, Where where);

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

// A member (method, function) around a new-style body or around a pybind11 function whose
// parameters were recorded; both bind calls with the interpreter's messages.
py::object member(std::shared_ptr<Callable> c, py::object func, bool classmethod, bool abstract);
void name_members(py::handle value, const py::str& name, const py::str& qualname, const py::object& module);
void adopt_members(py::handle value, py::handle cls);
void adopt_module_functions(py::handle module);

template <typename... A>
constexpr size_t count_var(std::tuple<A...>*) {
    return (size_t(0) + ... +
            size_t(std::is_same_v<std::decay_t<A>, py::args> || std::is_same_v<std::decay_t<A>, py::kwargs>));
}
// Whether pybind11 accepts `extra` as the annotations of a body (its own compile-time rule: no
// names at all, or one per parameter other than *args and **kwargs).
template <typename F, bool WithFirst, typename... Extra>
constexpr bool pybind_fits() {
    using A = typename traits<std::decay_t<F>>::args;
    constexpr size_t arity = traits<std::decay_t<F>>::arity;
    constexpr size_t named = (size_t(WithFirst) + ... + size_t(std::is_base_of_v<py::arg, Extra>));
    constexpr size_t var = count_var(static_cast<A*>(nullptr));
    return named == 0 || named + var == arity;
}
py::detail::function_record* pybind_record(py::handle func);

template <typename... Extra>
constexpr bool only_docs() {
    return (std::is_convertible_v<Extra, const char*> && ...);
}
template <typename... Extra>
const char* doc_of(const Extra&... extra) {
    const char* doc = nullptr;
    ((doc = [&](const auto& e) -> const char* {
          if constexpr (std::is_convertible_v<std::decay_t<decltype(e)>, const char*>) return e;
          else return doc;
      }(extra)),
     ...);
    return doc;
}

}  // namespace detail

// ---------------------------------------------------------------- classes
enum class Meta { Type, ABC };

// A class object that is filled in when the builder finishes; method bodies capture it to
// reach their own class before the class exists. New code uses tk::super(self) instead.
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
// super() inside a toolkit method body: the class the running method was defined in, as Python's
// zero-argument super() finds it.
py::object super(py::handle self);
// The class the running toolkit method was defined in.
py::object current_class();

// Wraps a callable as an abstract member that keeps its body: it binds like a method,
// answers __isabstractmethod__ = True, and returns itself when read from the class so that
// ABCMeta sees it on subclasses.
py::object abstract_member(py::object func, bool classmethod = false);
// Wraps a callable so that it binds as an instance method; read from the class it is itself, so it
// can be assigned to another class and still bind.
py::object instance_method(py::object func);

// A member made outside a class builder (a property's accessor, a method added to a foreign class):
// tk::function("fget(self)", body). It takes the name of the class attribute it is stored under.
template <typename F>
py::object function(Decl decl, F&& f, bool abstract = false) {
    if (!decl.has_params()) throw std::logic_error(std::string(decl.text) + ": a function needs its parameter list");
    // Defaults, if any, are evaluated with the builtins only.
    return detail::member(detail::make_callable(decl, py::dict(), std::forward<F>(f)), py::object(), false, abstract);
}

// Builds a class through its metaclass. With Meta::ABC and no bases the class derives from abc.ABC.
//
// Members are declared as Python declares them, the signature once:
//     b.def("absorb_native(self, other)", [](py::object self, py::object other) { ... });
//     b.def_classmethod("build(cls, /, **kwargs)", [](py::object cls, py::kwargs kwargs) { ... });
//     b.def_fields("layer, name=None, native_depth=None");   // __init__ storing its arguments
// Body parameters are py::object (or a py::list/tuple/dict/str, checked), bool (Python's truth
// test), an integer type, double or std::string (checked, with a Python-style TypeError).
// The old form, a bare name with py::arg extras, still works and gets the same signature and errors.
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
    ClassBuilder& def(Decl decl, F&& f, const Extra&... extra) {
        return put(decl.name().c_str(), make_member<true>(decl, std::forward<F>(f), false, false, "self", extra...));
    }
    template <typename F, typename... Extra>
    ClassBuilder& def_abstract(Decl decl, F&& f, const Extra&... extra) {
        return put(decl.name().c_str(), make_member<true>(decl, std::forward<F>(f), false, true, "self", extra...));
    }
    template <typename F, typename... Extra>
    ClassBuilder& def_classmethod(Decl decl, F&& f, const Extra&... extra) {
        return put(decl.name().c_str(), make_member<true>(decl, std::forward<F>(f), true, false, "cls", extra...));
    }
    template <typename F, typename... Extra>
    ClassBuilder& def_abstract_classmethod(Decl decl, F&& f, const Extra&... extra) {
        return put(decl.name().c_str(), make_member<true>(decl, std::forward<F>(f), true, true, "cls", extra...));
    }
    // Abstract static member: a staticmethod around an abstract member, so the body is kept.
    template <typename F, typename... Extra>
    ClassBuilder& def_abstract_static(Decl decl, F&& f, const Extra&... extra) {
        return put(decl.name().c_str(),
                   staticmethod(make_member<false>(decl, std::forward<F>(f), false, true, nullptr, extra...)));
    }
    template <typename F, typename... Extra>
    ClassBuilder& def_static(Decl decl, F&& f, const Extra&... extra) {
        return put(decl.name().c_str(),
                   staticmethod(make_member<false>(decl, std::forward<F>(f), false, false, nullptr, extra...)));
    }
    // `def __init__(self, <params>)` that stores every parameter on the instance under its name, in
    // order; `then(self)`, when given, runs after (to call super().__init__ or derive more state).
    ClassBuilder& def_fields(const char* params, Where where = {__builtin_FILE(), __builtin_LINE()});
    template <typename F>
    ClassBuilder& def_fields(const char* params, F&& then, Where where = {__builtin_FILE(), __builtin_LINE()}) {
        return fields(params, std::function<void(py::object)>(std::forward<F>(then)), where);
    }
    // Property with a getter `(self) -> object` and an optional setter `(self, value)`.
    template <typename G>
    ClassBuilder& def_property(const char* name, G&& getter, const char* docstring = nullptr,
                               Where where = {__builtin_FILE(), __builtin_LINE()}) {
        return put(name, make_property(function(name, std::forward<G>(getter)), py::none(), false, docstring, where));
    }
    template <typename G, typename S>
    ClassBuilder& def_property(const char* name, G&& getter, S&& setter, const char* docstring = nullptr,
                               Where where = {__builtin_FILE(), __builtin_LINE()}) {
        return put(name, make_property(function(name, std::forward<G>(getter)),
                                       function(name, std::forward<S>(setter)), false, docstring, where));
    }
    // Abstract property: the getter (and the setter, when given) are marked abstract and keep
    // their bodies.
    template <typename G>
    ClassBuilder& def_abstract_property(const char* name, G&& getter, const char* docstring = nullptr,
                                        Where where = {__builtin_FILE(), __builtin_LINE()}) {
        return put(name, make_property(function(name, std::forward<G>(getter)), py::none(), true, docstring, where));
    }
    template <typename G, typename S>
    ClassBuilder& def_abstract_property(const char* name, G&& getter, S&& setter, const char* docstring = nullptr,
                                        Where where = {__builtin_FILE(), __builtin_LINE()}) {
        return put(name, make_property(function(name, std::forward<G>(getter)),
                                       function(name, std::forward<S>(setter)), true, docstring, where));
    }

    // Creates the class through its metaclass and stores it on the module (or outer class).
    py::object finish();

   private:
    template <bool WithFirst, typename F, typename... Extra>
    py::object make_member(const Decl& decl, F&& f, bool classmethod, bool abstract, const char* first,
                           const Extra&... extra) {
        if (decl.has_params()) {
            if constexpr (!detail::only_docs<Extra...>()) {
                throw std::logic_error(std::string(decl.text) + ": a declaration with parameters takes no py::arg");
            } else {
                auto c = detail::make_callable(decl, module_.attr("__dict__"), std::forward<F>(f));
                py::object m = detail::member(std::move(c), py::object(), classmethod, abstract);
                if (const char* d = detail::doc_of(extra...)) m.attr("__doc__") = py::str(d);
                return m;
            }
        } else if constexpr (detail::pybind_fits<F, WithFirst, Extra...>()) {
            py::object func;
            if constexpr (WithFirst) func = function(decl.text, std::forward<F>(f), py::arg(first), extra...);
            else func = function(decl.text, std::forward<F>(f), extra...);
            auto c = detail::params_of_pybind(func, decl.where);
            if (c) c->qualname = decl.name();
            return detail::member(std::move(c), func, classmethod, abstract);
        } else {
            throw std::logic_error(std::string(decl.text) + ": the py::arg names do not match the body's parameters");
        }
    }
    template <typename F, typename... Extra>
    static py::object function(const char* name, F&& f, const Extra&... extra) {
        return py::cpp_function(std::forward<F>(f), py::name(internal_name(name)), extra...);
    }
    ClassBuilder& fields(const char* params, std::function<void(py::object)> then, Where where);
    // pybind11 treats functions named __init__/__setstate__ as its own constructors.
    static const char* internal_name(const char* name);
    static py::object classmethod(py::object f);
    static py::object staticmethod(py::object f);
    static py::object make_property(py::object getter, py::object setter, bool abstract,
                                    const char* docstring, Where where);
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

// A module-level function, declared as Python declares it: def_function(m, "f(a, b=1)", body). The old
// form, a bare name with py::arg extras, still works; both get a signature and Python's call errors.
void name_function(py::handle m, const std::string& name, py::handle func);
template <typename F, typename... Extra>
py::object def_function(py::module_& m, Decl decl, F&& f, const Extra&... extra) {
    py::object func;
    if (decl.has_params()) {
        if constexpr (!detail::only_docs<Extra...>()) {
            throw std::logic_error(std::string(decl.text) + ": a declaration with parameters takes no py::arg");
        } else {
            func = detail::member(detail::make_callable(decl, m.attr("__dict__"), std::forward<F>(f)),
                                  py::object(), false, false);
            if (const char* d = detail::doc_of(extra...)) func.attr("__doc__") = py::str(d);
        }
    } else if constexpr (detail::pybind_fits<F, false, Extra...>()) {
        py::object raw = py::cpp_function(std::forward<F>(f), py::name(decl.text), extra...);
        auto c = detail::params_of_pybind(raw, decl.where);
        if (c) c->qualname = decl.name();
        func = detail::member(std::move(c), raw, false, false);
    } else {
        throw std::logic_error(std::string(decl.text) + ": the py::arg names do not match the body's parameters");
    }
    name_function(m, decl.name(), func);
    return func;
}

// A new list with the items of any iterable. Note that py::list(x) does NOT copy when x is
// already a list: iterate over a copy when the loop body may change the list.
inline py::list copy_list(py::handle iterable) { return tk::builtin("list")(iterable); }

// Reads `obj.__dict__` entries (used where a class keeps plain state in the instance dict).
inline py::dict instance_dict(py::handle self) { return self.attr("__dict__"); }

}  // namespace tk
