// Loop checkpoints: a whole training loop pickled with the native state of its protocol objects
// (objects with `__checkpoint_load__`), and restored onto a freshly built loop that supplies the
// live parts (native model, schedulers, trainers, managers, callbacks).
#include "tarvelo/core/loop/common.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.tcache", {"TarveloCache", "loop_checkpoint_stored"}},
};

namespace {

// Pickles a training loop so that each object carrying a `__checkpoint_load__` hook is written as
// a TLPersistentID record holding its class name, the object itself and what its
// `__checkpoint_dump__` returned, and unpickles such a record by calling the hook with a fresh
// loop and that dump. TrainingLoopPickler keeps a per-dump set of visited objects, so each
// protocol object becomes a record only at its first encounter. CheckpointManager plugs this
// pickler and unpickler into the cache it derives from, naming a loop's file by its
// `__checkpoint_hash__`. Its `load` keeps the fresh loop in `_fresh_loop` only while the base
// class loads, because `get_unpickler` reads it from there.
const char* MODULE = "tarvelo.core.loop.checkpoint";

const tk::Module mod(MODULE);

// Objects of these exact types never carry the protocol: skip the attribute lookups.
bool plain(py::handle obj) {
    PyObject* p = obj.ptr();
    // Exact-type checks: a subclass of int, list, dict and so on still goes through the attribute
    // lookups below, since a subclass could define the hook; bool needs no exact check because it
    // cannot be subclassed.
    return p == Py_None || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p) ||
           PyBytes_CheckExact(p) || PyBool_Check(p) || PyTuple_CheckExact(p) || PyList_CheckExact(p) ||
           PyDict_CheckExact(p);
}

