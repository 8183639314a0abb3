// The checks of the settings themselves, made once the configuration is complete and before any work:
// the cache's line, the settings that will have no effect, what a recipe under "quantization" does, and a
// metric whose name says it is an error. (The order a run makes every check in: conductor.hpp.)
#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include "tarvelo/conductor/conductor.hpp"
#include "toolkit/words.hpp"

namespace conducting {

// The cache line under the header. A key that cannot seal a file would fail every entry of the run, said
// only at the first one, after a step's work: tried now, it turns the cache off for the run, which this
// line says in place of "enabled", naming the key and what to mend.
void say_cache_line(py::dict opening) {
    py::object unusable = mod.attr("refuse_unusable_key")();
    if (!unusable.is_none())
        mod.warning(tk::format("The cache is not used: {}", unusable), py::arg("extra") = opening);
    else if (tk::truth(mod.attr("TarveloCache").attr("enabled")()))
        mod.info("Tarvelo Caching enabled", py::arg("extra") = opening);
    else
        mod.info("Tarvelo Caching disabled", py::arg("extra") = opening);
    for (py::handle note : mod.attr("cache_setting_notes")()) mod.warning(note, py::arg("extra") = opening);
}

// A setting the caller gave that will have no effect on this run (a section its optimization does not
// read, a key the chosen search pattern makes inert) is said in one line each, once the configuration is
// complete and before any work.
void say_unused_settings(py::object self, py::object model) {
    py::object given = py::getattr(self, "_checked_settings", py::none());
    if (given.is_none()) return;
    py::list lines = mod.attr("config_schema").attr("unused_settings")(given, self.attr("config"));
    // What the model holds: a fusion of batch norms in a model that has none.
    py::object layers = py::getattr(model, "flat_view", py::none());
    if (!layers.is_none() && is_dict(given) && tk::truth(py::dict(given).attr("get")("bn_fusion", false))) {
        bool norms = false;
        for (py::handle layer : layers())
            norms = norms || py::isinstance(layer, mod.attr("BaseBatchNorm"));
        if (!norms) lines.append(py::str("'bn_fusion' (True) has no effect: the model holds no batch norm to fuse"));
    }
    for (py::handle line : lines) mod.warning(line, py::arg("extra") = masters_line(self.attr("framework")));
}

// ---------------------------------------------------------------- what a recipe and a metric promise
// (said or refused once the configuration is complete, before any work)


// What a parsed recipe's 'layers' do, operator by operator in their first order: "'lsq' to '1' and
// 'tucker' to '2', '4'"; empty when they change no layer. `quantizes` tells whether one is "lsq".
static std::string recipe_operations(py::object layers, bool& quantizes) {
    std::vector<std::string> operators;
    std::vector<std::vector<std::string>> named;
    quantizes = false;
    for (auto item : py::dict(layers)) {
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        if (!is_dict(entry) || !tk::contains(entry, "operator")) continue;
        std::string op = tk::str(entry[s("operator")]);
        quantizes = quantizes || op == "lsq";
        auto at = std::find(operators.begin(), operators.end(), op);
        if (at == operators.end()) {
            operators.push_back(op);
            named.emplace_back();
            at = operators.end() - 1;
        }
        named[at - operators.begin()].push_back(tk::str(item.first));
    }
    std::vector<std::string> applied;
    for (size_t i = 0; i < operators.size(); ++i) {
        std::string layer_names;
        for (const std::string& n : named[i]) layer_names += (layer_names.empty() ? "" : ", ") + tk::repr(py::str(n));
        applied.push_back(tk::repr(py::str(operators[i])) + " to " + layer_names);
    }
    return tk::listed(applied);
}

// A "quantization" run given a recipe of 'layers' applies that recipe in place of the quantization
// rules. Said in one line, naming what it does; a recipe that quantizes no layer is refused: its model
// would close the run as a successful quantization with no quantized layer.
void check_recipe_of_quantization(py::object self, py::object config) {
    if (!tk::equal(config[s("optimization")], py::str("quantization"))) return;
    py::object recipe = config[s("custom_compression")];
    py::object layers = is_dict(recipe) ? recipe.attr("get")("layers") : py::object(py::none());
    if (!is_dict(layers)) return;  // the quantization rules
    bool quantizes = false;
    std::string operations = recipe_operations(layers, quantizes);
    if (!quantizes)
        tk::raise(mod.attr("ConfigValueError"),
                  tk::format("'optimization' is 'quantization', but its recipe 'custom_compression.layers' takes the "
                             "place of the quantization rules and quantizes no layer ({}): set 'optimization' to "
                             "'custom' to apply the recipe as it is, give the layers to quantize a 'precision' of 2 "
                             "or 8 (or the operator 'lsq'), or leave 'layers' out for the quantization rules",
                             operations.empty() ? std::string("it changes none") : "it applies " + operations));
    mod.warning(tk::format("'optimization' is 'quantization' with a recipe: 'custom_compression.layers' take the place "
                           "of the quantization rules, and the recipe applies {}",
                           operations),
                py::arg("extra") = masters_line(self.attr("framework")));
}

// Words naming a metric that is better lower: losses, errors and their usual abbreviations.
static const char* ERROR_WORDS[] = {"loss", "losses", "error", "errors", "err", "rmse", "mse", "mae", "mape",
                                    "smape", "msle", "rmsle", "nll", "perplexity", "ppl", "wer", "cer", "ter",
                                    "distance", "dist", "divergence", "kl", "bpd", "bpc"};
// Words saying that the error is negated already, or turned into a score.
static const char* NEGATED_WORDS[] = {"neg", "negative", "negated", "minus", "inv", "inverse", "inverted"};

// The lower-case words of a metric's name: "val_RMSE" and "valRmse" both give val, rmse; "top1err"
// gives top, 1, err.
static std::vector<std::string> name_words(const std::string& name) {
    std::vector<std::string> words;
    std::string word;
    auto kind = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? 1 : std::isalpha(static_cast<unsigned char>(c)) ? 2 : 0; };
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool upper_after_lower = i > 0 && std::isupper(static_cast<unsigned char>(c)) &&
                                 std::islower(static_cast<unsigned char>(name[i - 1]));
        if (kind(c) == 0 || upper_after_lower || (!word.empty() && kind(c) != kind(word.back()))) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        }
        if (kind(c) != 0) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// Whether a metric's name names an error (a loss, an RMSE, an error rate, a perplexity ...) that is not
