// What the engine asks of a framework adaptor. The caller hands the engine one adaptor object per
// run; every subsystem that builds layers, models, trainers or loops goes through it. Members an
// adaptor must have are abstract; members that only later subsystems call have a default that raises
// NotImplementedError naming what they are for, so a missing one is reported, never faked.
#include "toolkit/toolkit.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.texceptions", {"TUserError"}},
};

namespace {

const tk::Module mod("tarvelo.framework.adaptor");

// Where installed packages declare their adaptors: `name = "package:AdaptorClass"` entries.
const char* ADAPTOR_GROUP = "tarvelo.frameworks";

// The default body of a member an adaptor has not provided yet.
[[noreturn]] void not_provided(py::handle self, const char* member, const char* purpose) {
    tk::raise(tk::NotImplementedError(),
              tk::format("{}.{} is not provided by this framework adaptor ({})",
                         py::type::of(self).attr("__name__"), member, purpose));
}

// How many of the changed tensors the stop names: the first ones say where to look.
constexpr size_t NAMED_CHANGES = 5;

py::object check_caller_model(py::object self) {
    py::object watch = py::getattr(self, "caller_model_watch", py::none());
    if (watch.is_none()) return py::none();
    py::list changed = tk::builtin("list")(watch());
    size_t count = py::len(changed);
    if (count == 0) return py::none();
    size_t shown = std::min(count, NAMED_CHANGES);
    std::string names;
    for (size_t i = 0; i < shown; ++i) {
        names += i == 0 ? "" : (i + 1 == shown && count == shown) ? " and " : ", ";
        names += tk::str(changed[i]);
    }
    if (count > shown) names += tk::format(" and {} more", count - shown);
    tk::raise(mod.attr("TUserError"),
              tk::format("The run stopped: your model's {} changed while the run worked on its own copy of it. Code "
                         "the run ran (a hook, the forward, your metric or loss) writes your module's tensors through "
                         "a reference the copy could not point at its own (a global that a function it calls reads, "
                         "a tensor kept outside the model): make that code write the module it is given (take the "
                         "tensors from that module, or hold them in the hook's closure)",
                         names));
}

void define_framework(py::module_& m) {
    tk::ClassBuilder(m, "Framework", tk::Meta::ABC)
        .doc("A framework adaptor: the engine's only way to the caller's deep learning framework. "
             "Subclass it, implement the abstract members and the optional members your runs need.")
        // Set by a run to what `watch_model` gave for its caller's model, and None again after it.
        .attr("caller_model_watch", py::none())
        // ---- what every adaptor provides
        .def_abstract("parse_model(self, native_model, config)",
                      [](py::object, py::object, py::object) { return py::none(); },
                      "Wrap a native model in the adaptor's Model class (see mdl_cls); config: the run configuration.")
        .def_abstract_property("tessel", [](py::object) { return py::none(); },
                               "The framework's TESSEL: optimizer and scheduler factories, loop optimizer class.")
        .def_abstract_property("mdl_cls", [](py::object) { return py::none(); },
                               "The adaptor's Model subclass.")
        .def_abstract_property("identity_layer_cls", [](py::object) { return py::none(); },
                               "The IdentityLayer subclass the engine builds pass-through layers with.")
        .def_abstract("get_conv_forward_cls(self, layer)", [](py::object, py::object) { return py::none(); },
                      "The forward convolution class with as many spatial dimensions as the convolution `layer`.")
        .def_abstract("get_conv_depthwise_cls(self, layer)", [](py::object, py::object) { return py::none(); },
                      "The class of the per-channel layers that stand in for the kernel of the convolution `layer`.")
        // ---- what later subsystems call; the adaptor provides them as they come
        .def("initialize(self, config)",
             [](py::object self, py::object) { not_provided(self, "initialize", "the run set-up of a job"); },
             "Prepare the framework for a run with the run configuration (device, seeds, ...).")
        .def("create_dl(self, data, forward_pass)",
             [](py::object self, py::object, py::object) {
                 not_provided(self, "create_dl", "the data splits of a job");
             },
             "The data splits (a dict of split name to data split) made from the caller's native data.")
        .def("get_accuracy(self, native_model, data_split, device=None)",
             [](py::object self, py::object, py::object, py::object) {
                 not_provided(self, "get_accuracy", "the default evaluation function of a job");
             },
             "The default evaluation function: a metric (or a dict of metrics) of native_model on data_split.")
        .def_property("knowledge_distillation_cls",
                      [](py::object self) -> py::object {
                          not_provided(self, "knowledge_distillation_cls", "the distillation loss of the training loop");
                      },
                      "The loss class used to distill the reference model into the optimized one.")
        .def("quantization(self, name)",
             [](py::object self, py::object) { not_provided(self, "quantization", "quantization operators"); },
             "The framework side of the quantization operator registered under `name`.")
        .def("register_quantization_method(self, cls)",
             [](py::object self, py::object) {
                 not_provided(self, "register_quantization_method", "quantization operators");
             },
             "Record the quantization operator class `cls` (under cls.NAME) on the framework side.")
        .def("measure_latency(self, models, data_splits, batch_size, runtime='native', rounds=9)",
             [](py::object self, py::object, py::object, py::object, py::object, py::object) {
                 not_provided(self, "measure_latency", "latency figures of the closing report and the latency search");
             },
             "(median, spread) seconds of one forward pass of a batch of `batch_size`, for each Model of "
             "`models`, measured in turns in `runtime` ('native' or 'onnxruntime') over `rounds` rounds.")
        // ---- optional: a framework without a process-wide random state of its own keeps these
        .def("random_state(self)", [](py::object) { return py::none(); },
             "The framework's process-wide random state, which a job puts back after its run (None: the "
             "framework has none; numpy's and Python's the job takes itself).")
        .def("set_random_state(self, state)", [](py::object, py::object) { return py::none(); },
             "Puts back a state `random_state` gave.")
        .def("seed_random_state(self, seed)", [](py::object, py::object) { return py::none(); },
             "Seeds the framework's process-wide random state with the integer `seed` (each training "
             "starts from one derived from the run seed and the training).")
        .def("parse_copy(self, native_model, config)",
             [](py::object self, py::object native_model, py::object config) {
                 return self.attr("parse_model")(native_model, config);
             },
             "The run's Model: `parse_model` of the adaptor's own copy of the caller's `native_model`, which the "
             "run profiles, evaluates, traces, trains and exports in its place, so that nothing the run does "
             "reaches the caller's. The base makes no copy: it parses `native_model` itself, and `hold_model` "
             "puts back what the run leaves on it.")
        .def("hold_model(self, native_model)", [](py::object, py::object) { return py::none(); },
             "What a run may change of the caller's `native_model` besides its weights (what its forward "
             "keeps on it, the modes of its parts), as a function without arguments that puts it back, which "
             "a job calls after its run (None: nothing to put back).")
        .def("hold_thread_modes(self)", [](py::object) { return py::none(); },
             "Sets what a run needs of the framework's per-thread modes (torch's: gradients on, inference mode "
             "off, autocast off, denormals kept), whatever the caller's, as a function without arguments that "
             "puts the caller's back, which a job calls after its run and after handing back its result (None: "
             "nothing to set).")
        .def("native_device(self, device)", [](py::object, py::object device) { return device; },
             "The run's device (a `brenholt.profiler.Device`) as the framework's own code takes it, which "
             "the run hands to the caller's functions (its metric, its loss, its profiler functions) while "
             "it keeps the Device itself (the base hands the Device).")
        .def("latency_runtime_label(self, runtime)",
             [](py::object, py::object runtime) { return runtime; },
             "How reports name a latency runtime.")
        .def("watch_model(self, native_model)", [](py::object, py::object) { return py::none(); },
             "What the run checks the caller's `native_model` by: a function without arguments naming (as texts) "
             "its tensors whose values changed since this call, which a job calls after each search step and "
             "before its closing lines (`check_caller_model`); None: nothing to check (the base's).")
        .def("release_run(self)", [](py::object) { return py::none(); },
             "Lets go of what the adaptor kept for the run that just ended, however it ended (files of its "
             "models, records of their copies), which a run calls last; the base keeps nothing.")
        .def("check_caller_model(self)", &check_caller_model,
             "Raises TUserError naming the caller's tensors that changed since the run began, by the function "
             "`watch_model` gave, which the run keeps as `caller_model_watch` (None outside a run).")
        // ---- optional: an adaptor that recognises its framework's models is found by framework_for
        .def_classmethod("takes_native_model(cls, native_model)",
                         [](py::object, py::object) { return py::bool_(false); },
                         "Whether this adaptor parses `native_model` (framework_for asks; an adaptor that says so "
                         "builds with no arguments).")
        .finish();
}

// Imports the adaptors the installed packages declare. One whose framework is not installed is
// skipped: the model in hand is not of its framework.
void load_declared_adaptors() {
    py::object found = tk::call("importlib.metadata", "entry_points");
    py::object declared = py::hasattr(found, "select") ? found.attr("select")(py::arg("group") = ADAPTOR_GROUP)
                                                       : found.attr("get")(ADAPTOR_GROUP, py::tuple());
    for (py::handle entry : declared) {
        try {
            entry.attr("load")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
}

// For the calls a caller may make with a native model alone, where no adaptor object is at hand.
py::object framework_for(py::object native_model) {
    load_declared_adaptors();
    py::object isabstract = tk::stdlib("inspect", "isabstract");
    py::list queue;
    queue.append(mod.attr("Framework"));
    for (size_t i = 0; i < queue.size(); ++i) {
        py::object cls = queue[i];
        for (py::handle sub : cls.attr("__subclasses__")())
            if (!tk::contains(queue, sub)) queue.append(sub);
        if (!tk::truth(isabstract(cls)) && tk::truth(cls.attr("takes_native_model")(native_model))) return cls();
    }
    tk::raise(tk::TypeError(),
              tk::format("No framework adaptor parses a model of type {}: hand over a model of an installed adaptor's "
                         "framework, or the engine's Model that its parse_model gives",
                         py::type::of(native_model).attr("__name__")));
}

// Refuses a `framework` argument of `call` that is no adaptor object before anything uses it: what takes
// one (a job, the operation engine) asks it later at every step, so a name, None or the class itself would
// surface there as an attribute error of the engine's, or as the fault of a file being replayed.
void check_framework(py::handle framework, const std::string& call) {
    if (py::isinstance(framework, mod.attr("Framework"))) return;
    std::string hint = PyType_Check(framework.ptr())
                           ? tk::format(": build it first ({}())", framework.attr("__name__"))
                           : std::string(": expected the adaptor of the model's framework, an instance of "
                                         "tarvelo.framework.Framework such as tarvelo_torch.TorchFramework()");
    tk::raise(tk::TypeError(), tk::format("{} argument 'framework' is {}{}", call, tk::given(framework), hint));
}

}  // namespace

PYBIND11_MODULE(adaptor, m) {
    m.doc() = "The framework adaptor interface.";
    define_framework(m);
    tk::def_function(m, "framework_for(native_model)", &framework_for,
                     "An adaptor that parses `native_model`: the first concrete Framework subclass whose "
                     "takes_native_model says so, after importing the adaptors installed packages declare "
                     "(entry points of the group 'tarvelo.frameworks'). TypeError when none does.");
    tk::def_function(m, "check_framework(framework, call)",
                     [](py::object framework, std::string call) {
                         check_framework(framework, call);
                         return py::none();
                     },
                     "Raises TypeError naming the argument 'framework' of `call` (as \"Job()\") when `framework` is "
                     "no adaptor object (None, a name, the adaptor's class).");
}
