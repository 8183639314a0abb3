// Plans: configuration merge, one shared preparation, cached search steps, the search towards a
// target metric and the second-best model.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/numbers.hpp"
#include "toolkit/std_classes.hpp"
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.seeding", {"chosen_seed"}},
    {"tarvelo.core.tools", {"release_memory", "update_dict"}},
    {"tarvelo.framework.model", {"LayerGroup", "Model"}},
    {"tarvelo.tcache", {"TarveloCache", "agreed_hit", "close_entry", "data_digests", "entry_dropped", "entry_sealed", "open_entry"}},
    {"tarvelo.training.training", {"training_source_is_tarvelo"}},
};

namespace {

const char* MODULE = "tarvelo.plans.plan";
tk::Module mod(MODULE);

std::string class_name(py::handle obj) { return tk::str(py::type::of(obj).attr("__name__")); }

// ---------------------------------------------------------------- checkpoints
const char* PLAN_CHECKPOINT_DOC =
    R"(Checkpoint of a plan's steps. Child classes implement `_make_signature` for a finer signature. At each plan step `unroll` sets the current step's signature, then `load` tells a cache miss (None) from a hit (the restored model); after training, `save` stores the step. Preferred use:

    with checkpoint.unroll_step(model, value) as ckpt:
        restored = ckpt.load(model)
)";

py::object cache_for(py::object self) {
    std::string obj_name = tk::percent("%s_checkpoint", py::make_tuple(self.attr("plan").attr("name")));
    return mod.attr("TarveloCache")(py::arg("obj_name") = obj_name);
}

void define_unroll_context(py::module_& m) {
    // The block of `unroll_step`: the signature is cleared only when the block ends normally, so
    // after an error the failing step's signature is still there to be read.
    tk::ClassBuilder(m, "_UnrollStep")
        .doc("Scoped block of PlanCheckpoint.unroll_step.")
        .def("__init__(self, checkpoint, *args)",
             [](py::object self, py::object checkpoint, py::args args) {
                 self.attr("checkpoint") = checkpoint;
                 self.attr("args") = args;
             })
        .def("__enter__(self)",
             [](py::object self) {
                 py::object checkpoint = self.attr("checkpoint");
                 checkpoint.attr("unroll")(*py::tuple(self.attr("args")));
                 // A step that stores an entry keeps its finished loops' checkpoints until the entry
                 // is sealed.
                 bool stores = !py::isinstance(checkpoint, mod.attr("NoneCheckpoint"));
                 if (stores) tk::call("tarvelo.tcache", "open_entry");
                 self.attr("_entry_open") = stores;
                 return checkpoint;
             })
        .def("__exit__(self, exc_type, exc_value, traceback)",
             [](py::object self, py::object exc_type, py::object, py::object) {
                 if (tk::truth(py::getattr(self, "_entry_open", py::bool_(false)))) {
                     self.attr("_entry_open") = false;
                     tk::call("tarvelo.tcache", "close_entry");
                 }
                 if (exc_type.is_none()) self.attr("checkpoint").attr("clear")();
                 return false;
             })
        .finish();
}

void define_plan_checkpoint(py::module_& m) {
    tk::ClassBuilder(m, "PlanCheckpoint", tk::Meta::ABC)
        .doc(PLAN_CHECKPOINT_DOC)
        .def("__init__(self, plan)",
             [](py::object self, py::object plan) {
                 self.attr("plan") = plan;
                 self.attr("_step_signature") = py::none();
             },
             "A checkpoint of `plan`'s steps, not yet unrolled.")
        .def("get_tcache_signature(self)",
             [](py::object self) {
                 py::object signature = self.attr("_step_signature");
                 if (signature.is_none()) tk::raise(tk::RuntimeError(), "Signature is empty, checkpoint was not unrolled");
                 return signature;
             },
             R"(The signature of the unrolled step (the cache's file name).

Raises RuntimeError when no step is unrolled.)")
        .def_abstract("_make_signature(self, model, *args)",
                      [](py::object self, py::object model, py::args) {
                          py::object plan = self.attr("plan");
                          std::string text = tk::percent("%s_", py::make_tuple(class_name(plan)));
                          text += tk::str(plan.attr("checkpoint_hash")());
                          text += "__";
                          text += tk::str(model.attr("checkpoint_hash")());
                          return py::str(text);
                      })
        .def("unroll_step(self, model, *args)",
             [](py::object self, py::object model, py::args args) {
                 py::list all;
                 all.append(model);
                 for (py::handle a : args) all.append(a);
                 return mod.attr("_UnrollStep")(self, *all);
             },
             R"(A `with` block over the step of `model` and the search values `args`: unrolled on entry,
cleared when the block ends normally (kept after an error, to be read).)")
        .def("unroll(self, model, *args)",
             [](py::object self, py::object model, py::args args) {
                 self.attr("_step_signature") = self.attr("_make_signature")(model, *args);
             },
             "Sets the current step's signature from `model` and the search values `args`.")
        .def("clear(self)", [](py::object self) { self.attr("_step_signature") = py::none(); },
             "Forgets the current step's signature.")
        .def("save(self, model)",
             [](py::object self, py::object model) {
                 py::object cache = cache_for(self);
                 py::object path = cache.attr("get_file_path")(self);
                 py::object info = model.attr("dump_native_info")();
                 py::object profiler = model.attr("profiler");
                 py::object status = profiler.is_none() ? py::none() : py::object(profiler.attr("status_to_dict")());
                 py::object record = py::getattr(model, "_changelog", py::none());
                 if (!record.is_none()) record = tk::builtin("list")(record);
                 if (tk::truth(cache.attr("save")(py::make_tuple(info, status, record), path)))
                     tk::call("tarvelo.tcache", "entry_sealed");
             },
             R"(Stores `model`'s native state, profiler status and record of changes under the current step's
signature.)")
        .def("load(self, model)",
             [](py::object self, py::object model) -> py::object {
                 py::object cache = cache_for(self);
                 py::object path = cache.attr("get_file_path")(self);
                 py::object stored = cache.attr("load")(py::arg("path") = path);
                 stored = tk::call("tarvelo.tcache", "agreed_hit", stored,
                                   tk::format("A step of the {!r} search", self.attr("plan").attr("name")));
                 if (stored.is_none()) return py::none();
                 std::vector<py::object> parts = tk::unpack(stored, 3);
                 py::object profiler = model.attr("profiler");
                 // A step stored from a model without a profiler has no status to restore.
                 if (tk::truth(profiler) && !parts[1].is_none()) profiler.attr("load_from_dict")(parts[1]);
                 py::object restored = model.attr("load_native_info")(parts[0]);
                 // The step's model records the changes of the run that computed it: `model` may be a
                 // cheaper stand-in for it (a dry run, remade for real on the miss that stored it),
                 // whose own record would say so of a model that was never one.
                 if (!parts[2].is_none() && py::hasattr(restored, "_changelog"))
                     restored.attr("_changelog") = tk::builtin("list")(parts[2]);
                 return restored;
             },
             "The model of the current step restored onto `model` (its weights, status and record of changes), "
             "or None on a cache miss.")
        .finish();
}

