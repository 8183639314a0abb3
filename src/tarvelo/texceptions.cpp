// The engine's exception kinds: plain subclasses of one built-in type each, told apart by type.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
};

namespace {

void kind(py::module_& m, const char* name, PyObject* base, const char* doc) {
    tk::ClassBuilder(m, name, {py::reinterpret_borrow<py::object>(base)}).doc(doc).finish();
}

}  // namespace

PYBIND11_MODULE(texceptions, m) {
    m.doc() = "Exception kinds of the engine.";
    kind(m, "NotSupportedError", PyExc_RuntimeError,
         "A behaviour the system does not support at all (unlike NotImplementedError, which marks "
         "an incomplete implementation or an abstract method).");
    kind(m, "CheckpointExtensionLoadError", PyExc_RuntimeError,
         "A loop extension restored from a checkpoint cannot find itself in the freshly built "
         "training loop.");
    kind(m, "UnrecognizedInputError", PyExc_ValueError,
         "The data loader's output does not have the format the default input handling expects.");
    kind(m, "HorovodImportError", PyExc_ImportError,
         "The data-parallel runtime was asked for but is not installed.");
    kind(m, "TUserError", PyExc_Exception,
         "A user error: a problem the caller must fix, reported back to the user.");
    kind(m, "GraphParsingError", PyExc_Exception, "Parsing the model into a graph failed.");
    // Configuration mistakes are the caller's to fix: they keep the built-in type a program may expect
    // and are also a TUserError, which the job reports as such. Defined here, at the bottom of the
    // module graph, so that any module checking its part of the configuration can raise them.
    py::object user_error = m.attr("TUserError");
    auto config_error = [&](const char* name, PyObject* builtin, const char* doc) {
        py::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__doc__"] = doc;
        // The message as written: a KeyError would otherwise show it quoted.
        ns["__str__"] = tk::lookup("builtins", "BaseException").attr("__str__");
        m.attr(name) = tk::builtin("type")(name, py::make_tuple(user_error, py::reinterpret_borrow<py::object>(builtin)), ns);
    };
    config_error("ConfigValueError", PyExc_ValueError, "A configuration value the run cannot use.");
    config_error("ConfigKeyError", PyExc_KeyError, "A configuration entry that is unknown, or needed and missing.");
    config_error("ConfigAssertionError", PyExc_AssertionError,
                 "Data splits or run inputs that do not hold what the configuration names.");
    // Bad data or a learning rate too high for the model: the caller's to fix, like the above.
    config_error("NonFiniteLossError", PyExc_ArithmeticError,
                 "A training stopped because its loss became NaN or infinite.");
}
