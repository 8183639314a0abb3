// The run configuration, declared once: every key with its section, type, default, allowed values and
// meaning. The conductor completes and checks a caller's configuration from these tables, and the
// configuration table of docs/configuration.md is rendered from them, so the three cannot drift apart.
#include <climits>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "toolkit/std_classes.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.profiler", {"Device"}},
    {"tarvelo.core.gatherum", {"PATTERN_TOKENS"}},
    {"tarvelo.core.kestrix.retune", {"Retune"}},
    {"tarvelo.core.speed", {"detected_vector_width"}},
    {"tarvelo.core.loop.helper", {"_TrueNoneToken"}},
    {"tarvelo.core.tools", {"NESTING_LIMIT", "nested_dict_get", "plain_numbers"}},
    {"tarvelo.core.transmutation.cooking", {"SCHEDULE_NAMES"}},
    {"tarvelo.core.transmutation.fission", {"RankEstimator"}},
    {"tarvelo.core.transmutation.precision", {"KESTRIX_MAP"}},
    {"tarvelo.core.transmutation.surgery", {"_KESTRIX_MAP"}},
    {"tarvelo.framework.export", {"EXPORT_FORMATS"}},
    {"tarvelo.optimizations", {"OPTIMIZATIONS", "optimization_of"}},
    {"tarvelo.plans.plan", {"NetworkCapacity"}},
    {"tarvelo.texceptions", {"ConfigAssertionError", "ConfigKeyError", "ConfigValueError"}},
};