void define_none_checkpoint(py::module_& m) {
    tk::ClassBuilder(m, "NoneCheckpoint", {mod.attr("PlanCheckpoint")})
        .doc("A checkpoint that disables checkpointing: every step is a miss and nothing is stored.")
        .def("_make_signature(self, model, *args)", [](py::object, py::object, py::args) { return py::str("None"); })
        .def("save(self, model)", [](py::object, py::object) {}, "Stores nothing.")
        .def("load(self, model)", [](py::object, py::object) { return py::none(); }, "Always a miss: None.")
        .finish();
}

void define_simple_checkpoint(py::module_& m) {
    tk::ClassBuilder(m, "SimpleCheckpoint", {mod.attr("PlanCheckpoint")})
        .doc("A checkpoint whose signature holds the step's one search value.")
        .def("hash_step(self, search_step)",
             [](py::object, py::object search_step) {
                 if (py::isinstance<py::float_>(search_step)) return py::str(tk::percent("%.5f", py::make_tuple(search_step)));
                 return py::str(search_step);
             },
             "The text of a search value in a signature (a float with five decimals).")
        .def("_make_signature(self, model, *args)",
             [](py::object self, py::object model, py::args args) -> py::object {
                 if (py::len(args) > 1)
                     tk::raise(tk::TypeError(), "SimpleCheckpoint can make a signature only with zero or one step arg");
                 py::object base = tk::super(self).attr("_make_signature")(model);
                 if (py::len(args) == 0) return base;
                 py::object step = self.attr("hash_step")(args[0]);
                 return py::str(tk::str(base) + tk::percent("__step=%s", py::make_tuple(step)));
             })
        .finish();
}

// ---------------------------------------------------------------- plan
// A digest of what changes a step's result besides the model: the training settings (the full
// trainer's, the fine-tunings' between operations and the caller's own loop), the target, the device,
// the plan's own settings, each data split's content and the seed the user chose. Values are written
// by value where they are plain data, by type where they are objects (callables, loops), so the text
// is the same in a later process.
void describe(py::handle value, std::string& out) {
    if (value.is_none() || py::isinstance<py::bool_>(value) || py::isinstance<py::int_>(value) ||
        py::isinstance<py::float_>(value) || py::isinstance<py::str>(value)) {
        out += tk::repr(value);
    } else if (py::isinstance<py::dict>(value)) {
        py::list keys = tk::builtin("sorted")(py::reinterpret_borrow<py::dict>(value).attr("keys")(),
                                               py::arg("key") = tk::builtin("str"));
        out += "{";
        for (py::handle key : keys) {
            out += tk::str(key) + ":";
            describe(py::reinterpret_borrow<py::dict>(value)[key], out);
            out += ",";
        }
        out += "}";
    } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        out += "[";
        for (py::handle item : value) {
            describe(item, out);
            out += ",";
        }
        out += "]";
    } else if (py::isinstance(value, tk::lookup("enum", "Enum"))) {
        out += tk::str(value);
    } else {
        // Functions and classes by their own name; other objects by their class.
        py::object named = PyType_Check(value.ptr()) || PyCallable_Check(value.ptr())
                               ? py::reinterpret_borrow<py::object>(value)
                               : py::object(py::type::of(value));
        out += "<" + tk::str(py::getattr(named, "__module__", py::none())) + "." +
               tk::str(py::getattr(named, "__qualname__", py::type::of(named).attr("__qualname__"))) + ">";
    }
}

std::string settings_digest(py::object self) {
    py::object config = self.attr("config");
    py::dict relevant;
    // A plan that trains each candidate whole has no "retune" section (it drops it): the fine-tunings
    // then shape nothing it stores.
    for (const char* key : {"full_trainer", "retune", "external_training_loop", "target", "device"})
        if (tk::contains(config, key)) relevant[key] = config[key];
    py::object specific = self.attr("make_specific_config")(config);
    for (py::handle key : specific.attr("keys")())
        if (tk::contains(config, key)) relevant[key] = config[key];
    relevant["data_splits"] = tk::call("tarvelo.tcache", "data_digests", self.attr("ds"));
    // Named only when the user chose it, so the keys of an unseeded run stay what they were.
    py::object seed = tk::call("tarvelo.core.seeding", "chosen_seed");
    if (!seed.is_none()) relevant["seed"] = seed;
    std::string text;
    describe(relevant, text);
    py::object digest = tk::call("hashlib", "md5", py::bytes(text)).attr("hexdigest")();
    return py::cast<std::string>(digest).substr(0, 16);
}

py::object checkpoint_hash(py::object self) {
    bool tarvelo = tk::truth(mod.attr("training_source_is_tarvelo")());
    bool retune = tk::contains(self.attr("config"), "retune");
    std::string text = std::string("full_trainer_") + (tarvelo ? "True" : "False") + ",retune_" +
                       (retune ? "True" : "False") + ",settings_" + settings_digest(self);
    return py::str(text);
}

py::object prepare_config(py::object self, py::object config) {
    if (tk::truth(self.attr("_full_trainer_based")) && !tk::contains(config, "full_trainer"))
        tk::raise_object(tk::KeyError(), py::str("Expected some 'full_trainer' in config"));
    py::object specific = self.attr("make_specific_config")(config);
    py::object plan_name = self.attr("name");
    py::object section = config.attr("get")(plan_name);
    if (!section.is_none() && tk::truth(section)) {
        specific = mod.attr("update_dict")(specific, section);
        config.attr("pop")(plan_name);
    }
    return mod.attr("update_dict")(specific, config);
}