// Returns None to let pickle write `obj` the usual way, or a TLPersistentID record to write in its
// place; classes are excluded because a class holding the hook as a function is not an object with
// a state to record.
py::object persistent_id(py::object self, py::object obj) {
    if (plain(obj)) return py::none();
    // The instance lookup treats any failing attribute access as absence, so the type is asked as
    // well; either one having the hook qualifies the object.
    if (loop::getattr_or_none(obj, "__checkpoint_load__").is_none() &&
        !py::hasattr(py::type::of(obj), "__checkpoint_load__"))
        return py::none();
    if (tk::truth(tk::call("inspect", "isclass", obj))) return py::none();
    try {
        // The set lives on the pickler under the mangled name of a private `__visited` attribute
        // and is replaced by an empty one around each dump.
        py::object visited = self.attr("_TrainingLoopPickler__visited");
        // Adding the object first matters: when pickle then writes the record, its `obj` field
        // comes back through persistent_id, finds itself visited, gets None and is written as an
        // ordinary object instead of nesting records endlessly. The `in` test and `add` hash
        // `obj`, so an unhashable protocol object raises TypeError here.
        if (tk::contains(visited, obj)) return py::none();
        visited.attr("add")(obj);
        py::object dump_method = loop::getattr_or_none(obj, "__checkpoint_dump__");
        // An object without `__checkpoint_dump__` carries None as its dump, and its load hook then
        // receives None.
        py::object dump = dump_method.is_none() ? py::object(py::none()) : dump_method();
        // Field order name, obj, dump is the order persistent_load unpacks, reading the object at
        // index 1 and the dump at index 2.
        return mod.attr("TLPersistentID")(py::type::of(obj).attr("__name__"), obj, dump);
    } catch (py::error_already_set& e) {
        // Only a TypeError, the unhashable-object case, is turned into NotImplementedError; any
        // other error propagates as it was raised.
        if (!e.matches(PyExc_TypeError)) throw;
        // raise NotImplementedError(...) from the TypeError
        e.restore();
        // The restored error is fetched back as a normalized exception instance with its traceback
        // attached to it, so it can serve as a proper cause.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb) PyException_SetTraceback(value, tb);
        // Takes ownership of the value reference PyErr_Fetch handed out; the type and traceback
        // references are released just below.
        py::object cause = py::reinterpret_steal<py::object>(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        py::object error = tk::builtin("NotImplementedError")("BUG: TLPickler obj is not hashable");
        // PyException_SetCause and PyException_SetContext each steal one reference, hence one
        // inc_ref for each call.
        PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
        PyException_SetContext(error.ptr(), cause.inc_ref().ptr());
        // Raising the prepared instance keeps the cause and context set above, as `raise
        // NotImplementedError(...) from err` would in Python.
        PyErr_SetObject(PyExc_NotImplementedError, error.ptr());
        throw py::error_already_set();
    }
}

void define_pickler(py::module_& m) {
    tk::ClassBuilder(m, "TrainingLoopPickler", {tk::lookup("pickle", "Pickler")})
        .doc("Pickles a training loop; each protocol object is written inside a TLPersistentID record "
             "together with its checkpoint dump.")
        .def("__init__(self, file)",
             [](py::object self, py::object file) {
                 tk::super(self).attr("__init__")(file);
                 // The set lives on the instance rather than being shared: each pickler tracks
                 // only the objects of its own dumps.
                 self.attr("_TrainingLoopPickler__visited") = py::set();
             },
             "A pickler writing to the binary `file`.")
        .def("persistent_id(self, obj)", &persistent_id,
             "A TLPersistentID for a protocol object seen for the first time in this dump; None otherwise.")
        .def("dump(self, obj)",
             [](py::object self, py::object obj) {
                 // Reset before and after each dump: a pickler reused for several dumps turns
                 // every protocol object into a record again in each one, and the set does not
                 // keep the dumped objects referenced once the dump ends.
                 self.attr("_TrainingLoopPickler__visited") = py::set();
                 tk::super(self).attr("dump")(obj);
                 self.attr("_TrainingLoopPickler__visited") = py::set();
             },
             "Pickles `obj`; protocol objects are recorded once per dump.")
        .finish();

    tk::ClassBuilder(m, "TrainingLoopUnpickler", {tk::lookup("pickle", "Unpickler")})
        .doc("Unpickles a training loop, restoring each protocol object from the fresh loop.")
        .def("__init__(self, file, fresh_loop)",
             [](py::object self, py::object file, py::object fresh_loop) {
                 tk::super(self).attr("__init__")(file);
                 // Kept for persistent_load, which hands it to each object's load hook.
                 self.attr("fresh_loop") = fresh_loop;
             },
             "An unpickler reading `file` that restores protocol objects onto `fresh_loop`.")
        .def("persistent_load(self, pid)",
             [](py::object self, py::object pid) -> py::object {
                 py::object error = tk::lookup("pickle", "UnpicklingError");
                 // Only records of the module's own namedtuple type are accepted; any other
                 // persistent id raises pickle.UnpicklingError.
                 if (PyObject_IsInstance(pid.ptr(), mod.attr("TLPersistentID").ptr()) != 1)
                     tk::raise(error, "Unsupported persistent object");
                 // Exactly three fields are expected; the class name at index 0 is not used when
                 // loading.
                 std::vector<py::object> fields = tk::unpack(pid, 3);
                 py::object obj = fields[1];
                 py::object load = loop::getattr_or_none(obj, "__checkpoint_load__");
                 if (load.is_none())
                     tk::raise(error, tk::format("Cannot unpickle {}, it has no __checkpoint_load__ method", obj));
                 // The hook fills the unpickled object in place, and that same object is what
                 // pickle puts where the record stood.
                 load(self.attr("fresh_loop"), fields[2]);
                 return obj;
             },
             R"(The protocol object of record `pid`, its state loaded from the fresh loop and the dump.

Raises pickle.UnpicklingError for a record of another kind or an object without `__checkpoint_load__`.)")
        .finish();
}

void define_manager(py::module_& m) {
    tk::ClassBuilder(m, "CheckpointManager", {tk::lookup("tarvelo.tcache", "TarveloCache")})
        .doc("The cache of training loops: a loop's file is named by its `__checkpoint_hash__`; `load` "
             "restores a saved loop onto the fresh loop it is given.")
        .def("__init__(self, signature_prefix='')",
             [](py::object self, py::object signature_prefix) {
                 tk::super(self).attr("__init__")(signature_prefix, "checkpoint");
                 // `_fresh_loop` is None except while `load` runs.
                 self.attr("_fresh_loop") = py::none();
             },
             "A checkpoint cache whose signatures start with `signature_prefix`.")
        .def("get_pickler(self, pklfile)",
             [](py::object, py::object f) { return mod.attr("TrainingLoopPickler")(f); },
             "A TrainingLoopPickler writing to `pklfile`.")
        .def("get_unpickler(self, pklfile)",
             [](py::object self, py::object f) { return mod.attr("TrainingLoopUnpickler")(f, self.attr("_fresh_loop")); },
             "A TrainingLoopUnpickler reading `pklfile` onto the loop being loaded.")
        .def("_get_signature(self, training_loop)",
             [](py::object, py::object loop) { return loop.attr("__checkpoint_hash__")(); })
        .def("save(self, training_loop, path=None)",
             [](py::object self, py::object training_loop, py::object path) {
                 // Without an explicit path the cache's own file path for this loop is computed
                 // here, so loop_checkpoint_stored is told the same path that was written.
                 if (path.is_none()) path = self.attr("get_file_path")(training_loop);
                 py::object written = tk::super(self).attr("save")(training_loop, path);
                 // Told to the cache, so that an interrupted run knows it leaves something to resume.
                 if (tk::truth(written)) tk::call("tarvelo.tcache", "loop_checkpoint_stored", path);
                 return written;
             },
             "Writes `training_loop` (to `path`, or the file of its hash); True once written, False when not.")
        .def("load(self, training_loop=None, path=None, raise_on_miss=False)",
             [](py::object self, py::object training_loop, py::object path, py::object raise_on_miss) {
                 // Set before the base class loads, because get_unpickler, called during that
                 // load, reads the fresh loop from this attribute; reset to None afterwards so the
                 // manager does not keep the loop referenced.
                 self.attr("_fresh_loop") = training_loop;
                 py::object result = tk::super(self).attr("load")(
                     py::arg("obj") = training_loop, py::arg("path") = path, py::arg("raise_on_miss") = raise_on_miss);
                 self.attr("_fresh_loop") = py::none();
                 return result;
             },
             R"(The saved loop restored onto `training_loop` (the fresh loop supplying the live parts).

Parameters
----------
training_loop : the freshly built loop
path : an explicit checkpoint file; the loop's hash names it otherwise
raise_on_miss : raise instead of returning the cache's miss value)")
        .finish();
}

}  // namespace

PYBIND11_MODULE(checkpoint, m) {
    py::list fields;
    for (const char* f : {"name", "obj", "dump"}) fields.append(f);
    // A namedtuple whose `module` is this module's dotted name: the record itself is pickled, and
    // pickle finds its class again by module and name when loading.
    m.attr("TLPersistentID") = tk::call("collections", "namedtuple", "TLPersistentID", fields, py::arg("module") = MODULE);
    // The pickler classes come first; the manager's methods look them up by name only when they
    // are called.
    define_pickler(m);
    define_manager(m);
}