namespace {

const char* MODULE = "tarvelo.config_schema";

tk::Module mod(MODULE);

// ---------------------------------------------------------------- the tables
// type: alternatives separated by "|": bool, int, number, str, list, mapping, class, callable, None,
// any; device (a Device, or 'cpu' or 'gpu' in any case); policy (a fine-tuning policy class: a subclass of
// Retune); path (a non-empty text or os.PathLike without NUL); rank (a rank rule of the decomposition: an
// integer rank, a float share of the parameters, 'evbmf', 'max_evbmf' or a RankEstimator) and rank pair
// (two of them); positions (a list of integers >= 0); pattern (a layer-getter pattern: "_"-separated tokens
// of the getter factory's grammar, one at least); finite (any value whose numbers, in lists and tuples too, are finite). A number is
// finite. int and number may carry bounds, a Python expression after each operator (">=1<=2**31-1",
// ">0", ">=0<=1"): an integer feeds C++ arithmetic or an allocation sized by it, so every int has an
// upper bound that fits what it feeds. A list's bounds are on its length ("list>=1": not empty).
// fallback: the default as a Python expression, evaluated afresh for every run in this module's
// namespace; nullptr when the key has no default (absent unless the caller gives it).
// allowed: a Python expression giving the tuple of accepted values, or nullptr; the optimizations and
// export formats come from their registries, so registering one is all it takes to accept it.
// A key "*" makes its section open: other keys pass through to the code the section feeds (optimizer
// and scheduler keywords, export options).
struct Key {
    const char* section;
    const char* key;
    const char* type;
    const char* fallback;
    const char* allowed;
    const char* doc;
};

const Key KEYS[] = {
    // top level
    // The default of a run that names no optimization. tarvelo.optimizations' DEFAULT_OPTIMIZATION
    // ("latency") is another thing: what a hand-built Composer holding an unregistered name runs.
    {"", "optimization", "str", "'compression'", "registered_optimizations()",
     "What to search for: a smaller model (decomposition), a faster one (channel pruning), or a recipe "
     "(`custom`: `custom_compression` `layers`; `quantization`: LSQ by rules, `custom_compression` "
     "`quantization_args` optional)."},
    {"", "delta", "number>=0", nullptr, nullptr,
     "Metric points the result may lose against the reference. Give `delta` or `target`, not both."},
    {"", "target", "number", nullptr, nullptr, "The metric value the result must keep (instead of `delta`)."},
    {"", "delta_tol", "number>=0", "0.0", nullptr,
     "Widens the allowed drop to delta x (1 + delta_tol) for the search; 0 keeps it exact."},
    {"", "task_type", "str", "'classification'",
     "TASK_TYPES.values()",
     "Chooses the training defaults below; every task but classification needs your `eval_func` and "
     "loss."},
    {"", "device", "device", "'cpu'", nullptr, "'cpu' or 'gpu' (in any case), or a `Device`."},
    {"", "model_name", "str", "'Reference Model'", nullptr, "The reference model's name in reports."},
    {"", "seed", "int>=-2**63<=2**64-1|None", "None", nullptr, "Seeds the engine's random generators; None takes the framework's initial seed (torch's)."},
    {"", "bn_fusion", "bool", "False", nullptr, "Fuse batch norms into the preceding layers of the result."},
    {"", "deepsearch", "bool", "False", nullptr, "`compression`: add a rank-cooking phase after the decomposition search."},
    {"", "include_linear_layer", "bool", "True", nullptr, "`compression`: decompose Linear layers too."},
    {"", "level", "int", "1", "(1, 2)",
     "`compression`: 1 moves one pivot of the decomposition search (`bsd.ab_pattern` 'a'), 2 both ('ab'). "
     "Detection and segmentation runs take 1; a `__custom__` task takes it only without a `bsd` section."},
    {"", "external_training_loop", "any", "None", nullptr,
     "An `ExternalTrainingLoop` that trains candidates with your own code instead of `full_trainer`."},
    {"", "profiler_batch_size", "int>=1<=2**31-1", nullptr, nullptr, "Batch size of the MAC and latency measurements."},
    {"", "vector_width", "int>=1<=2**31-1|None", "None", nullptr,
     "fp32 lanes of the CPU the model will run on (16 with AVX-512, 8 with AVX, 4 with SSE or NEON); None "
     "detects this machine's. Pruned channel counts and decomposition ranks are rounded to its grid."},
    {"", "export", "mapping", nullptr, nullptr, "Which files are written for the reference and the results."},
    {"", "full_trainer", "mapping", nullptr, nullptr, "The training of candidates and of the final model."},
    {"", "retune", "mapping", nullptr, nullptr, "The short fine-tunings between operations."},
    {"", "custom_compression", "mapping", nullptr, nullptr,
     "The recipe of `custom` (`layers`) and `quantization` (`quantization_args`)."},
    {"", "bsd", "mapping", nullptr, nullptr, "Settings of the decomposition search."},
    {"", "bsc", "mapping", nullptr, nullptr, "Settings of the rank-cooking search (`deepsearch`)."},
    {"", "bspu", "mapping", nullptr, nullptr, "Settings of the uniform channel-pruning search (`latency`)."},
    {"", "bsq", "mapping", nullptr, nullptr, "Settings of the quantization pivot search."},
    {"", "bsg", "mapping", nullptr, nullptr, "Settings of the growth pruning search."},
    {"", "bn_fuse", "mapping", nullptr, nullptr, "Settings of the batch-norm fusion step."},
    // export
    {"export", "format", "str|list>=1", "'onnx'", "registered_export_formats()",
     "One format or a list of them (the `.pkl` model file is written in any case)."},
    {"export", "kwargs", "mapping", "{'root_path': os.getcwd(), 'batch_size': 1}", nullptr,
     "Export options (`root_path`: the directory written to); top-level `onnx_<option>` keys join them."},
    {"export.kwargs", "root_path", "path", nullptr, nullptr,
     "The directory the exports are written to; a leading `~` is the home directory, as a shell reads it."},
    {"export.kwargs", "batch_size", "int>=1<=2**31-1|None", nullptr, nullptr, "Batch size of the exported models' sample input."},
    {"export.kwargs", "*", "any", nullptr, nullptr, "Options of the export formats (the adaptor checks its own)."},
    // the engine's training loop, in full_trainer and in retune.loop_params
    {"loop", "optimizer", "mapping|callable", nullptr, nullptr,
     "`{\"name\": <torch.optim class>, \"lr\": ..., <its keywords>}`, or a function `optimizer(native_model)` "
     "returning the optimizer of the model's parameters. In `retune.loop_params`, unless given: half the rate "
     "of a `full_trainer.optimizer` you give (at least 0.001; a function: the same one), else the task's "
     "default below."},
    {"loop", "loss_function", "mapping", nullptr, nullptr,
     "`{\"type\": <loss class>, \"kwargs\": {...}}`; default: the Job's `loss_function_cls`."},
    {"loop", "eval_func", "callable", nullptr, nullptr,
     "`eval_func(native_model, data_split, device=...)` -> a number or a dict holding `eval_key`, greater is "
     "better (an error negated); `device` as torch takes it (a `torch.device`)."},
    {"loop", "eval_split", "str", "'test'", nullptr, "The data split evaluated."},
    {"loop", "eval_freq", "int>=1<=2**63-1", nullptr, nullptr, "Evaluate every so many epochs."},
    {"loop", "eval_skip", "int>=0<=2**63-1", nullptr, nullptr,
     "Evaluations skipped (they come after the first epoch, then every `eval_freq` epochs); a training that "
     "would skip them all evaluates once, after its last epoch."},
    {"loop", "eval_key", "str", nullptr, nullptr,
     "The metric's name (the key read from a dict result); one naming an error (loss, rmse, error rate ...) is "
     "said before any work, as the run takes a greater metric as better."},
    {"loop", "epochs", "int>=1<=2**63-1", nullptr, nullptr, "Epochs of each training."},
    {"loop", "best_value", "str", "'greater'", "('greater',)",
     "A greater metric is better: the run's target is the reference's metric less `delta`, so give a metric "
     "that grows with quality (an error negated, say)."},
    {"loop", "early_stopping_patience", "int>=1<=2**63-1", nullptr, nullptr,
     "Evaluations without improvement before stopping."},
    {"loop", "timer", "str", "'both'", "('both', 'epoch', 'iteration')",
     "What the loop times (it changes no trained weight)."},
    {"loop", "device", "device", nullptr, nullptr, "Set from the top-level `device`."},
    {"loop", "scheduler", "mapping|None", nullptr, nullptr,
     "`{\"name\": <torch.optim.lr_scheduler class>, \"interval\": \"epoch\" | \"iteration\" | \"eval\", "
     "<its keywords>}`, or None for a constant rate; `ChainedScheduler` and `SequentialLR` take their "
     "`schedulers` as a list of such settings, without `interval`."},
    {"loop", "checkpoint", "mapping", nullptr, nullptr,
     "`{\"frequency\": n}`: checkpoint every n epochs (with the cache on)."},
    {"loop", "loop_test", "bool", nullptr, nullptr,
     "Set by dry runs (`Job.run(dryrun=True)`): true trains one epoch of at most two batches, as they do."},
    {"loop", "ema", "bool|mapping", nullptr, nullptr,
     "Evaluate and keep a moving average of the weights: true or `{\"decay\": ..., \"every\": ...}`; false: "
     "none."},
    {"loop", "eval_target", "number", nullptr, nullptr,
     "Stop training once the metric reaches this value."},
    {"loop.optimizer", "name", "str", nullptr, nullptr, "A torch.optim class name."},
    {"loop.optimizer", "lr", "number>0", nullptr, nullptr, "The learning rate."},
    {"loop.optimizer", "*", "finite", nullptr, nullptr, "Other keywords of the optimizer class."},
    {"loop.scheduler", "interval", "str", nullptr, "('epoch', 'iteration', 'eval')",
     "When the scheduler steps. At 'eval', once per evaluation, handed the metric where its step takes one "
     "(ReduceLROnPlateau); refused in `retune.loop_params` (fine-tunings do not evaluate), and left out of a "
     "fine-tuning that takes the `full_trainer` scheduler over."},
    {"loop.scheduler", "*", "finite", nullptr, nullptr, "The scheduler class `name` and its keywords."},
    {"loop.loss_function", "type", "class|callable|None", nullptr, nullptr,
     "The loss class; it takes the keywords of `kwargs` alone. None: the run's loss (the Job's "
     "`loss_function_cls`, else the task's default)."},
    {"loop.loss_function", "kwargs", "mapping", nullptr, nullptr, "Keyword arguments of the loss class."},
    {"loop.checkpoint", "frequency", "int>=1<=2**63-1", nullptr, nullptr, "Checkpoint every so many epochs."},
    {"loop.checkpoint", "manager", "any", nullptr, nullptr, "Set by the engine."},
    {"loop.ema", "decay", "number>=0<1", nullptr, nullptr,
     "Weight of the average against each new step, ramped up over the first updates (torch adaptor: 0.999)."},
    {"loop.ema", "every", "str", nullptr, "('iteration', 'epoch')",
     "When the average is updated (torch adaptor: 'iteration')."},
    // retune
    {"retune", "type", "policy|policy name|None", nullptr, nullptr,
     "The fine-tuning policy class, or its name (as a YAML file gives it): `LayerSizeRetune` for compression and "
     "latency, else `StandardRetune`; None: that default."},
    {"retune", "kwargs", "mapping", nullptr, nullptr,
     "Keyword arguments of the policy (`threshold`: 0.15 by size); a keyword the policy class does not take is "
     "refused."},
    {"retune", "loop_params", "mapping", nullptr, nullptr, "The fine-tuning loop: the keys of `full_trainer`."},
    {"retune.kwargs", "threshold", "number>=0", "0.15", nullptr,
     "`LayerSizeRetune` (compression, latency): fine-tune after an operation whose new layers are, in size, "
     "below this share of the layer they replaced."},
    {"retune.kwargs", "*", "any", nullptr, nullptr, "Other keywords of the policy class."},
    // search plans: each section's keys are the plan's own settings
    {"bsd", "ab_pattern", "str|None", "'b'", "('', 'a', 'b', 'ab', 'ba')",
     "Which pivots the decomposition search moves, in which order; '' or None: one candidate at the starting "
     "pivots. `level` sets it for the classification, detection and segmentation tasks ('a' at level 1, the "
     "default, 'ab' at level 2), so 'b' applies only where no level does (a `__custom__` task with a `bsd` "
     "section) or where the `bsd` section sets it."},
    {"bsd", "layer_getter_pattern", "pattern", "'g_il'", nullptr, "Which layers may be decomposed, in which order."},
    {"bsd", "linear_rank_estimator", "rank|rank pair", "(0.8, 0.1)", nullptr, "Rank rule of Linear layers."},
    {"bsd", "tucker_cp_ratio", "number>=0<=1", "1", nullptr, "Share of the touched layers given Tucker rather than CP."},
    {"bsd", "protected_layers_ratio", "number>=0<=1", "0.1", nullptr,
     "Share of the layers, first in the search's order, never decomposed: the lowest position of pivot a. It "
     "bounds the searches of `ab_pattern` 'b' and ''; a search of pivot a ('a', 'ab', 'ba', so level 1 and 2) "
     "tries every position from 0, and the run says so when this is set."},
    {"bsd", "cp_rank_estimator", "rank", "32", nullptr, "Rank rule of CP."},
    {"bsd", "tucker_rank_estimator", "rank", "'max_evbmf'", nullptr, "Rank rule of Tucker."},
    {"bsd", "rank_multiple", "int>=1<=2**31-1|None", "None", nullptr,
     "Ranks are multiples of this; None: on the vector-width grid (multiples of `vector_width`, powers of "
     "two below it)."},
    {"bsd", "capacity", "int", "2", "capacities()",
     "Network capacity (2 high, 1 low, -1 unknown): where each probe of the pivot searches falls in the range "
     "left (a quarter or a sixth from its end, else its middle). Its default follows `task_type` (below); "
     "a __custom__ run whose configuration has a 'bsd' section takes 2."},
    {"bsd", "compression_rate_threshold", "number>=0<=1", "0.05", nullptr,
     "Smallest share by which a candidate must be smaller than the best to be trained; tested on the candidates "
     "after one that met the target (the first candidate of a search is trained whatever its size)."},
    // The other recipe, 'decomposition', needs a Decomposer object, which only a cooking plan built in code
    // is given: a configuration naming it would fail after the first phase.
    {"bsc", "recipe", "str", "'slicing'", "('slicing',)",
     "How ranks are cooked: the blocks' factors cut to the new ranks. (Decomposing the blocks again, "
     "'decomposition', needs a `Decomposer` object: a `CookSearchPlan` built in code takes one.)"},
    {"bsc", "scaling", "str", "'same'", "SCHEDULE_NAMES",
     "How the cooking temperature is spread over the blocks ('same' is 'uniform')."},
    {"bsc", "rank_multiple", "int>=1<=2**31-1|None", "None", nullptr,
     "Ranks are multiples of this; None: on the vector-width grid, as the decomposition's."},
    {"bsc", "compression_rate_threshold", "number>=0<=1", "0.05", nullptr,
     "Smallest share by which a candidate must be smaller than the best to be trained (0: every candidate is); "
     "tested from the first candidate on, and after each one that met the target."},
    {"bsc", "temperature_resolution", "int>=1<=2**20", "31", nullptr, "Temperatures tried."},
    {"bsc", "min_temperature", "number>=0<=1", "0.05", nullptr, "Lowest temperature; at most `max_temperature`."},
    {"bsc", "max_temperature", "number>=0<=1", "0.95", nullptr, "Highest temperature."},
    {"bsc", "temperature", "number", "-1", nullptr, "Set by each step."},
    {"bspu", "multiple", "int>=1<=2**31-1", "detected_vector_width()", nullptr,
     "Kept channels are multiples of this (powers of two below it); default the top-level `vector_width`, "
     "else this machine's."},
    {"bspu", "latency_runtime", "str|None", "None", "('native', 'onnxruntime', None)",
     "Where candidates are timed against the best before training (default for `latency`: onnxruntime "
     "when onnx is exported, else the framework's own); None judges by the metric alone, and chooses "
     "between the search's best and second best by fewer MACs, untimed."},
    {"bspu", "capacity", "int", "2", "capacities()", "Network capacity; not read by the uniform pruning search."},
    {"bspu", "compression_rate_threshold", "number>=0<=1", "0.01", nullptr,
     "Smallest share by which a candidate must be smaller than the best to be trained; tested from the first "
     "candidate on, and after each one that met the target."},
    {"bspu", "high_ratio", "number>=0<=1", "0.8", nullptr, "Highest pruning ratio tried."},
    {"bspu", "low_ratio", "number>=0<=1", "0.2", nullptr, "Lowest pruning ratio tried; at most `high_ratio`."},
    {"bspu", "steps", "int>=1<=20", "5", nullptr, "Bisection steps."},
    {"bspu", "method", "str", "'l2_norm'", "pruning_methods()",
     "Which channels a layer keeps: the largest by L1 or L2 norm, the first ones ('slice') or drawn at random "
     "(an operator's name stands for its method)."},
    {"bspu", "layer_getter_pattern", "pattern", "'g_il'", nullptr, "Which layers may be pruned."},
    {"bsg", "multiple", "int>=1<=2**31-1", "2", nullptr, "Kept channels are multiples of this."},
    {"bsg", "capacity", "int", "2", "capacities()", "Network capacity; not read by the growth pruning search."},
    {"bsg", "compression_rate_threshold", "number>=0<=1", "0.01", nullptr, "Smallest compression worth a step."},
    {"bsg", "steps", "int>=1<=20", "5", nullptr, "Bisection steps."},
    {"bsg", "high_ratio", "number>=0<=1", "0.8", nullptr, "Highest pruning ratio tried."},
    {"bsg", "max_ratio", "number>=0<=1", "0.98", nullptr, "Pruning ratio cap."},
    {"bsg", "low_ratio", "number>=0<=1", "0.2", nullptr, "Lowest pruning ratio tried; at most `high_ratio`."},
    {"bsg", "min_ratio", "number>=0<=1", "0.05", nullptr, "Pruning ratio floor; at most `max_ratio`."},
    {"bsg", "prune_below_min", "bool", "True", nullptr, "Prune layers whose ratio falls below the floor."},
    {"bsg", "growth", "number>0", "2", nullptr, "Growth factor over depth."},
    {"bsg", "function", "str", "'linear'", nullptr, "Ratio function over depth."},
    {"bsg", "method", "str", "'slice'", "pruning_methods()", "Which channels a layer keeps, as `bspu.method`."},
    {"bsg", "backend", "str", "'tensor_slicing'", nullptr, "Pruning backend."},
    {"bsg", "layer_getter_pattern", "pattern", "'g_il_sp_dfo'", nullptr, "Which layers may be pruned."},
    {"bsg", "teacher_deflation", "number", "2", nullptr, "Teacher deflation factor."},
    {"bsg", "teacher_deflation_epochs", "int>=1<=2**63-1", "20", nullptr, "Epochs of teacher deflation."},
    {"bsg", "size_alpha", "number", "1", nullptr, "Weight of the size term."},
    {"bsq", "ab_pattern", "str", "'ba'", "('', 'a', 'b', 'ab', 'ba', 'a=b')",
     "Which pivots the quantization search moves, in which order ('a=b': one pivot for both)."},
    {"bsq", "A", "int>=0<=1", "0", nullptr, "First pivot."},
    {"bsq", "B", "int>=0<=1", "1", nullptr, "Second pivot."},
    {"bsq", "first_step_bias", "bool", "True", nullptr, "Bias the first step."},
    {"bsq", "layer_getter_pattern", "pattern", "'g_il_dfo'", nullptr, "Which layers may be quantized."},
    {"bsq", "a_bin_quant", "str", "'lsq_8'", "tuple(KESTRIX_MAP)", "Preset of the first bin."},
    {"bsq", "b_bin_quant", "str", "'lsq_2'", "tuple(KESTRIX_MAP)", "Preset of the second bin."},
    {"bn_fuse", "layer_getter_pattern", "pattern", "'il'", nullptr, "Which layers batch norms fuse into."},
    {"custom_compression", "layers", "mapping", nullptr, nullptr,
     "`{<module name>: {\"operator\": ..., \"params\": {...}}}`, applied in order."},
    {"custom_compression", "quantization_args", "mapping", nullptr, nullptr, "LSQ by rules (the keys below)."},
    {"custom_compression.quantization_args", "quantize_conv11", "bool", "False", nullptr,
     "Quantize fully pointwise convolutions (1x1 kernel, stride 1, padding 0); other 1x1 convolutions, such as a "
     "stride-2 shortcut, are quantized by default."},
    {"custom_compression.quantization_args", "quantize_group", "bool", "False", nullptr, "Quantize grouped convolutions."},
    {"custom_compression.quantization_args", "skip_layers", "positions|None", "None", nullptr,
     "Positions of layers left in full precision, counted from 0 in the model's convolutions in graph order "
     "(from the input; grouped ones counted, Linear layers not)."},
    {"custom_compression.quantization_args", "skip_layers_ratio", "number>=0<=1", "0.0", nullptr,
     "Share of the same convolutions, the first ones, left in full precision: the first int(count x share) "
     "(0.5 of 5 is 2); the run names them."},
    {"custom_compression.quantization_args", "quantize_non_mult8", "bool", "False", nullptr,
     "Quantize convolutions whose channels are not multiples of 8."},
    {"custom_compression.quantization_args", "quantize_dilated", "bool", "False", nullptr, "Quantize dilated convolutions."},
    {"custom_compression.quantization_args", "quantize_io", "bool", "False", nullptr, "Quantize the first and last layers."},
};

// Where a section's keys are declared: both training loops share one declaration.
struct Alias {
    const char* path;
    const char* section;
};
const Alias ALIASES[] = {{"full_trainer", "loop"},
                         {"retune.loop_params", "loop"},
                         {"full_trainer.optimizer", "loop.optimizer"},
                         {"retune.loop_params.optimizer", "loop.optimizer"},
                         {"full_trainer.scheduler", "loop.scheduler"},
                         {"retune.loop_params.scheduler", "loop.scheduler"},
                         {"full_trainer.loss_function", "loop.loss_function"},
                         {"retune.loop_params.loss_function", "loop.loss_function"},
                         {"full_trainer.checkpoint", "loop.checkpoint"},
                         {"retune.loop_params.checkpoint", "loop.checkpoint"},
                         {"full_trainer.ema", "loop.ema"},
                         {"retune.loop_params.ema", "loop.ema"}};

// Pairs of keys of a section that bound one range, the low key first: a range given upside down would
// run its search backwards (a candidate meeting the target would send it towards less compression).
struct Ordered {
    const char* section;
    const char* low;
    const char* high;
    const char* range;  // what the range is, for the refusal
};
const Ordered ORDERED[] = {
    {"bspu", "low_ratio", "high_ratio", "the search tries pruning ratios from the low one up to the high one"},
    {"bsg", "low_ratio", "high_ratio", "the search tries pruning ratios from the low one up to the high one"},
    {"bsg", "min_ratio", "max_ratio", "every layer's ratio is held between the floor and the cap"},
    {"bsc", "min_temperature", "max_temperature", "the search tries temperatures from the lowest up to the highest"},
};

// The settings that serve only some optimizations: an optimization's `reads` names those its plans read.
const char* const OPTIMIZATION_SETTINGS[] = {"bsd", "bsc", "bspu", "bsq", "bsg", "custom_compression", "level",
                                             "include_linear_layer"};

// Settings that can be given and still do nothing in a run, or less than their name suggests: each row
// says, from the settings given, the run's completed configuration and its optimization, the rest of the
// run's line about a given value ("'bsc' has no effect: ..."), or "" when the setting works as documented
// in this run.
// A setting of an optimization that does not read it is said by `reads` alone, not by these rows.
bool reads(py::handle kind, const char* setting) {
    py::object read = kind.attr("reads");
    return read.is_none() || tk::contains(read, setting);
}

std::string pivot_pattern(py::handle config) {
    py::object bsd = py::reinterpret_borrow<py::object>(config).attr("get")("bsd");
    py::object pattern = PyDict_Check(bsd.ptr()) ? bsd.attr("get")("ab_pattern", "b") : py::object(py::str("b"));
    return pattern.is_none() ? "" : tk::str(pattern);
}

std::pair<py::object, bool> given_at(py::handle given, const std::string& path);

std::string loop_test_note(py::handle given, const char* section) {
    if (!tk::truth(given_at(given, std::string(section) + ".loop_test").first)) return "";
    return tk::format("cuts {} to a dry run's: one epoch of at most two batches, evaluated on two batches; it is "
                      "the switch of Job.run(dryrun=True), not a setting of a run meant to optimize",
                      std::string(section) == "full_trainer" ? "every training of the search and the final one"
                                                             : "every fine-tuning between operations");
}

struct Unused {
    const char* path;
    std::string (*note)(py::handle given, py::handle config, py::handle kind);
};
const Unused UNUSED[] = {
    {"bsc",
     [](py::handle, py::handle config, py::handle kind) -> std::string {
         if (!reads(kind, "bsc") || tk::truth(config[py::str("deepsearch")])) return "";
         return "has no effect: the rank-cooking phase runs only with 'deepsearch': true";
     }},
    {"bn_fuse",
     [](py::handle, py::handle config, py::handle) -> std::string {
         if (tk::truth(config[py::str("bn_fusion")])) return "";
         return "has no effect: batch norms are fused only with 'bn_fusion': true";
     }},
    {"custom_compression.quantization_args",
     [](py::handle, py::handle config, py::handle kind) -> std::string {
         py::object section = py::reinterpret_borrow<py::object>(config).attr("get")("custom_compression");
         if (!reads(kind, "custom_compression") || !PyDict_Check(section.ptr()) || !tk::contains(section, "layers"))
             return "";
         return "has no effect: a recipe with 'layers' applies its layers, and the quantization rules only serve one "
                "without them";
     }},
    {"bsd.protected_layers_ratio",
     [](py::handle given, py::handle config, py::handle kind) -> std::string {
         std::string pattern = pivot_pattern(config);
         if (!reads(kind, "bsd") || pattern.find('a') == std::string::npos) return "";
         return tk::format("{}: 'bsd.ab_pattern' is {!r}{}, and a search of pivot a tries every position from 0, so "
                           "no share of the layers stays protected; it bounds the searches of 'ab_pattern' 'b' and ''",
                           pattern == "ba" ? "bounds only the first search" : "has no effect", pattern,
                           tk::contains(py::reinterpret_borrow<py::object>(given)[py::str("bsd")], "ab_pattern")
                               ? ""
                               : " (the 'level' preset)");
     }},
    {"bsd.compression_rate_threshold",
     [](py::handle, py::handle, py::handle kind) -> std::string {
         if (!reads(kind, "bsd")) return "";
         return "applies only to the candidates after one that met the target: the first candidate of each pivot "
                "search is trained whatever its size";
     }},
    {"bspu.capacity",
     [](py::handle, py::handle, py::handle kind) -> std::string {
         return reads(kind, "bspu") ? "has no effect: the uniform pruning search does not read it" : "";
     }},
    {"level",
     [](py::handle given, py::handle config, py::handle kind) -> std::string {
         py::object task = config[py::str("task_type")];
         if (!reads(kind, "level")) return "";
         if (tk::equal(task, py::str("object_detection")) || tk::equal(task, py::str("segmentation")))
             return tk::equal(given[py::str("level")], py::int_(1))
                        ? ""
                        : tk::format("has no effect: {!r} runs take level 1", task);
         if (tk::equal(task, py::str("__custom__")) && tk::contains(given, "bsd"))
             return "has no effect: a '__custom__' task with a 'bsd' section takes that section as it is";
         // Besides the pivots, the level's preset sets only what the search's defaults already hold.
         auto [pattern, own] = given_at(given, "bsd.ab_pattern");
         if (own)
             return tk::format("has no effect: 'bsd.ab_pattern' ({!r}) is given, and the pivots it names are all the "
                               "level sets",
                               pattern);
         return "";
     }},
    {"include_linear_layer",
     [](py::handle given, py::handle config, py::handle kind) -> std::string {
         if (!reads(kind, "include_linear_layer") || !tk::equal(config[py::str("task_type")], py::str("__custom__")) ||
             !tk::contains(given, "bsd"))
             return "";
         return "has no effect: a '__custom__' task with a 'bsd' section takes that section's "
                "'layer_getter_pattern' as it is";
     }},
    // A dry run's switch, given by hand: a run that trains next to nothing and says nothing of it.
    {"full_trainer.loop_test", [](py::handle given, py::handle, py::handle) { return loop_test_note(given, "full_trainer"); }},
    {"retune.loop_params.loop_test",
     [](py::handle given, py::handle, py::handle) { return loop_test_note(given, "retune.loop_params"); }},
    {"full_trainer.eval_target",
     [](py::handle given, py::handle config, py::handle kind) -> std::string {
         // None asks for no such stop, which a search has none of either.
         if (given_at(given, "full_trainer.eval_target").first.is_none()) return "";
         if (tk::truth(kind.attr("recipe")) || kind.attr("reads").is_none()) return "";
         return tk::format("has no effect on {!r}: each training of its search stops once the metric reaches the "
                           "run's target, and the final training runs its epochs; it serves the recipes ('custom', "
                           "'quantization')",
                           config[py::str("optimization")]);
     }},
};

// Training defaults by task type. nullptr: none, the caller must configure it (the run is refused
// before any work otherwise).
struct TaskDefault {
    const char* path;
    const char* classification;
    const char* detection;  // object_detection and segmentation
    const char* custom;
};
const TaskDefault TASK_DEFAULTS[] = {
    {"full_trainer.optimizer", "{'name': 'SGD', 'lr': 0.1}", "{'name': 'SGD', 'lr': 0.001}", nullptr},
    {"full_trainer.eval_freq", "1", "2", nullptr},
    {"full_trainer.eval_skip", "5", "10", nullptr},
    {"full_trainer.eval_key", "'accuracy'", "'mAP'", nullptr},
    {"full_trainer.epochs", "100", "100", nullptr},
    {"full_trainer.early_stopping_patience", "31", "15", nullptr},
    {"full_trainer.scheduler", "scheduler", "scheduler", nullptr},
    {"full_trainer.checkpoint.frequency", "5", "2", "5"},
    {"retune.loop_params.optimizer", "{'name': 'SGD', 'lr': 0.01}", "{'name': 'SGD', 'lr': 0.001}", nullptr},
    {"retune.loop_params.epochs", "2", "1", nullptr},
    {"bsd.capacity", "2", "-1", "-1"},
    {"eval_func", "accuracy", nullptr, nullptr},
    {"loss_function_cls", "distillation", nullptr, nullptr},
};

const char* TASK_DEFAULT_NOTES[][2] = {
    {"scheduler", "the adaptor's default for the task (torch: cosine annealing over 100 epochs for "
                  "classification, a plateau scheduler on the metric otherwise)"},
    {"accuracy", "the adaptor's top-1 accuracy in percent"},
    {"distillation", "distillation from the reference (the adaptor's knowledge-distillation loss)"},
};

// ---------------------------------------------------------------- helpers
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == sep) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