// negated already.
static bool names_an_error(const std::string& name) {
    bool error = false;
    for (const std::string& word : name_words(name)) {
        auto among = [&word](const auto& list) {
            return std::find_if(std::begin(list), std::end(list), [&word](const char* w) { return word == w; }) !=
                   std::end(list);
        };
        if (among(NEGATED_WORDS)) return false;
        error = error || among(ERROR_WORDS);
    }
    return error;
}

// The run takes a greater metric as better: the target is the reference's metric less 'delta', and
// every training keeps its greatest evaluation. An error given as it is would have the run keep worse
// models and call them a success; where the metric's name says it is an error, one line says so before
// any work. The name is 'eval_key', and the evaluation function's own where the caller gave no key.
void say_error_metric(py::object self) {
    py::object full = self.attr("config")[s("full_trainer")];
    py::object given = py::getattr(self, "_checked_settings", py::none());
    py::object given_full = is_dict(given) ? given.attr("get")("full_trainer") : py::object(py::none());
    bool key_given = is_dict(given_full) && tk::contains(given_full, "eval_key");
    py::object name = key_given ? py::object(full[s("eval_key")])
                                : py::getattr(full[s("eval_func")], "__name__", py::none());
    if (!PyUnicode_Check(name.ptr()) || !names_an_error(tk::str(name))) return;
    mod.warning(tk::format("{} {!r}, which names an error, but the run takes a greater metric as better (the target is "
                           "the reference's metric less 'delta', and each training keeps its greatest evaluation): "
                           "return the error negated (-{}), under a key that says so",
                           key_given ? "'full_trainer.eval_key' is" : "The evaluation function is", name, name),
                py::arg("extra") = masters_line(self.attr("framework")));
}

}  // namespace conducting
