// The closing report: the reference and the optimized model side by side (metric, size, MACs,
// latency, bit widths) and the files each was exported to.
#include <algorithm>
#include <cmath>
#include <string>

#include "tarvelo/conductor/conductor.hpp"
#include "toolkit/numbers.hpp"
#include "toolkit/words.hpp"

namespace conducting {

static py::object status_of(py::object model) {
    py::object profiler = py::getattr(model, "profiler", py::none());
    if (profiler.is_none()) return py::dict();
    return profiler.attr("status_to_dict")();
}

static std::string cell(py::object status, const char* key, const char* fmt, double scale) {
    py::object v = status.attr("get")(key);
    if (v.is_none()) return "-";
    if (scale != 1.0) v = v * py::float_(scale);
    try {
        return tk::format(fmt, v);
    } catch (py::error_already_set&) {
        return tk::str(v);
    }
}

// Decimals for the metric's row: two for a metric such as an accuracy in percent, more for one of small
// magnitude (an error of 0.31, a loss of 0.0012), so that the table shows at least three significant
// digits of the larger value and the two columns do not read the same when they differ.
static std::string metric_format(py::object ref_status, py::object best_status) {
    double largest = 0.0;
    for (py::object status : {ref_status, best_status}) {
        py::object v = status.attr("get")("eval_metric");
        if (!tk::finite_number(v)) continue;
        largest = std::max(largest, std::fabs(py::cast<double>(v)));
    }
    int decimals = 2;
    if (largest > 0.0) decimals = std::min(10, std::max(2, 2 - int(std::floor(std::log10(largest)))));
    return "{:." + std::to_string(decimals) + "f}";
}

// The bit widths a model computes with, for the closing table: parameter counts alone would show a
// quantized model as large as its reference. "32/32" when no layer is quantized; `below_8` counts the
// quantized layers with weights or activations narrower than 8 bits.
static std::string bit_widths(py::object model, long* below_8 = nullptr) {
    py::object is_quantized = mod.attr("isquantized");
    py::object stub_of = tk::lookup("tarvelo.framework.tessel", "get_quantization_stub");
    py::dict widths;  // the distinct bit widths, in the order met (dicts keep insertion order)
    // Out of the layers that multiply (convolutions, Linear): batch norms and identities carry no bits.
    py::tuple multiplying = py::make_tuple(tk::lookup("tarvelo.framework.tessel", "BaseConvolution"),
                                           tk::lookup("tarvelo.framework.tessel", "Linear"));
    long layers = 0, quantized = 0;
    for (py::handle layer : model.attr("flat_view")()) {
        bool counted = py::isinstance(layer, multiplying);
        if (counted) ++layers;
        if (!tk::truth(is_quantized(layer))) continue;
        if (!counted) ++layers;
        ++quantized;
        py::object stub = stub_of(layer);
        py::object wbits = stub.attr("weights_nbits"), abits = stub.attr("activations_nbits");
        if (below_8 && (wbits < py::int_(8) || abits < py::int_(8))) ++*below_8;
        widths[py::str(tk::format("{}/{}", wbits, abits))] = py::none();
    }
    if (quantized == 0) return "32/32";
    std::string text;
    for (auto item : widths) text += (text.empty() ? "" : ", ") + tk::str(item.first);
    return tk::format("{} ({} of {})", text, quantized, tk::counted(py::int_(layers), "layer"));
}

// ", length 22" where the samples vary in size: the per-sample MAC count follows the length it was
// counted at. Asked of the profiler's backend when it can say.
static std::string sample_note(py::object reference, py::object data_splits) {
    py::object profiler = py::getattr(reference, "profiler", py::none());
    if (profiler.is_none() || !py::hasattr(profiler.attr("backend"), "sample_note")) return "";
    std::string note = tk::str(profiler.attr("backend").attr("sample_note")(data_splits));
    return note.empty() ? note : ", " + note;
}

void report(py::object self, py::object reference, py::object best, py::object data_splits) {
    if (best.is_none()) return;
    py::object ref_status = status_of(reference), best_status = status_of(best);
    py::object config = self.attr("config");
    std::string key = tk::str(config[s("eval_key")]);
    // None when this run exported nothing here: a process other than the master, or an `export`
    // overridden to write elsewhere.
    py::object exported = self.attr("exported_files");
    if (exported.is_none()) exported = py::dict();
    // Each file with its size as written (a directory: the files below it), so that a result whose
    // files are no smaller than the reference's reads so.
    auto files = [&](const char* n) {
        std::string text;
        for (py::handle path : exported.attr("get")(n, py::list())) {
            // Removed since the run wrote it (its root deleted meanwhile): the report says so.
            if (!tk::truth(tk::call("os.path", "lexists", path))) {
                text += (text.empty() ? "" : ", ") + tk::format("{} (no longer there)", path);
                continue;
            }
            long long bytes = 0;
            for (py::handle file : mod.attr("files_of")(path))
                bytes += tk::call("os.path", "getsize", file).cast<long long>();
            text += (text.empty() ? "" : ", ") + tk::format("{} ({:,} bytes)", path, bytes);
        }
        return text.empty() ? std::string("none") : text;
    };
    struct Row {
        const char* label;
        const char* key;
        const char* fmt;
        double scale;
    };
    // Latency is measured in seconds and shown in milliseconds.
    // The profiler counts MACs for one input sample and times one batch of the profiling batch size.
    py::object batch = mod.attr("profiler_batch_size_for")(config, data_splits);
    std::string macs = "MACs (per sample" + sample_note(reference, data_splits) + ")",
                latency = tk::format("Latency (ms, batch {})", batch);
    std::string metric = metric_format(ref_status, best_status);
    Row rows[] = {{"", "eval_metric", metric.c_str(), 1.0},
                  {"Parameters", "model_size", "{:,}", 1.0},
                  {macs.c_str(), "macs", "{:,}", 1.0},
                  {latency.c_str(), "execution_time", "{:.3f}", 1000.0}};
    // The reference's column bears the name the profile lines give it ('model_name'), cut as they cut it.
    py::object name = py::getattr(reference, "name", py::none());
    name = name.is_none() ? py::str("Reference Model") : py::str(tk::cut(name));
    std::string table = "\n" + tk::format("{:<46} {:>20} {:>20}", "", name, "Optimized Model") + "\n";
    // Latency measured in turns (median ± half the interquartile range); the profiler's single figure
    // only when the adaptor cannot measure so.
    py::dict figures = self.attr("latency_figures");
    if (py::len(figures) == 0) {
        // An adaptor that cannot time models in turns: the profiler's own figure, measured by name
        // (statuses leave it out), at the batch the table names.
        for (py::object model : {reference, best}) {
            py::object profiler = py::getattr(model, "profiler", py::none());
            if (profiler.is_none() || !tk::truth(profiler.attr("status_contains")("execution_time"))) continue;
            profiler.attr("compute_status")("execution_time", py::arg("batch_size") = batch);
        }
        ref_status = status_of(reference);
        best_status = status_of(best);
    }
    for (const Row& r : rows) {
        bool is_latency = std::string(r.key) == "execution_time";
        if (is_latency && py::len(figures) > 0) continue;
        std::string label = *r.label ? r.label : key;
        table += tk::format("{:<46} {:>20} {:>20}", label, cell(ref_status, r.key, r.fmt, r.scale),
                            cell(best_status, r.key, r.fmt, r.scale)) +
                 "\n";
    }
    // Only runs that quantize get these rows; for the others they would say 32/32 and 4 bytes a
    // parameter twice.
    long below_8 = 0;
    std::string ref_bits = bit_widths(reference), best_bits = bit_widths(best, &below_8);
    if (ref_bits != "32/32" || best_bits != "32/32") {
        table += tk::format("{:<46} {:>20} {:>20}", "Weight/activation bits", ref_bits, best_bits) + "\n";
        table += tk::format("{:<46} {:>20} {:>20}", "Bytes (weights at their bit widths)",
                            cell(ref_status, "model_bytes", "{:,}", 1.0), cell(best_status, "model_bytes", "{:,}", 1.0)) +
                 "\n";
    }
    for (auto item : figures) {
        py::object runtime = self.attr("framework").attr("latency_runtime_label")(item.first);
        std::string label = tk::format("Latency {} (ms, batch {})", runtime, batch);
        auto shown = [](py::handle pair) {
            return tk::format("{:.3f} ± {:.3f}", py::float_(1000.0) * py::object(pair[py::int_(0)]),
                              py::float_(1000.0) * py::object(pair[py::int_(1)]));
        };
        table += tk::format("{:<46} {:>20} {:>20}", label, shown(item.second[py::int_(0)]),
                            shown(item.second[py::int_(1)])) +
                 "\n";
    }
    table += "Exports of the reference: " + files("ref_model") + "\n";
    table += "Exports of the optimized model: " + files("opt_model");
    // A second best is written only when it was announced; its files are listed like the others'.
    if (tk::truth(exported.attr("get")("second_best_model")))
        table += "\nExports of the second best model: " + files("second_best_model");
    // The bytes above are what a runtime with low-bit kernels holds; the files written here are not that.
    // How the files' sizes compare with the reference's is measured and listed above, and either may be
    // the larger: the note says only what holds of every such file.
    if (below_8 > 0)
        table += tk::format("\nNote: {} below 8 bits {} written as float arithmetic: the exported files hold {} "
                            "weights as 32-bit floats and compute the quantization in floats, so the widths below 8 "
                            "bits make no file smaller and no onnxruntime run faster (the files' sizes are listed "
                            "above). The bytes at the bit widths are what a runtime with low-bit kernels would hold.",
                            below_8 == 1 ? std::string("1 layer") : tk::format("{} layers", below_8),
                            below_8 == 1 ? "is" : "are", below_8 == 1 ? "its" : "their");
    mod.info(table);
}

}  // namespace conducting
