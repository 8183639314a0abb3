// Training sources: who trains models in this process (the engine's own loop or the caller's), and
// the trainers every training, fine-tuning and timing goes through.
#include <string>

#include "tarvelo/core/seeding.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.loop.helper", {"Trainer"}},
    {"tarvelo.core.seeding", {"seed_training", "set_process_random_state"}},
    {"tarvelo.framework.model", {"LayerGroup", "native_path", "owned"}},
    {"tarvelo.texceptions", {"TUserError"}},
};

namespace {

const char* MODULE = "tarvelo.training.training";
// Names this module defines or imported; read through the module so that a patched name takes effect.
const tk::Module mod(MODULE);

// The engine loop's trainer, found when first needed: the loop module is heavy and imports parts
// of the engine itself. A module attribute set by a caller (or a test) wins.
py::object core_trainer_cls() {
    py::object m = tk::import(MODULE);
    py::object cls = py::getattr(m, "CoreTrainer", py::none());
    if (cls.is_none()) {
        cls = tk::lookup("tarvelo.core.loop.helper", "Trainer");
        m.attr("CoreTrainer") = cls;
    }
    return cls;
}

// ---------------------------------------------------------------- Singleton
void define_singleton(py::module_& m) {
    tk::ClassBuilder(m, "Singleton")
        .doc(R"(Wraps a class so that it has exactly one instance per process, reached through `instance()`. Not thread-safe.

Example
-------
>>> Source = Singleton(_Source)
>>> Source.instance() is Source.instance()   # True; Source() raises TypeError
>>> isinstance(Source.instance(), Source)     # True)")
        .def("__init__(self, decorated)", [](py::object self, py::object decorated) { self.attr("_decorated") = decorated; },
             "The one-instance wrapper of the class `decorated`.")
        .def("instance(self)",
             [](py::object self) {
                 py::object held = py::getattr(self, "_instance", py::none());
                 if (py::hasattr(self, "_instance")) return held;
                 py::object made = self.attr("_decorated")();
                 self.attr("_instance") = made;
                 return made;
             },
             "The one instance, made on the first call with no arguments.")
        .def("__call__(self, *args, **kwargs)",
             [](py::object, py::args, py::kwargs) -> py::object {
                 tk::raise(tk::TypeError(), "Singletons must be accessed through `instance()`.");
             },
             "Always TypeError: the instance is reached through `instance()`.")
        .def("__instancecheck__(self, inst)",
             [](py::object self, py::object inst) {
                 return py::bool_(py::isinstance(inst, self.attr("_decorated")));
             },
             "Whether `inst` is an instance of the wrapped class.")
        .def("destroy(self)", [](py::object self) {
            try {
                py::delattr(self, "_instance");
            } catch (py::error_already_set&) {
                // Nothing stored, or it cannot be removed: either way there is nothing to destroy.
            }
        }, "Forgets the instance; the next `instance()` makes a new one.")
        .finish();
}

// ---------------------------------------------------------------- training source
void define_training_source(py::module_& m) {
    py::object cls =
        tk::ClassBuilder(m, "_TrainingSource")
        .doc("Controls the global training source: from inside (the engine's own training loop, "
             "'tarvelo') or from outside (a training loop given by the caller, 'external'). The external "
             "case needs an ExternalTrainingLoop handed to the source.")
        .def("__init__(self)",
             [](py::object self) {
                 self.attr("_source") = py::str("tarvelo");
                 self.attr("_external_training_loop") = py::none();
                 // The calls made of that loop since it was set, which a line about one of them counts.
                 self.attr("_external_calls") = 0;
             })
        .def_property(
            "source", [](py::object self) { return self.attr("_source"); },
            [](py::object self, py::object s) {
                TK_ASSERT(tk::equal(s, "tarvelo") || tk::equal(s, "external"));
                if (tk::equal(s, "external") && self.attr("_external_training_loop").is_none())
                    tk::raise(tk::RuntimeError(),
                              "Cannot change training source to external without an external training loop set");
                if (!tk::equal(self.attr("source"), s))
                    mod.debug(tk::format("Changing source of trainer to {}", s));
                self.attr("_source") = s;
            })
        .def_property("external_training_loop", [](py::object self) { return self.attr("_external_training_loop"); })
        .def("is_tarvelo(self)", [](py::object self) { return py::bool_(tk::equal(self.attr("_source"), "tarvelo")); },
             "Whether the engine's own loop is the source.")
        .def("set_external_training(self, external_training_loop)",
             [](py::object self, py::object loop) {
                 self.attr("_external_training_loop") = loop;
                 self.attr("_external_calls") = 0;
                 self.attr("source") = py::str("external");
             },
             "Makes `external_training_loop` the source.")
        .finish();
    // The class name stands for its one-instance wrapper from here on.
    m.attr("_TrainingSource") = mod.attr("Singleton")(cls);
}

// ---------------------------------------------------------------- trainers
void define_tarvelo_trainer(py::module_& m) {
    tk::ClassBuilder(m, "TarveloTrainer", tk::Meta::ABC)
        .doc(R"(Abstract trainer responsible for training models: every training, fine-tuning and timing of a model goes through one.

Example
-------
>>> trainer = TrainerFactory(data_splits, framework, epochs=2)   # for the current source
>>> model = trainer.train(model)                               # the trained model
>>> tuner = trainer.mutate_for_finetuning(epochs=1)            # a fine-tuning twin)")
        .def("__init__(self, framework, dryrun=False)",
             [](py::object self, py::object framework, py::object dryrun) {
                 self.attr("framework") = framework;
                 self.attr("_dryrun") = dryrun;
             },
             "A trainer for models of `framework`; `dryrun` trains as little as possible.")
        .def("can_finetune(self)", [](py::object) { return true; }, "Whether the trainer can fine-tune.")
        .def_property(
            "dryrun", [](py::object self) { return self.attr("_dryrun"); },
            [](py::object self, py::object value) { self.attr("_dryrun") = value; },
            "Whether the trainer trains as little as possible.")
        .def_abstract("time_train(self, model)", [](py::object, py::object) { return py::none(); },
                      "Seconds one training pass over `model` takes.")
        .def_abstract("train(self, model, epochs=None, validation=True, verbosity='low')",
                      [](py::object, py::object, py::object, py::object, py::object) { return py::none(); },
                      R"(Trains `model` and returns the trained model.

Parameters
----------
epochs : this call only; the trainer's own count when None.
validation : evaluate while training.)")
        .def_abstract("mutate_for_finetuning(self, **kwargs)", [](py::object, py::kwargs) { return py::none(); },
                      "A twin of this trainer that fine-tunes; keyword arguments change its settings.")
        .def_abstract("clone(self)", [](py::object) { return py::none(); }, "A twin of this trainer.")
        .finish();
}

// `CoreTrainer(data_splits, framework, loop_test=dryrun, **params)`, with the interpreter's errors
// for a params object that is no mapping or that repeats "loop_test".
py::object make_core_trainer(py::object data_splits, py::object framework, py::object params, py::object dryrun) {
    if (!py::hasattr(params, "keys"))
        tk::raise(tk::TypeError(), tk::format("argument after ** must be a mapping, not {}",
                                              py::type::of(params).attr("__name__")));
    py::dict kwargs;
    kwargs["loop_test"] = dryrun;
    for (py::handle key : params.attr("keys")()) {
        if (!py::isinstance<py::str>(key)) tk::raise(tk::TypeError(), "keywords must be strings");
        if (tk::contains(kwargs, key))
            tk::raise(tk::TypeError(),
                      tk::format("InternalTrainer got multiple values for keyword argument '{}'", key));
        kwargs[key] = params[key];
    }
    return core_trainer_cls()(data_splits, framework, **kwargs);
}

void define_internal_trainer(py::module_& m) {
    py::object base = mod.attr("TarveloTrainer");
    py::object dryrun_setter = tk::function("dryrun(self, value)", [](py::object self, py::object value) {
        self.attr("_dryrun") = value;
        self.attr("core_trainer").attr("loop_test") = value;
    });
    tk::ClassBuilder(m, "InternalTrainer", {base})
        .doc("Trainer that relies on the engine's own infrastructure (the modules in tarvelo.core.loop) to "
             "train a model.")
        .def("__init__(self, data_splits, framework, params, dryrun=False)",
             [](py::object self, py::object data_splits, py::object framework, py::object params,
                py::object dryrun) {
                 tk::super(self).attr("__init__")(framework, dryrun);
                 self.attr("core_trainer") = make_core_trainer(data_splits, framework, params, dryrun);
             },
             "A trainer over the engine loop's trainer, made from `data_splits` and the mapping `params` "
             "(its keyword arguments, 'loop_test' excepted: `dryrun` sets it).")
        .def_property("params", [](py::object self) { return self.attr("core_trainer").attr("params"); },
                      "The settings of the engine loop's trainer.")
        // Only the setter changes: the core trainer's loop_test follows the flag.
        .attr("dryrun", base.attr("dryrun").attr("setter")(dryrun_setter))
        .def("time_train(self, model)",
             [](py::object self, py::object model) {
                 return self.attr("core_trainer").attr("make_and_time_loop_iteration")(mod.attr("owned")(model),
                                                                                       py::arg("nb_batch") = 5);
             },
             "Seconds five training batches of `model` take.")
        .def("train(self, model, epochs=None, validation=True, verbosity='low')",
             [](py::object self, py::object model, py::object epochs, py::object validation, py::object) {
                 py::object trainer = self.attr("core_trainer");
                 // A one-off epoch count leaves this trainer's own settings as they were.
                 if (!epochs.is_none()) trainer = trainer.attr("duplicate")(py::arg("epochs") = epochs);
                 // A model sharing its tensors with another (a search's base) gets tensors of its own
                 // first: the training writes the tensors it is given in place.
                 return trainer.attr("make_and_loop")(mod.attr("owned")(model), py::arg("with_eval") = validation);
             },
             "Trains `model` through the engine loop; `epochs` counts for this call only.")
        .def("mutate_for_finetuning(self, **kwargs)",
             [](py::object self, py::kwargs kwargs) { return self.attr("clone")(**kwargs); },
             "A clone with the keyword arguments changed (the engine loop fine-tunes as it trains).")
        .def("clone(self, **kwargs)",
             [](py::object self, py::kwargs kwargs) {
                 py::object duplicate = self.attr("core_trainer").attr("duplicate")(**kwargs);
                 py::object cls = tk::current_class();
                 py::object twin = cls.attr("__new__")(cls);
                 twin.attr("framework") = self.attr("framework");
                 twin.attr("_dryrun") = duplicate.attr("loop_test");
                 twin.attr("core_trainer") = duplicate;
                 return twin;
             },
             "A twin over a duplicate of the loop's trainer, the keyword arguments changed in it.")
        .finish();
}

// ---------------------------------------------------------------- external trainer
bool is_group(py::handle node) { return py::isinstance(node, tk::lookup("tarvelo.framework.model", "LayerGroup")); }

void collect_meta(py::handle node, py::dict& by_path) {
    py::object path = tk::call("tarvelo.framework.model", "native_path", node);
    by_path[path] = node.attr("meta");
    if (is_group(node))
        for (py::handle member : node) collect_meta(member, by_path);
}

void restore_meta(py::handle node, const py::dict& by_path) {
    py::object path = tk::call("tarvelo.framework.model", "native_path", node);
    if (tk::contains(by_path, path)) {
        py::object meta = node.attr("meta");
        for (auto item : py::dict(by_path[path]))
            if (!tk::contains(meta, item.first)) meta[item.first] = item.second;
    }
    if (is_group(node))
        for (py::handle member : node) restore_meta(member, by_path);
}

// A model rebuilt around a trained native model is parsed afresh: carry over the meta the engine
// wrote on the layers and groups of the handed-in model (operator blocks, depth tags, sizes), matched
// by native path.
void carry_meta(py::object from, py::object to) {
    py::object from_root = py::getattr(from, "layer_group", py::none());
    py::object to_root = py::getattr(to, "layer_group", py::none());
    if (from_root.is_none() || to_root.is_none()) return;
    py::object root_meta = to_root.attr("meta");
    for (auto item : py::dict(from_root.attr("meta")))
        if (!tk::contains(root_meta, item.first)) root_meta[item.first] = item.second;
    py::dict by_path;
    for (py::handle member : from_root) collect_meta(member, by_path);
    for (py::handle member : to_root) restore_meta(member, by_path);
}

// Each state entry's shape by name, through the adaptor's views of the model's tensors (no copies).
py::dict state_shapes(py::object model) {
    py::dict shapes;
    py::object views = model.attr("native_info_views")();
    for (py::handle name : views) shapes[name] = py::getattr(py::object(views[name]), "shape", py::none());
    return shapes;
}

std::string few(const py::list& names) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < 3; ++i) text += (i ? ", " : "") + tk::repr(names[i]);
    return names.size() > 3 ? text + tk::format(" and {} more", names.size() - 3) : text;
}

// What each tensor of a model is (element type and device, "float32 on cpu") by name, as the adaptor
// tells it; empty for an adaptor that does not.
py::dict tensor_kinds(py::object model) {
    py::object kinds = py::getattr(model, "tensor_kinds", py::none());
    return kinds.is_none() ? py::dict() : py::dict(kinds());
}

// The caller's loop must hand back the model it was given, trained (in place, or as a module of the same
// layers), its tensors of the types and on the device they were handed in: anything else would be taken
// for the candidate and fail far from its cause (the search's weight transfers, a forward mixing types,
// the caller's own metric). Said naming the loop and what it returned. `rebuilt` is None for what the
// adaptor cannot take for a model; `before` the handed model's tensor kinds before the training.
std::string foreign_result(py::object handed, py::object trained, const std::string& differences = "") {
    return tk::format("'external_training_loop' returned {} when handed the model '{}' to train{}: it must return the "
                      "trained model, the module it was handed (trained in place) or one of the same layers and weight "
                      "shapes",
                      trained.is_none() ? std::string("None")
                                        : tk::with_article(tk::str(py::type::of(trained).attr("__name__"))),
                      handed.attr("name"), differences.empty() ? differences : " (" + differences + ")");
}

void refuse_foreign_result(py::object handed, py::object trained, py::object rebuilt, const py::dict& before) {
    if (trained.is_none() || rebuilt.is_none()) tk::raise(mod.attr("TUserError"), foreign_result(handed, trained));
    py::list missing, unexpected, reshaped;
    if (!trained.is(handed.attr("native_model"))) {
        py::dict mine = state_shapes(handed), theirs = state_shapes(rebuilt);
        for (auto item : mine) {
            if (!tk::contains(theirs, item.first)) missing.append(item.first);
            else if (!tk::equal(item.second, theirs[item.first])) reshaped.append(item.first);
        }
        for (auto item : theirs)
            if (!tk::contains(mine, item.first)) unexpected.append(item.first);
    }
    std::string differences;
    auto add = [&](const char* what, const py::list& names) {
        if (names.empty()) return;
        differences += (differences.empty() ? "" : "; ") + std::string(what) + " " + few(names);
    };
    add("it lacks", missing);
    add("it holds other weights", unexpected);
    add("other shapes of", reshaped);
    if (!differences.empty()) tk::raise(mod.attr("TUserError"), foreign_result(handed, trained, differences));
    // Converted (model.double(), model.to(device)), in place or not: named with what it was handed.
    py::dict after = tensor_kinds(rebuilt);
    py::list converted;
    std::string first;
    for (auto item : before) {
        if (!tk::contains(after, item.first) || tk::equal(item.second, after[item.first])) continue;
        if (converted.empty())
            first = tk::format("{!r} is {} where it was handed {}", item.first, after[item.first], item.second);
        converted.append(item.first);
    }
    if (converted.empty()) return;
    std::string more = py::len(converted) > 1 ? tk::format(", and {} more", py::len(converted) - 1) : std::string();
    tk::raise(mod.attr("TUserError"),
              tk::format("'external_training_loop' returned the model '{}' with its tensors converted ({}{}): it must "
                         "return them of the types and on the device it was handed them with, which the engine "
                         "computes with; convert the model back before returning it (model.float(), model.to(device))",
                         handed.attr("name"), first, more));
}

// "1st", "2nd", "3rd", "11th" ...
std::string ordinal(long n) {
    long tens = n % 100, units = n % 10;
    const char* suffix = (tens >= 11 && tens <= 13) ? "th" : units == 1 ? "st" : units == 2 ? "nd" : units == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

// Which training of the run a call of the caller's loop makes, for the line that says it raised.
std::string training_named(py::object self, py::object model, py::object epochs, py::object validation,
                           py::object finetuning) {
    std::string name = tk::format("the model '{}'", model.attr("name"));
    if (tk::truth(py::getattr(self, "_timing", py::bool_(false)))) return "timing one epoch of " + name;
    if (tk::truth(finetuning)) return "a fine-tuning of " + name;
    std::string length = epochs.is_none() ? std::string("the loop's own epochs") : tk::counted(epochs, "epoch");
    return tk::format("a training of {} ({}, {})", name, length, tk::truth(validation) ? "validating" : "without validation");
}

// Counts the calls of the caller's loop in this process's run (the training source's loop), or 0 for a
// loop that is not the source's (a trainer a script made itself).
long count_call(py::object loop) {
    py::object source = mod.attr("training_source");
    if (!py::object(source.attr("external_training_loop")).is(loop)) return 0;
    long calls = py::cast<long>(py::getattr(source, "_external_calls", py::int_(0))) + 1;
    source.attr("_external_calls") = calls;
    return calls;
}

void define_external_trainer(py::module_& m) {
    tk::ClassBuilder(m, "ExternalTrainer", {mod.attr("TarveloTrainer")})
        .doc("Trainer over the caller's own training loop (an ExternalTrainingLoop).")
        .def("__init__(self, framework, external_training_loop, **kwargs)",
             [](py::object self, py::object framework, py::object loop, py::kwargs kwargs) {
                 tk::super(self).attr("__init__")(framework, **kwargs);
                 self.attr("external_training_loop") = loop;
                 self.attr("finetuning") = false;
             },
             "A trainer that hands models to `external_training_loop`; keyword arguments (dryrun) go to "
             "`TarveloTrainer`.")
        .def("can_finetune(self)",
             [](py::object self) { return self.attr("external_training_loop").attr("is_finetuning_enabled")(); },
             "Whether the caller's loop can fine-tune.")
        .def("time_train(self, model)",
             [](py::object self, py::object model) {
                 mod.debug("Timing external loop");
                 py::object saved = self.attr("finetuning");
                 self.attr("finetuning") = false;
                 double elapsed;
                 self.attr("_timing") = true;
                 try {
                     double start = tk::call("time", "time").cast<double>();
                     self.attr("train")(model, py::arg("epochs") = 1);
                     elapsed = tk::call("time", "time").cast<double>() - start;
                 } catch (...) {
                     // A failing caller loop must not leave a fine-tuning trainer switched off.
                     self.attr("finetuning") = saved;
                     self.attr("_timing") = false;
                     throw;
                 }
                 self.attr("finetuning") = saved;
                 self.attr("_timing") = false;
                 return elapsed < 0 ? -elapsed : elapsed;
             },
             "Seconds one epoch of the caller's loop takes on `model` (never as fine-tuning).")
        .def("train(self, model, epochs=None, validation=True, verbosity=None)",
             [](py::object self, py::object model, py::object epochs, py::object validation, py::object) {
                 model = mod.attr("owned")(model);  // the caller's loop trains it in place
                 py::object native = model.attr("native_model");
                 py::object send_epochs = epochs;
                 py::object send_finetuning = self.attr("finetuning");
                 if (tk::truth(self.attr("dryrun"))) {
                     send_epochs = py::int_(1);
                     send_finetuning = py::bool_(false);
                 }
                 mod.debug("Sending model over to external training loop");
                 // The caller's loop draws from the process-wide random states (dropout, its
                 // DataLoader): seeded from what this training is, put back afterwards. The model is
                 // named without what its forward may keep or watch on its modules (a hook counting
                 // calls), which would change the seed and so the trained weights.
                 py::object framework = self.attr("framework");
                 py::object fingerprint = py::getattr(model, "architecture_hash", py::none());
                 if (fingerprint.is_none()) fingerprint = py::getattr(model, "checkpoint_hash", py::none());
                 py::object loop = self.attr("external_training_loop");
                 py::dict before = tensor_kinds(model);
                 long call = count_call(loop);
                 // An error of the caller's code ends the run in one line saying which of its calls
                 // raised and what; its traceback goes to the log file with it, as its cause.
                 auto train = [&] {
                     try {
                         return loop.attr("train")(native, py::arg("epochs") = send_epochs,
                                                   py::arg("validation") = validation,
                                                   py::arg("finetuning") = send_finetuning);
                     } catch (py::error_already_set& e) {
                         if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError"))) throw;
                         py::object lines = py::str(e.value()).attr("strip")().attr("splitlines")();
                         std::string error = tk::str(py::type::of(e.value()).attr("__name__")) +
                                             (py::len(lines) ? ": " + tk::str(lines[py::int_(0)]) : std::string());
                         tk::raise_from(mod.attr("TUserError"),
                                        tk::format("'external_training_loop' raised {}({}): {}",
                                                   call > 0 ? "at its " + ordinal(call) + " call " : std::string(),
                                                   training_named(self, model, send_epochs, validation, send_finetuning),
                                                   error),
                                        e);
                     }
                 };
                 py::object trained =
                     fingerprint.is_none()
                         ? py::object(train())
                         : seeding::restoring(framework,
                                              tk::call("tarvelo.core.seeding", "seed_training", framework, "external",
                                                       fingerprint(), send_epochs, validation, send_finetuning),
                                              train);
                 mod.debug("External training done");
                 if (trained.is_none()) refuse_foreign_result(model, trained, py::none(), before);
                 py::object rebuilt;
                 try {
                     rebuilt = self.attr("framework").attr("mdl_cls")(trained, py::arg("name") = model.attr("name"));
                 } catch (py::error_already_set& e) {
                     // What the adaptor cannot take for a model (a generator the loop yielded, a tuple).
                     if (!e.matches(PyExc_TypeError) || trained.is(native)) throw;
                     tk::raise_from(mod.attr("TUserError"), foreign_result(model, trained), e);
                 }
                 refuse_foreign_result(model, trained, rebuilt, before);
                 carry_meta(model, rebuilt);
                 py::object profiler = model.attr("profiler");
                 if (!profiler.is_none())
                     rebuilt.attr("profiler") = profiler.attr("clone")(py::arg("model") = rebuilt.attr("native_model"));
                 rebuilt.attr("_changelog") = model.attr("_changelog");
                 rebuilt.attr("input_layout") = py::getattr(model, "input_layout", py::none());
                 return rebuilt;
             },
             "Trains the native model of `model` in the caller's loop and returns the model rebuilt around "
             "what the loop gives back, with the engine's layer meta, profiler, changelog and input layout "
             "carried over. "
             "A dry run asks for one epoch and no fine-tuning. TUserError for what is not the model it was handed "
             "(other layers or shapes, tensors of other types or devices, no module), and for an error the loop "
             "raises, named with its call and the training (the error as its cause).")
        .def("mutate_for_finetuning(self, **kwargs)",
             [](py::object self, py::kwargs kwargs) {
                 if (py::len(kwargs) > 0) mod.debug("Silent kwargs when mutating an external trainer for finetuning");
                 if (!tk::truth(self.attr("external_training_loop").attr("is_finetuning_enabled")()))
                     tk::raise(tk::RuntimeError(), "External loop is not finetuning enabled");
                 py::object twin = self.attr("clone")();
                 twin.attr("finetuning") = true;
                 return twin;
             },
             "A fine-tuning clone; RuntimeError when the caller's loop cannot fine-tune. Keyword arguments "
             "are ignored.")
        .def("clone(self)", [](py::object self) {
            return tk::current_class()(self.attr("framework"), self.attr("external_training_loop"),
                                       py::arg("dryrun") = self.attr("dryrun"));
        }, "A twin over the same loop, not fine-tuning.")
        .finish();
}

// ---------------------------------------------------------------- module functions
py::object source() { return mod.attr("training_source"); }

void set_training_source_to_external(py::object loop) {
    mod.warning("CHANGING TARVELO TRAINING SOURCE TO EXTERNAL");
    source().attr("set_external_training")(loop);
}

py::object training_source_is_tarvelo() { return source().attr("is_tarvelo")(); }

py::object training_source_can_finetune() {
    if (tk::truth(mod.attr("training_source_is_tarvelo")())) return py::bool_(true);
    return source().attr("external_training_loop").attr("is_finetuning_enabled")();
}

py::object trainer_factory(py::object data_splits, py::object framework, py::object loop_test, py::kwargs kwargs) {
    py::dict settings = tk::builtin("dict")(kwargs);
    py::object dryrun = tk::contains(settings, "dryrun") ? py::object(settings.attr("pop")("dryrun")) : loop_test;
    if (tk::truth(mod.attr("training_source_is_tarvelo")()))
        return mod.attr("InternalTrainer")(data_splits, framework, settings, dryrun);
    return mod.attr("ExternalTrainer")(framework, source().attr("external_training_loop"), py::arg("dryrun") = dryrun);
}

}  // namespace

PYBIND11_MODULE(training, m) {
    tk::init_logger(m);
    define_singleton(m);
    define_training_source(m);
    m.attr("training_source") = m.attr("_TrainingSource").attr("instance")();
    define_tarvelo_trainer(m);
    define_internal_trainer(m);
    define_external_trainer(m);
    tk::def_function(m, "is_internal(trainer)",
                     [](py::object trainer) { return py::bool_(py::isinstance(trainer, mod.attr("InternalTrainer"))); },
                     "Whether the trainer trains through the engine's own loop.");
    tk::def_function(m, "set_training_source_to_external(external_training_loop)", &set_training_source_to_external,
                     "Make the caller's loop train every model of this process.");
    tk::def_function(m, "training_source_is_tarvelo()", &training_source_is_tarvelo,
                     "Whether the engine's own loop trains models in this process.");
    tk::def_function(m, "training_source_can_finetune()", &training_source_can_finetune,
                     "Whether the current training source can fine-tune.");
    tk::def_function(m, "TrainerFactory(data_splits, framework, loop_test=False, **kwargs)", &trainer_factory,
                     R"(The trainer for the current training source.

Parameters
----------
loop_test : a dry run; a 'dryrun' keyword wins over it.
kwargs : the engine loop's settings (epochs, optimizer ...); unused by the caller's loop.

Returns
-------
An `InternalTrainer`, or an `ExternalTrainer` once the source is external.)");
    py::list all;
    for (const char* n : {"TarveloTrainer", "TrainerFactory", "ExternalTrainer", "InternalTrainer", "is_internal",
                          "set_training_source_to_external", "training_source_is_tarvelo",
                          "training_source_can_finetune"})
        all.append(n);
    m.attr("__all__") = all;
}
