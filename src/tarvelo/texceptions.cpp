// The engine's exception kinds: plain subclasses of one built-in type each, told apart by type.
#include "toolkit/toolkit.hpp"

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
}