py::object evaluate(const char* expression) {
    return tk::builtin("eval")(py::str(expression), py::module_::import(MODULE).attr("__dict__"));
}

std::string section_of(const std::string& path) {
    for (const Alias& a : ALIASES)
        if (path == a.path) return a.section;
    return path;
}

const Key* find(const std::string& section, const std::string& key) {
    for (const Key& k : KEYS)
        if (section == k.section && key == k.key) return &k;
    return nullptr;
}

bool declared(const std::string& section) {
    for (const Key& k : KEYS)
        if (section == k.section) return true;
    return false;
}

std::string dotted(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// A finite number: not a bool, not NaN or infinite, and an integer no larger than a float holds
// (every number is read as one somewhere).
bool is_number(py::handle v) {
    if (PyBool_Check(v.ptr()) || !py::isinstance(v, tk::lookup("numbers", "Real"))) return false;
    try {
        return std::isfinite(py::cast<double>(tk::builtin("float")(v)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        return false;
    }
}

// Every number in a value, through lists and tuples, is finite (optimizer and scheduler keywords:
// an infinite momentum or factor trains to NaN).
bool numbers_finite(py::handle v) {
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        for (py::handle item : v)
            if (!numbers_finite(item)) return false;
        return true;
    }
    if (PyBool_Check(v.ptr()) || !py::isinstance(v, tk::lookup("numbers", "Real"))) return true;
    return is_number(v);
}

// A path as the file functions take it: a text, or an object whose __fspath__ gives one. An empty one names
// no directory (the file functions would read it as the working directory, unsaid).
bool is_path(py::handle v) {
    py::object text = py::reinterpret_borrow<py::object>(v);
    if (!PyUnicode_Check(v.ptr())) {
        if (PyBytes_Check(v.ptr()) || !py::hasattr(v, "__fspath__")) return false;
        text = v.attr("__fspath__")();
        if (!PyUnicode_Check(text.ptr())) return false;
    }
    // Looked at as Python text: a name the locale cannot read holds escaped bytes no std::string holds
    // (the run refuses such a root in a line of its own).
    return py::len(text) > 0 && !tk::contains(text, py::str(std::string(1, '\0')));
}

// The devices a run takes by name, in any case ('GPU' is 'gpu').
const char* const DEVICE_NAMES[] = {"cpu", "gpu"};

bool is_device(py::handle v) {
    if (py::isinstance(v, tk::lookup("brenholt.profiler", "Device"))) return true;
    if (!PyUnicode_Check(v.ptr())) return false;
    py::object lowered = v.attr("lower")();
    for (const char* name : DEVICE_NAMES)
        if (tk::equal(lowered, py::str(name))) return true;
    return false;
}

// A fine-tuning policy class: the plans build it around a trainer and call what Retune defines.
// The engine's fine-tuning policy named by `v`, or None: a YAML file cannot hold the class itself.
bool is_policy(py::handle v) {
    if (!PyType_Check(v.ptr())) return false;
    int r = PyObject_IsSubclass(v.ptr(), tk::lookup("tarvelo.core.kestrix.retune", "Retune").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object policy_named(py::handle v) {
    if (!py::isinstance<py::str>(v)) return py::none();
    py::object found = py::getattr(tk::import("tarvelo.core.kestrix.retune"), v, py::none());
    return is_policy(found) && !found.is(tk::lookup("tarvelo.core.kestrix.retune", "Retune")) ? found
                                                                                                  : py::object(py::none());
}

// A rank rule of the decomposition, as RankEstimator.factory reads it: an integer rank (a rank feeds
// C++ arithmetic), a float share of the layer's parameters, an estimator's name, or an estimator.
bool is_rank_rule(py::handle v) {
    if (py::isinstance(v, tk::lookup("tarvelo.core.transmutation.fission", "RankEstimator"))) return true;
    if (is_int(v)) return tk::greater_equal(v, py::int_(1)) && tk::less_equal(v, py::int_(LLONG_MAX));
    if (PyFloat_Check(v.ptr())) return is_number(v) && tk::greater(v, py::float_(0.0));
    return tk::equal(v, "evbmf") || tk::equal(v, "max_evbmf");
}

// One alternative of a type text: its base name and optional bounds (Python expressions).
struct Alt {
    std::string base, low_op, low, high_op, high;
};
Alt parse_alt(const std::string& text) {
    Alt a;
    size_t at = text.find_first_of("<>");
    a.base = text.substr(0, at);
    while (at != std::string::npos) {
        size_t num = text.find_first_not_of("<>=", at);
        size_t next = text.find_first_of("<>", num);
        std::string op = text.substr(at, num - at), bound = text.substr(num, next == std::string::npos ? next : next - num);
        (op[0] == '>' ? a.low_op : a.high_op) = op;
        (op[0] == '>' ? a.low : a.high) = bound;
        at = next;
    }
    return a;
}

// The tokens of a layer-getter pattern that its factory does not read; empty tokens (a doubled "_") read as
// none, as the factory reads them.
std::vector<std::string> unknown_tokens(py::handle pattern) {
    py::object known = tk::lookup("tarvelo.core.gatherum", "PATTERN_TOKENS");
    std::vector<std::string> unknown;
    for (py::handle token : pattern.attr("split")("_"))
        if (py::len(token) && !tk::contains(known, token)) unknown.push_back(tk::str(token));
    return unknown;
}

bool has_token(py::handle pattern) {
    for (py::handle token : pattern.attr("split")("_"))
        if (py::len(token)) return true;
    return false;
}

bool within(const Alt& a, py::handle v) {
    if (!a.low_op.empty()) {
        py::object low = evaluate(a.low.c_str());
        if (a.low_op == ">=" ? tk::less(v, low) : tk::less_equal(v, low)) return false;
    }
    if (!a.high_op.empty()) {
        py::object high = evaluate(a.high.c_str());
        if (a.high_op == "<=" ? tk::greater(v, high) : tk::greater_equal(v, high)) return false;
    }
    return true;
}

bool fits(const Alt& a, py::handle v) {
    bool kind;
    if (a.base == "any") return true;
    // The engine's marker of a scheduler set to None (in a configuration a run completed) is that None.
    if (a.base == "None") return v.is_none() || v.is(tk::lookup("tarvelo.core.loop.helper", "_TrueNoneToken"));
    if (a.base == "bool") return PyBool_Check(v.ptr());
    if (a.base == "int") kind = is_int(v);
    else if (a.base == "number") kind = is_number(v);
    else if (a.base == "str") return PyUnicode_Check(v.ptr());
    else if (a.base == "path") return is_path(v);
    else if (a.base == "list") {
        if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return false;
        return within(a, py::int_(py::len(v)));
    }
    // A pattern of no token ('', '_') selects no layer at all: the search would have nothing to change.
    else if (a.base == "pattern") return PyUnicode_Check(v.ptr()) && unknown_tokens(v).empty() && has_token(v);
    else if (a.base == "mapping") return PyDict_Check(v.ptr());
    else if (a.base == "class") return PyType_Check(v.ptr());
    else if (a.base == "callable") return PyCallable_Check(v.ptr());
    else if (a.base == "device") return is_device(v);
    else if (a.base == "policy") return is_policy(v);
    else if (a.base == "policy name") return !policy_named(v).is_none();
    else if (a.base == "finite") return numbers_finite(v);
    else if (a.base == "rank") return is_rank_rule(v);
    else if (a.base == "positions") {
        if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return false;
        for (py::handle item : v)
            if (!is_int(item) || tk::less(item, py::int_(0))) return false;
        return true;
    }
    else if (a.base == "rank pair")
        return (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) && py::len(v) == 2 && is_rank_rule(v[py::int_(0)]) &&
               is_rank_rule(v[py::int_(1)]);
    else throw std::logic_error("unknown configuration type " + a.base);
    return kind && within(a, v);
}

std::string describe(const Alt& a) {
    std::string text = a.base == "int"        ? "an integer"
                       : a.base == "number"   ? "a finite number"
                       : a.base == "str"      ? "a text"
                       : a.base == "path"     ? "a path (a non-empty text or os.PathLike, without NUL)"
                       : a.base == "list"     ? "a list"
                       : a.base == "mapping"  ? "a mapping"
                       : a.base == "class"    ? "a class"
                       : a.base == "callable" ? "a function"
                       : a.base == "bool"     ? "true or false"
                       : a.base == "device"   ? "'cpu' or 'gpu' (in any case) or a Device"
                       : a.base == "policy"   ? "a fine-tuning policy class (a subclass of Retune)"
                       : a.base == "policy name" ? "the name of one of the engine's policies (NoneRetune, "
                                                   "StandardRetune, LastTuckerEveryCPRetune, LayerSizeRetune, "
                                                   "PredefinedRetune)"
                       : a.base == "finite"   ? "any value whose numbers are finite"
                       : a.base == "rank"     ? "a rank rule (an integer rank from 1 to 2**63-1, a float share of "
                                                "the parameters > 0, 'evbmf', 'max_evbmf' or a RankEstimator)"
                       : a.base == "rank pair" ? "a pair of rank rules"
                       : a.base == "positions" ? "a list of layer positions (integers >= 0)"
                       : a.base == "pattern"
                           ? "a layer-getter pattern (one or more tokens of " +
                                 tk::str(py::str(", ").attr("join")(tk::lookup("tarvelo.core.gatherum", "PATTERN_TOKENS"))) +
                                 " joined by '_')"
                           : a.base;
    if (a.base == "list" && a.low_op == ">=" && a.low == "1" && a.high_op.empty()) return "a non-empty list";
    if (a.low_op == ">=" && a.high_op == "<=") return text + " from " + a.low + " to " + a.high;
    if (!a.low_op.empty()) text += " " + a.low_op + " " + a.low;
    if (!a.high_op.empty()) text += (a.low_op.empty() ? " " : " and ") + a.high_op + " " + a.high;
    return text;
}

std::string expected(const std::string& type) {
    std::vector<std::string> alts = split(type, '|');
    std::string text;
    for (size_t i = 0; i < alts.size(); ++i) {
        if (i) text += i + 1 == alts.size() ? " or " : ", ";
        text += describe(parse_alt(alts[i]));
    }
    return text;
}

py::list section_keys(const std::string& section) {
    py::list keys;
    for (const Key& k : KEYS)
        if (section == k.section && std::string(k.key) != "*") keys.append(k.key);
    return keys;
}

// The closest declared key to a misspelt one: first in its own section, then anywhere (a key put in
// the wrong section, such as a top-level "epochs").
std::string nearest(const std::string& path, py::handle key) {
    py::object close = tk::lookup("difflib", "get_close_matches");
    std::string section = section_of(path);
    py::list own = close(key, section_keys(section), 1, 0.6);
    if (py::len(own)) return dotted(path, py::cast<std::string>(own[0]));
    py::list all;
    py::dict where;
    for (const Key& k : KEYS) {
        if (std::string(k.key) == "*" || std::string(k.section).rfind("loop.", 0) == 0) continue;
        std::string home = std::string(k.section) == "loop" ? "full_trainer" : k.section;
        all.append(k.key);
        where[py::str(k.key)] = py::str(dotted(home, k.key));
    }
    py::list any = close(key, all, 1, 0.75);
    if (py::len(any)) return py::cast<std::string>(where[any[0]]);
    return "";
}

[[noreturn]] void refuse(const char* kind, const std::string& message) { tk::raise(mod.attr(kind), message); }

std::string shown(const std::string& path) { return "'" + path + "'"; }

// " (did you mean 'x'?)" for a text close to one of `names`, else "".
std::string suggestion(py::handle v, py::object names) {
    if (!PyUnicode_Check(v.ptr())) return "";
    py::list close = tk::lookup("difflib", "get_close_matches")(
        v, tk::builtin("list")(tk::builtin("map")(tk::builtin("str"), names)), 1, 0.6);
    return py::len(close) ? tk::format(" (did you mean {!r}?)", close[0]) : std::string();
}

// How to write a number or a switch that came as a text (quoted, or in a form YAML reads as text:
// "1_000", "1:30", "yes").
std::string written_as(const std::string& type, py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return "";
    bool number = false, flag = false;
    for (const std::string& alt : split(type, '|')) {
        std::string base = parse_alt(alt).base;
        number = number || base == "int" || base == "number";
        flag = flag || base == "bool";
    }
    if (number)
        return "; write the number itself, not a text: in a YAML file without quotes, as 10, 0.001, 1e-3, 0x1F or "
               "0o17";
    if (flag) return "; a YAML file writes true or false without quotes (yes, no, on and off are texts)";
    return "";
}

void check_value(const std::string& path, const Key& k, py::handle value) {
    bool ok = false;
    for (const std::string& alt : split(k.type, '|')) ok = ok || fits(parse_alt(alt), value);
    if (!ok) {
        std::string close;
        if (std::string(k.type) == "device") {
            py::list names;
            for (const char* name : DEVICE_NAMES) names.append(name);
            close = suggestion(value, names);
        }
        refuse("ConfigValueError",
               tk::refused_setting(path, value, expected(k.type)) + close + written_as(k.type, value));
    }
    if (k.allowed && !(value.is_none() && std::string(k.type).find("None") != std::string::npos)) {
        py::object allowed = evaluate(k.allowed);
        // A list value (several export formats) is checked item by item.
        bool several = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
        py::list values = tk::builtin("list")(several ? py::reinterpret_borrow<py::object>(value)
                                                      : py::object(py::make_tuple(value)));
        for (py::handle v : values) {
            if (tk::contains(allowed, v)) continue;
            refuse("ConfigValueError",
                   tk::format("Unknown {} value {!r}: expected one of {}{}", shown(path), v,
                              py::str(", ").attr("join")(tk::builtin("map")(tk::builtin("repr"), allowed)),
                              suggestion(v, allowed)));
        }
    }
}

// A range's bounds as the run takes them (the section's value, else the default) must not be inverted.
void check_ordered(py::object config) {
    for (const Ordered& o : ORDERED) {
        py::object section = config.attr("get")(o.section);
        if (!PyDict_Check(section.ptr())) continue;
        bool low_given = tk::contains(section, o.low), high_given = tk::contains(section, o.high);
        if (!low_given && !high_given) continue;
        auto value = [&](const char* key, bool given) {
            return given ? py::object(section[py::str(key)]) : evaluate(find(o.section, key)->fallback);
        };
        py::object low = value(o.low, low_given), high = value(o.high, high_given);
        if (!tk::greater(low, high)) continue;
        auto named = [&](const char* key, py::handle v, bool given) {
            return tk::format("'{}.{}' ({!r}{})", o.section, key, v, given ? "" : ", its default");
        };
        refuse("ConfigValueError", tk::format("{} is above {}: {}; give '{}' at most '{}'", named(o.low, low, low_given),
                                              named(o.high, high, high_given), o.range, o.low, o.high));
    }
}

void check_section(const std::string& path, py::handle mapping) {
    std::string section = section_of(path);
    if (!declared(section)) return;
    bool open = find(section, "*") != nullptr;
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
        py::handle key = item.first;
        if (!PyUnicode_Check(key.ptr()))
            refuse("ConfigKeyError", tk::format("Configuration keys are texts; {} holds the key {!r}",
                                                path.empty() ? std::string("the configuration") : shown(path), key));
        std::string text = py::cast<std::string>(key);
        // Top-level "onnx_<option>" entries are export options, checked as those.
        if (path.empty() && text.rfind("onnx_", 0) == 0) {
            const Key* option = find("export.kwargs", text.substr(5));
            if (option) check_value(text, *option, item.second);
            continue;
        }
        const Key* k = find(section, text);
        if (!k && open) k = find(section, "*");
        if (!k) {
            std::string message = tk::format("Unknown configuration key {}", shown(dotted(path, text)));
            std::string close = nearest(path, key);
            message += close.empty() ? tk::format("; {} takes {}", path.empty() ? "the top level" : shown(path),
                                                  py::str(", ").attr("join")(section_keys(section)))
                                     : "; did you mean " + shown(close) + "?";
            refuse("ConfigKeyError", message);
        }
        check_value(dotted(path, text), *k, item.second);
        if (PyDict_Check(item.second.ptr())) check_section(dotted(path, text), item.second);
    }
}

// ---------------------------------------------------------------- shape of the whole configuration
// A configuration is a tree of plain values, which the run copies and merges level by level: a
// container that holds itself, nesting beyond any real configuration (the YAML reader's bound), or
// shared parts repeated into a huge tree (the YAML reader's bound on aliases) are refused before
// anything walks it. Each distinct container is measured once.
constexpr long long REPEAT_LIMIT = 100000;

struct Shape {
    long long entries = 0, height = 0;
};

struct ShapeCheck {
    long limit;
    std::unordered_map<PyObject*, Shape> measured;
    std::unordered_map<PyObject*, bool> open;  // containers on the path being walked
    std::vector<std::string> path;
    long long distinct = 0;

    static bool container(py::handle v) { return PyDict_Check(v.ptr()) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

    // The key path as the refusal names it: dotted keys, list positions in brackets, cut after a few.
    std::string named() const {
        std::string text;
        for (size_t i = 0; i < path.size() && i < 6; ++i)
            text += path[i][0] == '[' || text.empty() ? path[i] : "." + path[i];
        return "'" + text + (path.size() > 6 ? "...'" : "'");
    }

    // Saturating: parts shared at every level expand to more entries than a long long counts.
    static long long capped(long long a, long long b) { return std::min(a + b, LLONG_MAX / 2); }

    // A value's entries as a copy holds them: each container and each other value, a shared part
    // counted as often as it is reached.
    Shape measure(py::handle v, long depth) {
        if (!container(v)) {
            check_printable(v);
            return {1, 0};
        }
        if (open.count(v.ptr()))
            refuse("ConfigValueError", tk::format("{} contains itself: a configuration is a tree of plain values; "
                                                  "give that part as a copy", named()));
        auto done = measured.find(v.ptr());
        if (done != measured.end()) {
            if (depth + done->second.height > limit) too_deep();
            return done->second;
        }
        if (depth + 1 > limit) too_deep();
        open[v.ptr()] = true;
        ++distinct;
        Shape shape{1, 1};
        auto add = [&](const std::string& step, py::handle child) {
            if (!container(child)) ++distinct;
            path.push_back(step);
            Shape inner = measure(child, depth + 1);
            path.pop_back();
            shape.entries = capped(shape.entries, inner.entries);
            shape.height = std::max(shape.height, inner.height + 1);
        };
        if (PyDict_Check(v.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(v)) {
                std::string key = PyUnicode_Check(item.first.ptr()) ? py::cast<std::string>(item.first)
                                                                     : tk::shown_value(item.first);
                add(key, item.first);
                add(key, item.second);
            }
        } else {
            long index = 0;
            for (py::handle item : v) add("[" + std::to_string(index++) + "]", item);
        }
        open.erase(v.ptr());
        measured[v.ptr()] = shape;
        return shape;
    }

    // Logs and cache keys write the configuration as text, which Python refuses for an integer of
    // more than sys.get_int_max_str_digits() digits.
    void check_printable(py::handle v) const {
        if (!is_int(v) || tk::less_equal(v.attr("bit_length")(), py::int_(4096))) return;
        try {
            tk::repr(v);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            refuse("ConfigValueError", tk::format("{} is {}: more digits than Python writes as text (logs and cache "
                                                  "keys write the configuration)",
                                                  named(), tk::shown_value(v)));
        }
    }

    [[noreturn]] void too_deep() const {
        refuse("ConfigValueError", tk::format("{} nests more than {} levels deep; a configuration nests a handful",
                                              path.empty() ? std::string("The configuration") : named(), limit));
    }
};

void check_shape(py::object config) {
    ShapeCheck check{py::cast<long>(tk::lookup("tarvelo.core.tools", "NESTING_LIMIT"))};
    long long entries = 1;
    ++check.distinct;
    check.open[config.ptr()] = true;
    for (auto item : py::reinterpret_borrow<py::dict>(config)) {
        check.path.assign(1, PyUnicode_Check(item.first.ptr()) ? py::cast<std::string>(item.first)
                                                                : tk::shown_value(item.first));
        if (!ShapeCheck::container(item.second)) ++check.distinct;
        check.check_printable(item.first);
        entries = ShapeCheck::capped(entries, check.measure(item.second, 1).entries);
        if (entries - check.distinct > REPEAT_LIMIT)
            refuse("ConfigValueError",
                   tk::format("{} repeats shared parts so often that the configuration would expand to more than {} "
                              "entries beyond those given; give fewer repeated parts",
                              check.named(), REPEAT_LIMIT));
    }
}

// ---------------------------------------------------------------- settings without effect
// The value at a dotted path of `given`, and whether it is there (tarvelo.core.tools.nested_dict_get).
std::pair<py::object, bool> given_at(py::handle given, const std::string& path) {
    py::list keys;
    for (const std::string& key : split(path, '.')) keys.append(key);
    std::vector<py::object> found = tk::unpack(tk::lookup("tarvelo.core.tools", "nested_dict_get")(given, keys), 2);
    return {found[0], tk::truth(found[1])};
}

py::list unused_settings(py::object given, py::object config) {
    py::list lines;
    if (!PyDict_Check(given.ptr())) return lines;
    py::object optimization = config[py::str("optimization")];
    py::object kind = tk::lookup("tarvelo.optimizations", "optimization_of")(optimization);
    auto shown_setting = [](const std::string& path, py::handle value) {
        return PyDict_Check(value.ptr()) ? shown(path) : tk::format("{} ({})", shown(path), tk::shown_value(value));
    };
    for (const char* setting : OPTIMIZATION_SETTINGS) {
        auto [value, found] = given_at(given, setting);
        if (found && !reads(kind, setting))
            lines.append(py::str(tk::format("{} has no effect on {!r}: no plan of that optimization reads it",
                                            shown_setting(setting, value), optimization)));
    }
    // Top-level "onnx_" options join the export options only where the export section names the one
    // format "onnx" (the conductor's configure step of that format).
    py::object exp = py::reinterpret_borrow<py::dict>(given).attr("get")("export");
    bool onnx_alone = PyDict_Check(exp.ptr()) && tk::equal(py::dict(exp).attr("get")("format"), py::str("onnx"));
    for (auto item : py::reinterpret_borrow<py::dict>(given)) {
        if (onnx_alone || !PyUnicode_Check(item.first.ptr()) || !tk::truth(item.first.attr("startswith")("onnx_")))
            continue;
        lines.append(py::str(tk::format("{} has no effect: top-level 'onnx_' options join the export options only "
                                        "where 'export.format' names 'onnx' alone; give it as 'export.kwargs.{}'",
                                        shown_setting(tk::str(item.first), item.second), tk::str(item.first).substr(5))));
    }
    for (const Unused& u : UNUSED) {
        auto [value, found] = given_at(given, u.path);
        if (!found) continue;
        std::string note = u.note(given, config, kind);
        if (!note.empty()) lines.append(py::str(shown_setting(u.path, value) + " " + note));
    }
    return lines;
}

// ---------------------------------------------------------------- module functions
void check(py::object config) {
    if (!PyDict_Check(config.ptr()))
        refuse("ConfigValueError", tk::format("The configuration must be a mapping, got {}",
                                              py::type::of(config).attr("__name__")));
    check_shape(config);
    config = tk::lookup("tarvelo.core.tools", "plain_numbers")(config);
    check_section("", config);
    check_ordered(config);
    if (tk::contains(config, "delta") && tk::contains(config, "target"))
        refuse("ConfigValueError", tk::format("'delta' ({!r}) and 'target' ({!r}) both given: the allowed drop is "
                                              "one or the other; remove one", config["delta"], config["target"]));
}

// What the conductor's task-type step reads and then removes (the level preset and the Linear-layer
// switch become settings of the decomposition search): a run configuration past that step holds
// neither, so completing it again must not bring them back.
bool read_by_task_step(const char* key) {
    return std::string(key) == "level" || std::string(key) == "include_linear_layer";
}

// Only the keys the configuration lacks are evaluated and added: a completed configuration comes back
// as it was, at the cost of one look-up per top-level key.
py::object complete(py::object config) {
    if (!PyDict_Check(config.ptr()))
        refuse("ConfigValueError", tk::format("The configuration must be a mapping, got {}",
                                              py::type::of(config).attr("__name__")));
    for (const Key& k : KEYS) {
        if (*k.section || !k.fallback || read_by_task_step(k.key)) continue;
        py::str key(k.key);
        if (!tk::contains(config, key)) config[key] = evaluate(k.fallback);
    }
    return config;
}

py::dict defaults(std::string section) {
    py::dict out;
    for (const Key& k : KEYS)
        if (section == k.section && k.fallback) out[k.key] = evaluate(k.fallback);
    return out;
}

// Training defaults of a task type: {dotted path: value}, value None where the caller must configure it.
// "scheduler", "accuracy" and "distillation" name what the adaptor supplies.
py::dict task_defaults(py::object task) {
    py::object value = py::getattr(task, "value", task);
    py::object types = py::module_::import(MODULE).attr("TASK_TYPES");
    auto is = [&](const char* member) { return tk::equal(value, types[py::str(member)]); };
    py::dict out;
    for (const TaskDefault& d : TASK_DEFAULTS) {
        const char* e = is("CLS") ? d.classification : is("OD") || is("SEG") ? d.detection : d.custom;
        bool adaptor = e && (std::string(e) == "scheduler" || std::string(e) == "accuracy" ||
                             std::string(e) == "distillation");
        out[d.path] = e == nullptr ? py::object(py::none()) : adaptor ? py::object(py::str(e)) : evaluate(e);
    }
    return out;
}

// The accepted values as a tuple literal: registry-backed lists show what is registered now.
py::str allowed_text(const Key& k) { return tk::builtin("repr")(tk::builtin("tuple")(evaluate(k.allowed))); }

py::list entries() {
    py::object Entry = mod.attr("SchemaEntry");
    py::list out;
    auto text = [](const char* t) { return t ? py::object(py::str(t)) : py::object(py::none()); };
    for (const Key& k : KEYS)
        out.append(Entry(k.section, k.key, k.type, text(k.fallback), k.allowed ? allowed_text(k) : py::object(py::none()),
                         k.doc));
    return out;
}

std::string cell(const char* t) {
    if (!t) return "(required)";
    for (auto& note : TASK_DEFAULT_NOTES)
        if (std::string(t) == note[0]) return note[1];
    return "`" + std::string(t) + "`";
}

std::string where(const std::string& section) {
    if (section.empty()) return "";
    if (section == "loop") return "full_trainer, retune.loop_params";
    if (section.rfind("loop.", 0) == 0) return "full_trainer." + section.substr(5) + ", retune.loop_params." + section.substr(5);
    return section;
}

std::string markdown_table() {
    std::string md = "| Key | Section | Type | Default | Allowed | Meaning |\n|---|---|---|---|---|---|\n";
    for (const Key& k : KEYS) {
        std::string key = std::string(k.key) == "*" ? "(other keys)" : "`" + std::string(k.key) + "`";
        md += "| " + key + " | " + where(k.section) + " | " + expected(k.type) + " | " +
              (k.fallback ? "`" + std::string(k.fallback) + "`" : std::string("-")) + " | " +
              (k.allowed ? "`" + tk::str(allowed_text(k)) + "`" : std::string("")) + " | " + k.doc + " |\n";
    }
    md += "\nDefaults that depend on `task_type` (object_detection and segmentation share theirs; "
          "\"(required)\" is refused before any work when missing):\n\n"
          "| Setting | classification | object_detection, segmentation | __custom__ |\n|---|---|---|---|\n";
    for (const TaskDefault& d : TASK_DEFAULTS)
        md += "| `" + std::string(d.path) + "` | " + cell(d.classification) + " | " + cell(d.detection) + " | " +
              cell(d.custom) + " |\n";
    return md;
}

}  // namespace

PYBIND11_MODULE(config_schema, m) {
    m.doc() = "The run configuration declared as data: keys, types, defaults, allowed values and sections.";
    m.attr("os") = tk::import("os");
    // The task types, by the conductor's Task member name: its enum, the allowed values of
    // "task_type" and the columns of the task defaults come from this one list.
    py::dict tasks;
    tasks["CLS"] = "classification";
    tasks["OD"] = "object_detection";
    tasks["SEG"] = "segmentation";
    tasks["CUSTOM"] = "__custom__";
    m.attr("TASK_TYPES") = tasks;
    tk::make_namedtuple(m, "SchemaEntry", {"section", "key", "type", "default", "allowed", "doc"});
    tk::def_function(m, "registered_optimizations()",
                     [] { return tk::builtin("tuple")(tk::lookup("tarvelo.optimizations", "OPTIMIZATIONS")); },
                     "The names of the registered optimizations (`tarvelo.optimizations.OPTIMIZATIONS`).");
    py::list settings;
    for (const char* setting : OPTIMIZATION_SETTINGS) settings.append(setting);
    m.attr("OPTIMIZATION_SETTINGS") = py::tuple(settings);
    tk::def_function(m, "unused_settings(given, config)", &unused_settings,
                     "One line for each setting of the caller's `given` configuration that has no effect on the run "
                     "of the completed `config` (or less than its name suggests), saying why.");
    tk::def_function(m, "capacities()", [] {
        py::list values;
        for (py::handle member : tk::lookup("tarvelo.plans.plan", "NetworkCapacity")) values.append(member.attr("value"));
        return py::tuple(values);
    }, "The values of `tarvelo.plans.plan.NetworkCapacity`, which a section's 'capacity' takes.");
    tk::def_function(m, "pruning_methods()", [] {
        py::dict methods = tk::lookup("tarvelo.core.transmutation.surgery", "_KESTRIX_MAP");
        py::list names = tk::builtin("list")(methods);
        for (py::handle op : methods.attr("values")()) names.append(op);
        return py::tuple(names);
    }, "The channel-pruning methods a pruning search takes: their names, then the operators' own names.");
    tk::def_function(m, "registered_export_formats()", [] {
        py::list names;
        for (auto item : py::dict(tk::lookup("tarvelo.framework.export", "EXPORT_FORMATS")))
            if (tk::truth(item.second.attr("requestable"))) names.append(item.first);
        return py::tuple(names);
    }, "The export formats a configuration may name (`tarvelo.framework.export.EXPORT_FORMATS`).");
    tk::def_function(m, "check(config)", &check,
                     "Refuses unknown keys (naming the nearest known one), values of the wrong type or outside "
                     "the allowed ones, and 'delta' with 'target'; changes nothing.");
    tk::def_function(m, "complete(config)", &complete,
                     "Adds to `config`, in place, the top-level defaults it lacks, and returns it; its own values "
                     "stay. 'level' and 'include_linear_layer', which the task-type step reads and removes, are "
                     "left out, and so is the export section, which the conductor completes.");
    tk::def_function(m, "defaults(section='')", &defaults,
                     "Fresh default values of one section ('' is the top level), for the keys that have one.");
    tk::def_function(m, "policy_named(name)", [](py::object name) { return policy_named(name); },
                     "The engine's fine-tuning policy class of that name; None for any other value.");
    tk::def_function(m, "task_defaults(task)", &task_defaults,
                     "The training defaults of a task type by dotted path; None where the caller must configure it.");
    tk::def_function(m, "entries()", &entries, "Every declared key, as SchemaEntry tuples.");
    tk::def_function(m, "markdown_table()", &markdown_table, "The configuration reference as a Markdown table.");
}
