// The run seed and the generators drawn from it. Every random choice of the engine (factor
// initialisation, random channels, slicing noise) takes a generator from `generator(*context)`,
// seeded from the run seed and a description of the choice itself (the layer's weights, the rank,
// ...), never from numpy's or Python's process-wide stream. So the same run seed gives the same
// model, whatever the caller seeded, and a choice does not depend on how many came before it: a run
// that resumes from the cache past a dozen steps draws what the uninterrupted run drew.
//
// Training itself draws from the process-wide states (dropout, a DataLoader shuffling without a
// generator of its own, random augmentation in a dataset): `seed_training` seeds them at the start of
// every training from the run seed and what the training is, for the same reason.
#include "tarvelo/core/seeding.hpp"
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.texceptions", {"TUserError"}},
};

namespace {

const char* MODULE = "tarvelo.core.seeding";

py::object run_seed() {
    py::object seed = tk::lookup(MODULE, "RUN_SEED");
    return seed.is_none() ? py::object(py::int_(0)) : seed;
}

// A part of a context as text: numbers by value (seeding::number_text), lists, tuples and dicts item
// by item as their repr writes them, anything else by its repr.
std::string text_of(py::handle part) {
    std::optional<std::string> number = seeding::number_text(part);
    if (number) return *number;
    PyObject* p = part.ptr();
    if (PyList_Check(p) || PyTuple_Check(p)) {
        std::string text;
        size_t n = 0;
        for (py::handle item : part) text += (n++ ? ", " : "") + text_of(item);
        bool tuple = PyTuple_Check(p);
        return (tuple ? "(" : "[") + text + (tuple && n == 1 ? ",)" : tuple ? ")" : "]");
    }
    if (PyDict_Check(p)) {
        std::string text;
        size_t n = 0;
        for (auto item : py::reinterpret_borrow<py::dict>(part))
            text += (n++ ? ", " : "") + text_of(item.first) + ": " + text_of(item.second);
        return "{" + text + "}";
    }
    return tk::repr(part);
}

// Writes one part of a context to the digest: arrays by dtype, shape and bytes, numbers by value (a
// numpy scalar as the Python number of its value), the rest by text.
void feed(py::object md5, py::handle part) {
    if (py::hasattr(part, "tobytes") && py::hasattr(part, "dtype") && !seeding::number_text(part)) {
        py::object array = tk::call("numpy", "ascontiguousarray", part);
        md5.attr("update")(py::str(tk::str(array.attr("dtype").attr("str")) + tk::str(array.attr("shape")))
                               .attr("encode")("utf-8"));
        md5.attr("update")(array.attr("tobytes")());
    } else {
        md5.attr("update")(py::str(text_of(part)).attr("encode")("utf-8"));
    }
    md5.attr("update")(py::bytes("|"));
}

py::int_ derive_seed_of(py::handle context) {
    py::object md5 = tk::stdlib("hashlib", "md5")();
    feed(md5, run_seed());
    for (py::handle part : context) feed(md5, part);
    // numpy's legacy generators take seeds below 2**32.
    std::string hex = py::cast<std::string>(md5.attr("hexdigest")()).substr(0, 8);
    return py::int_(std::stoull(hex, nullptr, 16));
}

py::int_ derive_seed(py::args context) { return derive_seed_of(context); }

py::object generator(py::args context) { return tk::call("numpy.random", "RandomState", derive_seed(context)); }

py::object python_generator(py::args context) { return tk::call("random", "Random", derive_seed(context)); }

py::object set_run_seed(py::object seed, py::object chosen) {
    py::module_ m = py::module_::import(MODULE);
    py::object previous = m.attr("RUN_SEED");
    m.attr("RUN_SEED") = seed;
    m.attr("CHOSEN_SEED") = tk::truth(chosen) ? seed : py::none();
    return previous;
}

// What cache keys say of the seed: the seed the user chose, else nothing. A seed that comes from
// torch may differ between two processes of one unseeded script; keying on it would make every
// resume of such a script miss.
py::object chosen_seed() { return tk::lookup(MODULE, "CHOSEN_SEED"); }

// The seed of a run: the completed configuration's "seed", else the framework's own initial seed
// (torch's, so a script that seeds torch is reproducible as it is), else 0.
py::object resolve_run_seed(py::object config, py::object framework) {
    py::object seed = config[py::str("seed")];
    if (seed.is_none()) {
        py::object initial = py::getattr(framework, "initial_seed", py::none());
        return initial.is_none() ? py::object(py::int_(0)) : py::object(tk::builtin("int")(initial()));
    }
    if (PyBool_Check(seed.ptr()) || !PyLong_Check(seed.ptr()))
        tk::raise(tk::Module(MODULE).attr("TUserError"),
                  tk::format("configuration key 'seed' must be an integer or None, got {!r}", seed));
    return seed;
}

// The process-wide random states training draws from: the framework's own (None when it has none),
// numpy's and Python's.
py::tuple process_random_state(py::object framework) {
    py::object own = py::getattr(framework, "random_state", py::none());
    return py::make_tuple(own.is_none() ? py::object(py::none()) : own(), tk::call("numpy.random", "get_state"),
                          tk::call("random", "getstate"));
}

py::object set_process_random_state(py::object framework, py::object state) {
    std::vector<py::object> parts = tk::unpack(state, 3);
    if (!parts[0].is_none()) framework.attr("set_random_state")(parts[0]);
    tk::call("numpy.random", "set_state", parts[1]);
    tk::call("random", "setstate", parts[2]);
    return py::none();
}

// Seeds the process-wide states for one training from the run seed and `context` (what the training
// is: its settings and its model), so that it draws the same whatever ran before it in the process:
// a run resumed past cached steps trains the next step as the uninterrupted run did. The processes of
// a data-parallel run share the run seed, so they draw alike where they hold the same model; no
// process waits for another here.
py::object seed_training(py::object framework, py::args context) {
    py::tuple before = process_random_state(framework);
    py::list parts;
    parts.append("training");
    for (py::handle part : context) parts.append(part);
    py::int_ seed = derive_seed_of(parts);
    py::object own = py::getattr(framework, "seed_random_state", py::none());
    if (!own.is_none()) own(seed);
    tk::call("numpy.random", "seed", seed);
    tk::call("random", "seed", seed);
    return before;
}

}  // namespace