// The step context of the plan's checkpoint (a do-nothing checkpoint when checkpointing is off) for
// the model and the step's search values.
py::object unrolled_step(py::object self, py::object model, py::args args) {
    py::object checkpoint = tk::truth(self.attr("checkpointing")()) ? py::object(self.attr("checkpoint"))
                                                                     : mod.attr("NoneCheckpoint")(self);
    py::list all;
    all.append(model);
    for (py::handle a : args) all.append(a);
    return checkpoint.attr("unroll_step")(*all);
}

// Why `model` may not be stored as its step's result, or "" when it may. A metric that is no finite
// number is a failure (the evaluation function broke, or the training diverged), never a result: stored,
// it would be replayed to a rerun whose function is fixed. A model without a profiler, or one not yet
// evaluated, has no metric to judge and is stored.
std::string unstorable_reason(py::object model) {
    py::object profiler = py::getattr(model, "profiler", py::none());
    if (profiler.is_none()) return "";
    py::object metric = profiler.attr("status_get")("eval_metric");
    if (metric.is_none() || tk::finite_number(metric)) return "";
    return tk::format("its metric is {}, not a finite number", metric);
}

// Stores `model` under the unrolled step of `ckpt`, unless it is no result; `what` names the step in
// the log line saying why it was not stored.
void store_step(py::object ckpt, py::object model, const std::string& what, const std::string& reason) {
    if (!reason.empty()) {
        mod.debug(tk::format("{} not stored in the cache: {}", what, reason));
        tk::call("tarvelo.tcache", "entry_dropped");
        return;
    }
    ckpt.attr("save")(model);
}

void store_step(py::object ckpt, py::object model, const std::string& what) {
    store_step(ckpt, model, what, unstorable_reason(model));
}

// A step given a remake function was given its dry run: once its signature is taken and the cache
// missed, nothing reads it again, and what it holds would stay alive while its remake trains.
void release_dry_run(py::object model) {
    py::object release = py::getattr(model, "release_tensors", py::none());
    if (!release.is_none()) release();
}

// Stops the run after a step that wrote the caller's model (Framework.check_caller_model): its code
// reaches the caller's tensors in a way no copy of the model could be pointed away from.
void check_caller_model(py::object self) {
    py::object framework = py::getattr(self, "framework", py::none());
    py::object check = py::getattr(framework, "check_caller_model", py::none());
    if (!check.is_none()) check();
}

py::object checkpoint_step(py::object self, py::object model, py::args args, py::object full_trainer,
                           py::object remake) {
    py::object stepped = tk::with_context(unrolled_step(self, model, args), [&](py::object ckpt) -> py::object {
        py::object restored = ckpt.attr("load")(model);
        if (!restored.is_none()) return restored;
        py::object current = model;
        if (!remake.is_none()) {
            mod.debug("Remaking model: checkpoint was None and the 'remaking model for finetuning function' is given");
            release_dry_run(model);
            current = remake(true);
        }
        if (!full_trainer.is_none()) current = full_trainer.attr("train")(current, py::arg("verbosity") = "userinfo");
        store_step(ckpt, current, "The step");
        return current;
    });
    check_caller_model(self);
    return stepped;
}

// ---------------------------------------------------------------- shared preparation
// Preparing costs (layer lists, search space, a trainer), and an estimate needs the same preparation
// as the run after it; holding one at a time keeps at most one plan's copies alive.
const char* PREPARATION_MEMO_DOC =
    R"(The preparation the plans of one run share: one plan's prepared value at a time, so a plan prepared earlier prepares again once another plan has prepared. The composer gives one to the plans of its phases; a plan built without one keeps its own.

Example
-------
>>> memo = PreparationMemo()
>>> bsd = DecomposeSearchPlan(..., preparations=memo)
>>> bsd.estimate_execution()       # prepares bsd
>>> bsd.run(use_cache=True)        # reuses it)";

void define_preparation_memo(py::module_& m) {
    tk::ClassBuilder(m, "PreparationMemo")
        .doc(PREPARATION_MEMO_DOC)
        .def("__init__(self)", [](py::object self) { self.attr("_held") = py::none(); }, "A memo holding nothing.")
        .def("prepare(self, plan)",
             [](py::object self, py::object plan) -> py::object {
                 py::object held = self.attr("_held");
                 if (!held.is_none() && py::object(held[py::int_(0)]).is(plan)) return held[py::int_(1)];
                 // A failing preparation leaves what was held.
                 py::object value = plan.attr("_prepare_plan")();
                 self.attr("_held") = py::make_tuple(plan, value);
                 return value;
             },
             R"(`plan`'s prepared value: the held one when `plan` prepared last, else a new one from
`plan._prepare_plan()`, which replaces the held one.)")
        .def("forget(self)", [](py::object self) { self.attr("_held") = py::none(); },
             "Drops the held preparation.")
        .def_property("plan",
                      [](py::object self) -> py::object {
                          py::object held = self.attr("_held");
                          return held.is_none() ? py::none() : py::object(held[py::int_(0)]);
                      },
                      "The plan whose preparation is held, or None.")
        .finish();
}

// The plan's memo; a plan made without its constructor gets its own on first use.
py::object preparations_of(py::object self) {
    py::object memo = py::getattr(self, "preparations", py::none());
    if (memo.is_none()) {
        memo = mod.attr("PreparationMemo")();
        self.attr("preparations") = memo;
    }
    return memo;
}

py::object prepare_plan(py::object self) { return preparations_of(self).attr("prepare")(self); }

void retarget(py::object self, py::object target) {
    self.attr("config")[py::str("target")] = target;
    py::object memo = preparations_of(self);
    if (py::object(memo.attr("plan")).is(self)) memo.attr("forget")();
}

py::object step_message(py::object self, py::object step) {
    py::object progress = self.attr("progress");
    if (progress.is_none()) return py::str(tk::format("Step {}", step));
    return progress(step);
}

py::object not_implemented(py::object) { tk::raise(tk::NotImplementedError()); }