PYBIND11_MODULE(seeding, m) {
    m.doc() = "The run seed, and generators derived from it and from what a random choice is about.";
    // None until a run sets it; generators then use 0.
    m.attr("RUN_SEED") = py::none();
    m.attr("CHOSEN_SEED") = py::none();
    tk::def_function(m, "run_seed()", &run_seed, "The seed of the current run (0 outside a run).");
    tk::def_function(m, "set_run_seed(seed, chosen=False)", &set_run_seed,
                     "Sets the run seed (`chosen`: the user chose it, so cache keys name it); returns the "
                     "previous one.");
    tk::def_function(m, "chosen_seed()", &chosen_seed,
                     "The run seed when the user chose it (cache keys name it), else None.");
    tk::def_function(m, "resolve_run_seed(config, framework)", &resolve_run_seed,
                     "The run seed: config['seed'], else the framework's initial seed, else 0.");
    tk::def_function(m, "derive_seed(*context)", &derive_seed,
                     "A 32-bit seed from the run seed and the context (arrays by content, others by repr).");
    tk::def_function(m, "generator(*context)", &generator,
                     "A numpy RandomState seeded from the run seed and the context.");
    tk::def_function(m, "python_generator(*context)", &python_generator,
                     "A random.Random seeded from the run seed and the context.");
    tk::def_function(m, "process_random_state(framework)", &process_random_state,
                     "The process-wide random states: the framework's (None without one), numpy's, Python's.");
    tk::def_function(m, "set_process_random_state(framework, state)", &set_process_random_state,
                     "Puts back states `process_random_state` or `seed_training` gave.");
    tk::def_function(m, "seed_training(framework, *context)", &seed_training,
                     "Seeds the framework's, numpy's and Python's process-wide random states for a training "
                     "from the run seed and the context; returns the states before, for "
                     "`set_process_random_state`.");
}