void define_plan(py::module_& m) {
    tk::ClassBuilder(m, "Plan", tk::Meta::ABC)
        .doc("Base of every plan: merges its configuration section, prepares once through the run's "
          "preparation memo, runs, and checkpoints its steps.")
        .attr("_full_trainer_based", py::bool_(true))
        // Whether the plan changes the model it is given in place (rather than copies of it): such a
        // plan is given a model that owns its tensors, never one sharing the reference's.
        .attr("changes_its_model", py::bool_(false))
        .attr("checkpoint_cls", mod.attr("NoneCheckpoint"))
        // Set by whoever follows the run (the composer): progress(step) gives the line that announces
        // a search step.
        .attr("progress", py::none())
        // The layers named in a "... refused" line: a set the composer shares among the plans of its
        // run, so that each layer is named once in the run; None: the plan's (or the search's) own.
        .attr("named_refusals", py::none())
        .def("__init__(self, framework, ds, model, config, reference_model, task_type='classification', "
             "profiler_batch_size=1, second_best_tracker=None, ignore_checkpoints=False, preparations=None)",
             [](py::object self, py::object framework, py::object ds, py::object model, py::object config,
                py::object reference_model, py::object task_type, py::object profiler_batch_size,
                py::object second_best_tracker, py::object ignore_checkpoints, py::object preparations) {
                 self.attr("preparations") = preparations.is_none() ? mod.attr("PreparationMemo")() : preparations;
                 self.attr("framework") = framework;
                 self.attr("ds") = ds;
                 self.attr("model") = model;
                 self.attr("reference_model") = reference_model;
                 self.attr("task_type") = task_type;
                 self.attr("config") = self.attr("prepare_config")(config);
                 self.attr("second_best_tracker") =
                     second_best_tracker.is_none() ? mod.attr("SecondBestSolutionTracker")() : second_best_tracker;
                 self.attr("profiler_batch_size") = profiler_batch_size;
                 bool ignore = tk::truth(ignore_checkpoints);
                 if (!ignore) {
                     try {
                         self.attr("checkpoint_hash")();
                     } catch (py::error_already_set& e) {
                         // Interruptions and exit requests are no hashing errors.
                         if (!e.matches(PyExc_Exception)) throw;
                         mod.warning(tk::format("<{}>(named '{}') errored while hashing its config. Disabling its "
                                                "checkpointing capability. Error is:\n{}",
                                                class_name(self), self.attr("name"), e.value()));
                         ignore = true;
                     }
                 }
                 self.attr("checkpoint") =
                     ignore ? mod.attr("NoneCheckpoint")(self) : py::object(self.attr("checkpoint_cls")(self));
             },
             R"(A plan over `model` (the wrapped model it transforms) and the data splits `ds`.

Parameters
----------
framework : the adaptor
ds : the data splits by name
model : the wrapped model
config : the configuration; the plan's own section is merged in
reference_model : the model results are compared with
task_type : the task of the model
profiler_batch_size : the batch size of latency measurements
second_best_tracker : a SecondBestSolutionTracker; a new one by default
ignore_checkpoints : never read or write the step cache
preparations : the PreparationMemo shared with the run's other plans; one of its own by default)")
        .def_property("model_args",
                      [](py::object self) {
                          py::object split = self.attr("ds")[py::str("train")];
                          return split.attr("forward_pass").attr("create_random_model_inputs")(1);
                      },
                      "Random inputs of one sample for the model, from the training split's forward pass.")
        .def("checkpointing(self)",
             [](py::object self) {
                 if (!tk::truth(mod.attr("TarveloCache").attr("enabled")())) return false;
                 return !py::isinstance(self.attr("checkpoint"), mod.attr("NoneCheckpoint"));
             },
             "Whether the cache is on and this plan checkpoints its steps.")
        .def("checkpoint_step(self, model, *args, full_trainer=None, remake_model_finetuning_fn=None)",
             &checkpoint_step,
             R"(The model of one step: restored from the cache, or (remade,) trained and stored.

Parameters
----------
model : the step's model
args : the step's search values
full_trainer : trains a step that missed the cache
remake_model_finetuning_fn : called with True to remake the model before training)")
        .def("run(self, use_cache=False)",
             [](py::object self, py::object use_cache) {
                 if (!tk::truth(use_cache)) preparations_of(self).attr("forget")();
                 py::object value = self.attr("prepare_plan")();
                 self.attr("_steps_run") = 0;
                 self.attr("_course") = py::none();
                 // A run judges its networks afresh: the model it starts from may be another one.
                 self.attr("_judged_networks") = py::dict();
                 self.attr("_start_network") = py::none();
                 return self.attr("_run")(value);
             },
             "Prepares the plan (reusing the last preparation of this plan with `use_cache`) and runs it.")
        .def_abstract_property("name", [](py::object) { return py::none(); },
                               "The plan's name, also its configuration section.")
        .def("prepare_plan(self)", &prepare_plan,
             "The plan's preparation, made once and kept until another plan of its memo prepares.")
        .def("step_message(self, step)", &step_message,
             R"(The line a search logs as it starts step `step`: 'Step <step>', or `progress(step)` when
the run follows the plan's progress.)")
        .def("_prepare_plan(self)", &not_implemented)
        .def("_run(self, prepare_rval)", [](py::object, py::object) -> py::object { tk::raise(tk::NotImplementedError()); })
        .def("estimate_execution(self)", &not_implemented, "An estimate of the plan's run time.")
        .def("checkpoint_hash(self)", &checkpoint_hash,
             "The text that signs the plan's steps: training source, retune and a digest of the settings.")
        .def("retarget(self, target)", &retarget,
             R"(Takes `target` as the run's target metric, as a plan built with it in its configuration holds it.

A plan is built before the run knows its target (to tell whether it would change any layer); this
gives it the target once the reference is profiled. A preparation it holds was made for the former
target and is dropped. A subclass that derives more from the target at its build overrides this.)")
        .def("prepare_config(self, config)", &prepare_config,
             R"(The plan's configuration: its specific defaults, its own section and then `config`.

Raises KeyError when a plan that trains has no 'full_trainer'.)")
        .def("make_specific_config(self, config)", [](py::object, py::object) { return py::dict(); },
             "The plan's own defaults; none here.")
        .finish();
}

// ---------------------------------------------------------------- networks a search already judged
// Channel counts and ranks are rounded to a grid, so neighbouring search values often give one and
// the same network: a search trains each network once and takes the verdict it has for a repeat.

// A digest of what makes a network, whatever its weights: the layer tree (its groups with their
// primitive, each layer's kind and its native module's text), what the tree does not show (the
// native modules, their settings and tensor types) and every state entry's name, type and shape.
// None for a model that is no engine Model: there is nothing to tell it by.
py::object network_signature(py::object model) {
    if (!py::isinstance(model, mod.attr("Model"))) return py::none();
    py::object group_cls = mod.attr("LayerGroup");
    std::string text;
    // Depth first, in the tree's order, each node with its depth (no recursion: the text is flat).
    std::vector<std::pair<py::object, size_t>> stack{{model.attr("layer_group"), 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        text += std::string(depth, ' ');
        if (py::isinstance(node, group_cls)) {
            py::object primitive = node.attr("meta").attr("get")("primitive");
            text += "group " + tk::str(primitive) + "\n";
            py::list members = tk::copy_list(node.attr("members"));
            for (size_t k = py::len(members); k > 0; --k) stack.emplace_back(members[k - 1], depth + 1);
            continue;
        }
        py::object native = node.attr("native_layer");
        text += "layer " + tk::str(py::type::of(node).attr("__qualname__")) + " " +
                tk::str(py::type::of(native).attr("__qualname__")) + " " + tk::repr(native) + "\n";
    }
    text += tk::str(model.attr("native_fingerprint")()) + "\n";
    py::object views = model.attr("native_info_views")();
    for (py::handle name : views) {
        py::object array = views[name];
        text += tk::str(name) + " " + tk::str(array.attr("dtype").attr("str")) + " " + tk::str(array.attr("shape")) +
                "\n";
    }
    return tk::call("hashlib", "md5", py::bytes(text)).attr("hexdigest")();
}

// The networks judged in this run of the plan, by signature: (step, search value, metric, met).
py::dict judged_networks(py::object self) {
    py::object judged = py::getattr(self, "_judged_networks", py::none());
    if (judged.is_none()) {
        judged = py::dict();
        self.attr("_judged_networks") = judged;
    }
    return judged;
}

// What a search knows of `signature` already: None for a network not met yet in this run, else
// (verdict, metric, reason). The verdict is "start" for the network the search started from (its
// model: nothing changed), "met" or "below" for a network an earlier step trained or restored; the
// reason completes "Candidate at ...: " in the line that says why the candidate is not trained.
py::object repeated_network(py::object self, py::object signature) {
    if (signature.is_none()) return py::none();
    // The model the search started from, signed once a run: the plan's model may be replaced before
    // its run (the growth search decomposes it first, a later phase hands over the earlier's best).
    py::object start = py::getattr(self, "_start_network", py::none());
    if (start.is_none()) {
        py::object own = self.attr("network_signature")(self.attr("model"));
        py::object reference = self.attr("network_signature")(py::getattr(self, "reference_model", py::none()));
        start = py::make_tuple(own, !own.is_none() && tk::equal(own, reference));
        self.attr("_start_network") = start;
    }
    if (tk::equal(start[py::int_(0)], signature)) {
        std::string which = tk::truth(start[py::int_(1)]) ? "the reference" : "the model the search started from";
        return py::make_tuple("start", py::none(),
                              "the same network as " + which + ": not trained, it cannot be smaller or faster than " +
                                  which);
    }
    py::dict judged = judged_networks(self);
    if (!tk::contains(judged, signature)) return py::none();
    py::tuple record = judged[signature];
    bool met = tk::truth(record[3]);
    std::string earlier = tk::format("the same network as step {} ({})", record[0], record[1]);
    std::string verdict =
        met ? "which met the target"
            : tk::format("which fell below the target ({} against {})",
                         tk::figures_apart(record[2], py::getattr(self, "target", py::none())),
                         tk::figures_apart(py::getattr(self, "target", py::none()), record[2]));
    return py::make_tuple(met ? "met" : "below", record[2],
                          earlier + ", " + verdict + ": its verdict stands, not trained again");
}

// Notes the verdict of the step just trained or restored (the plan's last counted step) on the
// network `signature`, found at the search value `value` (its text in the lines, "ratio 0.50").
void remember_network(py::object self, py::object signature, py::object value, py::object metric, py::object met) {
    if (signature.is_none()) return;
    py::dict judged = judged_networks(self);
    // The first step that judged a network is the one a repeat names.
    if (tk::contains(judged, signature)) return;
    judged[signature] = py::make_tuple(py::getattr(self, "_steps_run", py::int_(0)), value, metric,
                                       py::bool_(tk::truth(met)));
}

// ---------------------------------------------------------------- search-based plan
void recompute_status(py::object self, py::object model) {
    model.attr("profiler").attr("compute_network_status")(
        py::arg("device") = self.attr("config").attr("get")("device"), py::arg("recompute") = true,
        py::arg("batch_size") = self.attr("profiler_batch_size"));
}

// A search's steps are counted here, as they run: a candidate trained or restored is one step, one
// dropped before training (no size gain, the size of one that failed) is none. The count runs over
// the whole run of the plan, so the two pivot searches of a level-2 decomposition go on counting.
py::object next_step(py::object self) {
    py::object count = py::getattr(self, "_steps_run", py::int_(0)) + py::int_(1);
    self.attr("_steps_run") = count;
    return count;
}

// ---------------------------------------------------------------- the course of a search
// What a search has measured of itself so far, for the time left its step lines say: the probes it made
// (candidates it built, trained or not), when the first and the current one started and how many more
// it expects, and the steps it trained with the seconds their trainings took.
struct SearchCourse {
    long probes = 0;            // the current one included
    double probe_started = -1;  // negative: the search reports no probes
    double first_started = -1;
    double later = 0;
    long trained = 0;
    double trained_seconds = 0;   // the trained steps, whole: remaking the candidate, training, its status
    double training_seconds = 0;  // their trainings and status alone, which a final training repeats
    double later_trained = -1;    // of the probes expected after the current one, those it expects to train; negative: unknown
};

SearchCourse course_of(py::object self) {
    SearchCourse course;
    py::object held = py::getattr(self, "_course", py::none());
    if (held.is_none()) return course;
    course.probes = py::cast<long>(held[py::int_(0)]);
    course.probe_started = py::cast<double>(held[py::int_(1)]);
    course.later = py::cast<double>(held[py::int_(2)]);
    course.trained = py::cast<long>(held[py::int_(3)]);
    course.trained_seconds = py::cast<double>(held[py::int_(4)]);
    course.first_started = py::cast<double>(held[py::int_(5)]);
    course.training_seconds = py::cast<double>(held[py::int_(6)]);
    if (py::len(held) > 7) course.later_trained = py::cast<double>(held[py::int_(7)]);
    return course;
}

void keep_course(py::object self, const SearchCourse& c) {
    self.attr("_course") =
        py::make_tuple(c.probes, c.probe_started, c.later, c.trained, c.trained_seconds, c.first_started,
                       c.training_seconds, c.later_trained);
}

// A clock the wall clock's adjustments never move: the course is made of differences.
double now() { return py::cast<double>(tk::call("time", "monotonic")); }

void note_probe(py::object self, py::object later, py::object later_trained) {
    SearchCourse course = course_of(self);
    ++course.probes;
    course.probe_started = now();
    if (course.first_started < 0) course.first_started = course.probe_started;
    course.later = py::cast<double>(tk::builtin("float")(later));
    course.later_trained = later_trained.is_none() ? -1.0 : py::cast<double>(tk::builtin("float")(later_trained));
    keep_course(self, course);
}

// (probes made before the current one, seconds since the current one started, probes expected after
// it, steps trained, seconds of their steps, seconds from the first probe's start to the current one's,
// seconds of their trainings without the candidates' remaking); None until the search reports a probe.
py::object search_course(py::object self) {
    SearchCourse c = course_of(self);
    if (c.probe_started < 0) return py::none();
    return py::make_tuple(c.probes - 1, std::max(now() - c.probe_started, 0.0), c.later, c.trained, c.trained_seconds,
                          c.probe_started - c.first_started, c.training_seconds,
                          c.later_trained < 0 ? py::object(py::none()) : py::object(py::float_(c.later_trained)));
}

// A step trained from `started`, its candidate remade by `remade`.
void count_trained_step(py::object self, double started, double remade) {
    SearchCourse course = course_of(self);
    ++course.trained;
    double ended = now();
    course.trained_seconds += ended - started;
    course.training_seconds += ended - remade;
    keep_course(self, course);
}

// Collects the reference cycles a step or a training of `model` left, when its weights are large
// enough for that to pay, and hands glibc's freed heap back. The weights are counted at 4 bytes each,
// the float32 they train in whatever width they are delivered at; a model without a profiler to count
// them is collected after as a large one.
void release_memory(py::object model) {
    py::object profiler = py::getattr(model, "profiler", py::none());
    py::object backend = profiler.is_none() ? py::object(py::none()) : py::getattr(profiler, "backend", py::none());
    py::object weight_bytes = py::none();
    if (!backend.is_none() && py::hasattr(backend, "count_params"))
        weight_bytes = backend.attr("count_params")(profiler.attr("model")) * py::int_(4);
    mod.attr("release_memory")(weight_bytes);
}

py::object search_checkpoint_step(py::object self, py::object model, py::args args, py::object full_trainer,
                                  py::object remake) {
    py::object stepped = tk::with_context(unrolled_step(self, model, args), [&](py::object ckpt) -> py::object {
        py::object step = next_step(self);
        py::object restored = ckpt.attr("load")(model);
        if (restored.is_none()) {
            double started = now();
            mod.userinfo(self.attr("step_message")(step));
            py::object current = model;
            if (!remake.is_none()) {
                mod.debug(
                    "Remaking model: checkpoint was None and the 'remaking model for finetuning function' is given");
                release_dry_run(model);
                current = remake(true);
            }
            double remade = now();
            if (!full_trainer.is_none())
                current = full_trainer.attr("train")(current, py::arg("verbosity") = "userinfo");
            recompute_status(self, current);
            store_step(ckpt, current, tk::format("Step {}", step));
            count_trained_step(self, started, remade);
            return current;
        }
        // A stored step is a finished step: training it again would make every rerun drift from
        // the run it resumes.
        mod.userinfo(tk::format("Step {} restored from the cache", step));
        return restored;
    });
    // What the step dropped (the models its trainings were given, traces, timing sessions) may still
    // hang in reference cycles, which the interpreter collects when enough objects were made, not
    // bytes: a few large tensors never prompt it, and copies piled up step after step. A search keeps
    // its best and second best between steps, nothing else.
    release_memory(stepped);
    check_caller_model(self);
    return stepped;
}

// `train()` through the step cache under `tag`: a rerun gets the trained model back instead of
// training again. Without checkpointing it just trains. `train` may set its argument to a reason not to
// store what it returns (a model it kept in place of a training that is no result).
py::object cached_training(py::object self, py::object model, const char* tag,
                           const std::function<py::object(std::string&)>& train) {
    // The plan's own checkpoint signs search values; a final training is signed by its tag.
    py::object checkpoint = tk::truth(self.attr("checkpointing")()) ? mod.attr("SimpleCheckpoint")(self)
                                                                     : mod.attr("NoneCheckpoint")(self);
    py::object step = checkpoint.attr("unroll_step")(model, py::str(tag));
    py::object trained = tk::with_context(step, [&](py::object ckpt) -> py::object {
        py::object restored = ckpt.attr("load")(model);
        if (!restored.is_none()) {
            mod.userinfo(tk::format("Final training '{}' restored from the cache", tag));
            return restored;
        }
        std::string reason;
        py::object trained = train(reason);
        if (reason.empty()) reason = unstorable_reason(trained);
        store_step(ckpt, trained, tk::format("Final training '{}'", tag), reason);
        return trained;
    });
    check_caller_model(self);
    return trained;
}

// The best metric a trained candidate of the search ended with below the target.
void note_below_target(py::object self, py::object metric) {
    if (!tk::finite_number(metric)) return;
    py::object best = py::getattr(self, "_best_below_target", py::none());
    if (best.is_none() || tk::greater(metric, best)) self.attr("_best_below_target") = metric;
}

// " ('full_trainer.optimizer' is SGD at 3.0)" for optimizer settings given as a mapping, else "".
std::string named_rate(py::handle optimizer) {
    if (!PyDict_Check(optimizer.ptr()) || !tk::contains(optimizer, "lr")) return "";
    return tk::format(" ('full_trainer.optimizer' is {} at {})", optimizer.attr("get")("name", "?"),
                      optimizer[py::str("lr")]);
}

// Trainings that end with less than half the reference's metric (a classifier at chance, say) may have
// diverged, which a larger 'delta' would not mend: the learning rate is named first then. A search cannot
// tell that from a candidate the compression cost that much, so 'delta' stays in the hint.
py::str below_target_hint(py::object self) {
    const char* delta = "a larger 'delta' allows a larger metric drop";
    py::object best = py::getattr(self, "_best_below_target", py::none());
    py::object reference = py::getattr(self, "reference_model", py::none());
    py::object profiler = reference.is_none() ? py::object(py::none()) : py::getattr(reference, "profiler", py::none());
    if (best.is_none() || profiler.is_none()) return py::str(delta);
    py::object ref_metric = profiler.attr("status_get")("eval_metric");
    if (!tk::finite_number(ref_metric) || !tk::greater(ref_metric, py::float_(0.0)) ||
        !tk::less(best, ref_metric * py::float_(0.5)))
        return py::str(delta);
    py::object full = self.attr("config").attr("get")("full_trainer", py::dict());
    return py::str(tk::format("the trainings may have diverged, the best of them ending at {}, under half the "
                              "reference's {}: a lower learning rate{} trains more steadily; else a larger 'delta' "
                              "allows a larger metric drop",
                              tk::figures_apart(best, ref_metric), tk::figures_apart(ref_metric, best),
                              named_rate(full.attr("get")("optimizer"))));
}

py::object final_train(py::object self, py::object best, py::object full_trainer) {
    if (!tk::truth(full_trainer) || !tk::truth(mod.attr("training_source_is_tarvelo")())) return best;
    full_trainer.attr("params")[py::str("eval_target")] = py::none();
    mod.debug("Training best model to convergence");
    best = cached_training(self, best, "final_best", [&](std::string& unstored) -> py::object {
        // Training on can end below a target the model met before (the loop keeps the best epoch it
        // evaluated, never the starting point): keep the model that met it.
        py::object target = py::getattr(self, "target", py::none());
        py::object aside = py::none(), metric = py::none();
        if (!target.is_none() && py::isinstance(best, mod.attr("Model"))) {
            metric = best.attr("profiler").attr("status_get")("eval_metric");
            // Set aside, not held: the training's own copies (gradients, the optimizer's moments) set
            // the run's peak, and the adaptor may keep this one out of memory meanwhile.
            if (!metric.is_none() && tk::greater_equal(metric, target)) aside = best.attr("set_aside")();
        }
        // The search's freed memory goes back before the run's largest training is made on top of it.
        release_memory(best);
        py::object trained = full_trainer.attr("train")(best, py::arg("verbosity") = "userinfo");
        recompute_status(self, trained);
        if (!aside.is_none()) {
            // Taken back only when it is the answer: a copy read back beside the trained model would
            // be one more model at once.
            auto as_it_was = [&] {
                py::object before = aside();
                // The judgement says what the answer is: it learns here that this training was not kept.
                before.attr("final_training_discarded") = true;
                return before;
            };
            py::object after = trained.attr("profiler").attr("status_get")("eval_metric");
            if (!tk::finite_number(after)) {
                mod.warning(tk::format("Training to convergence gave the metric {}, not a finite number: keeping "
                                       "the model as it was before",
                                       after));
                // The model kept stands for a training that failed: a rerun whose function is fixed
                // trains it as a fresh run would.
                unstored = tk::format("training to convergence gave the metric {}", after);
                return as_it_was();
            }
            if (tk::less(after, target)) {
                // Less than half the metric it started from (a classifier at chance, say): the training
                // most often diverged, at a learning rate too high for the model.
                std::string diverged;
                if (tk::greater(metric, py::float_(0.0)) && tk::less(after, metric * py::float_(0.5))) {
                    std::string rate = named_rate(full_trainer.attr("params").attr("get")("optimizer"));
                    diverged = tk::format("; it lost more than half the metric it started from ({}), so it likely "
                                          "diverged: a lower learning rate{} trains more steadily",
                                          tk::figures_apart(metric, after), rate);
                }
                mod.userinfo(tk::format("Training to convergence fell below the target ({} < {}): keeping the "
                                        "model as it was before{}",
                                        tk::figures_apart(after, target), tk::figures_apart(target, after), diverged));
                // Stored, a rerun would read back the model without knowing its training was not
                // kept, and call the reference as it was "retrained": it trains again instead.
                unstored = tk::format("its training to convergence fell below the target ({} < {}) and was not kept",
                                      tk::figures_apart(after, target), tk::figures_apart(target, after));
                return as_it_was();
            }
        }
        return trained;
    });
    py::object tracker = self.attr("second_best_tracker");
    py::object second = tracker.attr("second_solution");
    if (py::isinstance(second, mod.attr("Model")) && !second.is(best)) {
        // Its metric in the search: the judgement says what the final training made of it.
        py::object searched = second.attr("profiler").attr("status_get")("eval_metric");
        mod.debug("Training the second best model to convergence");
        py::object trained = cached_training(self, second, "final_second", [&](std::string&) -> py::object {
            py::object result = full_trainer.attr("train")(second, py::arg("verbosity") = "userinfo");
            recompute_status(self, result);
            return result;
        });
        trained.attr("search_metric") = searched;
        // The trained model replaces the untrained one it came from whatever the usual rule says: the
        // model the rule would keep is this one, untrained. It is held as it is, not cloned: nothing
        // else holds it, and a clone made while it is alive is one more model at once. A training
        // that left it without a finite metric leaves no second best at all.
        if (tk::finite_number(trained.attr("profiler").attr("status_get")("eval_metric"))) {
            tracker.attr("_second_solution_status_dict") = trained.attr("profiler").attr("status_to_dict")();
            tracker.attr("second_solution") = trained;
        } else {
            tracker.attr("update_2nd_best")(trained);  // says why it cannot be the second best
            tracker.attr("_second_solution_status_dict") = py::none();
            tracker.attr("second_solution") = py::none();
        }
    }
    return best;
}

// What a search takes from its target: the value its candidates must reach, and the engine loop's
// eval target, so that a training stops once it gets there. `merged` is the plan's configuration.
void take_target(py::object self, py::object merged, py::object target) {
    self.attr("target") = target;
    if (tk::truth(mod.attr("training_source_is_tarvelo")()) && !target.is_none())
        merged[py::str("full_trainer")][py::str("eval_target")] = target;
}

void define_search_based_plan(py::module_& m) {
    tk::ClassBuilder(m, "SearchBasedPlan", {mod.attr("Plan")})
        .doc("A plan which performs a search with a target metric.")
        .def("__init__(self, *args, **kwargs)",
             [](py::object self, py::args args, py::kwargs kwargs) {
                 self.attr("target") = py::none();
                 tk::super(self).attr("__init__")(*args, **kwargs);
             },
             "A plan with Plan's arguments; its target comes from the configuration.")
        .def("prepare_config(self, config)",
             [](py::object self, py::object config) {
                 py::object specific = tk::super(self).attr("prepare_config")(config);
                 take_target(self, specific, config.attr("get")("target"));
                 return specific;
             },
             "Plan's configuration; the 'target' is kept and handed to the full trainer as its eval target.")
        .def("retarget(self, target)",
             [](py::object self, py::object target) {
                 tk::super(self).attr("retarget")(target);
                 take_target(self, self.attr("config"), target);
             },
             "Plan.retarget; the search's `target` and its full trainer's eval target follow.")
        .def("checkpoint_step(self, model, *args, full_trainer=None, remake_model_finetuning_fn=None)",
             &search_checkpoint_step,
             R"(Plan.checkpoint_step as one search step, counted and announced ('Step 3', or the run's
progress line; 'Step 3 restored from the cache'), the trained model's status measured again
before it is stored; a restored step is returned as it was stored.)")
        .def("note_probe(self, later, later_trained=None)", &note_probe,
             R"(Notes that the search starts a probe (a candidate it builds, trained or not), after which it
expects `later` more in its usual course, `later_trained` of them trained when it can tell (a probe whose
network it judged already takes that verdict untrained).)")
        .def("search_course(self)", &search_course,
             R"(What the run has measured of the search: (probes made before the current one, seconds since
the current one started, probes expected after it, steps trained, seconds those steps took, seconds
from the first probe's start to the current one's, seconds their trainings took without remaking the
candidates, the trained probes expected after the current one or None), or None while the search has
reported no probe.)")
        .def("_final_train(self, best, full_trainer)", &final_train)
        .def("network_signature(self, model)", [](py::object, py::object model) { return network_signature(model); },
             R"(A digest of `model`'s network whatever its weights (its layer tree, modules, settings and the
name, type and shape of every state entry), by which a search tells a repeated network; None for an
object that is no engine Model.)")
        .def("repeated_network(self, signature)", &repeated_network,
             R"(What the search knows of the network `signature` already: None when it was not met in this
run, else (verdict, metric, reason): "start" for the network of the plan's model, "met" or "below" for
one an earlier step judged, with that step's metric, and the reason the candidate is not trained.)")
        .def("remember_network(self, signature, value, metric, met)", &remember_network,
             R"(Notes the verdict of the step just counted on the network `signature`, found at the search
value `value` (its text in the log lines): `metric` and whether it `met` the target.)")
        .def("_note_below_target(self, metric)", &note_below_target,
             "Notes the metric of a trained candidate below the target, for `_below_target_hint`.")
        .def("_below_target_hint(self)", &below_target_hint,
             "What lets the search keep a candidate when its trained ones fell below the target: a larger "
             "'delta', or, when the best of them ended below half the reference's metric, a lower learning rate.")
        .finish();
}

// ---------------------------------------------------------------- second best
void define_second_best_tracker(py::module_& m) {
    tk::ClassBuilder(m, "SecondBestSolutionTracker")
        .doc("Tracks the second best solution throughout the execution of a plan. Second best primarily "
          "checks the evaluation metric and secondarily the model size.")
        .def("__init__(self)",
             [](py::object self) {
                 self.attr("_solution_status_dict") = py::none();
                 self.attr("second_solution") = py::none();
                 self.attr("_second_solution_status_dict") = py::none();
             },
             "A tracker holding no solution.")
        .def("set_solution(self, model, **kwargs)",
             [](py::object self, py::object model, py::kwargs kwargs) {
                 py::object profiler = model.attr("profiler");
                 profiler.attr("compute_network_status")(**kwargs);
                 self.attr("_solution_status_dict") = profiler.attr("status_to_dict")();
             },
             "Takes `model` as the plan's solution; `kwargs` go to its compute_network_status.")
        .def("update_2nd_best(self, model, **kwargs)",
             [](py::object self, py::object model, py::kwargs kwargs) {
                 py::object profiler = model.attr("profiler");
                 profiler.attr("compute_network_status")(**kwargs);
                 py::object std_ = profiler.attr("status_to_dict")();
                 py::object metric = std_[py::str("eval_metric")];
                 if (!tk::finite_number(metric)) {
                     mod.warning(tk::format("'{}' gave the metric {}, not a finite number: it cannot be the second "
                                            "best model",
                                            model.attr("name"), metric));
                     return;
                 }
                 py::object solution = self.attr("_solution_status_dict");
                 if (solution.is_none() || self.attr("second_solution").is_none()) {
                     self.attr("_second_solution_status_dict") = std_;
                     self.attr("second_solution") = model.attr("clone")();
                     return;
                 }
                 py::object held = self.attr("_second_solution_status_dict");
                 py::object abs_ = tk::builtin("abs");
                 py::object solution_metric = solution[py::str("eval_metric")];
                 py::object solution_size = solution[py::str("model_size")];
                 py::object new_metric = std_[py::str("eval_metric")];
                 py::object held_metric = held[py::str("eval_metric")];
                 py::object new_dist = abs_(new_metric - solution_metric);
                 py::object new_size = std_[py::str("model_size")];
                 py::object held_dist = abs_(held_metric - solution_metric);
                 py::object held_size = held[py::str("model_size")];
                 bool rule_a = tk::greater(held_size, solution_size) && tk::less(new_size, held_size);
                 bool rule_b = !rule_a && tk::less(new_dist, held_dist) && tk::less(new_size, solution_size);
                 if (rule_a || rule_b) {
                     mod.debug("This model is now second best solution of current plan");
                     self.attr("_second_solution_status_dict") = std_;
                     self.attr("second_solution") = model.attr("clone")();
                 }
             },
             R"(Keeps a clone of `model` as the second best when it is smaller than the held one while the
held one is larger than the solution, or closer to the solution's metric while smaller than it;
never a model whose metric is NaN or infinite.)")
        .finish();
}

}  // namespace

PYBIND11_MODULE(plan, m) {
    m.doc() = "Plan framework: plan base, step checkpoints, search-based plan, second-best tracking.";
    tk::init_logger(m);
    tk::make_enum(m, "NetworkCapacity", {{"HIGH", py::int_(2)}, {"LOW", py::int_(1)}, {"UNKNOWN", py::int_(-1)}});
    define_unroll_context(m);
    define_plan_checkpoint(m);
    define_none_checkpoint(m);
    define_simple_checkpoint(m);
    define_preparation_memo(m);
    define_plan(m);
    define_search_based_plan(m);
    define_second_best_tracker(m);
}
