// What the processes of a data-parallel run must hold alike, compared before any work: the settings
// the caller gave, and the data splits' sizes, which decide how many collectives each training makes.
// Processes that differ would otherwise fail half-way in a collective that no longer pairs up, hang in
// one until the collective timeout, or silently train with the master's settings; every process refuses
// in the same one line instead, naming what differs and each process's value.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tarvelo/conductor/conductor.hpp"
#include "toolkit/words.hpp"

namespace conducting {

namespace {

const int DEEPEST = 32;            // a setting nested deeper is compared by this mark alone
const size_t MOST_NAMED = 5;       // differences named in the line; the others are counted
const size_t LONGEST_VALUE = 60;   // characters of a value shown in the line

std::string qualified_name(py::handle obj) {
    py::object module = py::getattr(obj, "__module__", py::none());
    py::object name = py::getattr(obj, "__qualname__", py::getattr(obj, "__name__", py::none()));
    if (name.is_none()) return tk::str(py::type::of(obj).attr("__qualname__"));
    return module.is_none() ? tk::str(name) : tk::str(module) + "." + tk::str(name);
}

// A setting as plain data (numbers, text, None, lists, dicts with text keys) that is the same in every
// process running the same script: objects are named by their class, classes and functions by their
// qualified names, never by a text that holds an address.
py::object plain(py::handle value, int depth) {
    if (depth > DEEPEST) return py::str("<nested too deep>");
    if (value.is_none() || PyBool_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (py::isinstance(value, tk::lookup("enum", "Enum")))
        return py::str(qualified_name(py::type::of(value)) + "." + tk::str(value.attr("name")));
    if (PyLong_Check(value.ptr())) return tk::builtin("int")(value);
    if (PyFloat_Check(value.ptr())) return tk::builtin("float")(value);
    if (PyUnicode_Check(value.ptr())) return tk::builtin("str")(value);
    if (py::isinstance(value, tk::lookup("collections.abc", "Mapping"))) {
        py::dict out;
        for (py::handle key : value) out[py::str(key)] = plain(value[key], depth + 1);
        return out;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(plain(item, depth + 1));
        return out;
    }
    if (PyAnySet_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(plain(item, depth + 1));
        return tk::builtin("sorted")(out, py::arg("key") = tk::lookup("json", "dumps"));
    }
    if (py::isinstance(value, tk::lookup("os", "PathLike"))) return tk::call("os", "fspath", value);
    if (PyType_Check(value.ptr()) || PyCallable_Check(value.ptr()) || PyModule_Check(value.ptr())) {
        if (py::hasattr(value, "__qualname__") || PyModule_Check(value.ptr())) return py::str(qualified_name(value));
    }
    // A number of another library (numpy's): its value.
    py::object item = py::getattr(value, "item", py::none());
    if (!item.is_none() && py::hasattr(value, "dtype") && tk::equal(py::getattr(value, "ndim", py::none()), py::int_(0))) {
        try {
            py::object inner = item();
            if (!py::hasattr(inner, "dtype")) return plain(inner, depth + 1);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::str("<" + qualified_name(py::type::of(value)) + " object>");
}

// The settings as entries "section.key" -> plain value; a section is a dict of settings.
void flatten(const std::string& prefix, py::handle settings, py::dict& entries) {
    for (py::handle key : settings) {
        std::string label = prefix.empty() ? tk::str(key) : prefix + "." + tk::str(key);
        py::object value = settings[key];
        if (is_dict(value) && py::len(value) != 0)
            flatten(label, value, entries);
        else
            entries[py::str(label)] = plain(value, 1);
    }
}

std::string shown(py::handle values_of_rank) {
    if (py::len(values_of_rank) == 0) return "";
    std::string text = tk::repr(values_of_rank[py::int_(0)]);
    if (text.size() > LONGEST_VALUE) text = text.substr(0, LONGEST_VALUE - 3) + "...";
    return text;
}

std::string ranks_text(const std::vector<size_t>& ranks) {
    std::vector<std::string> named;
    for (size_t rank : ranks) named.push_back(rank == 0 ? "the master (rank 0)" : tk::format("rank {}", rank));
    return tk::listed(named);
}

// "48 samples in 3 batches on the master (rank 0), 36 samples in 3 batches on rank 1": the processes
// grouped by the value they hold, in the order of their first rank.
std::string values_text(py::handle values, const std::function<std::string(py::handle)>& say) {
    std::vector<std::string> said;
    std::vector<std::vector<size_t>> ranks;
    for (size_t rank = 0; rank < py::len(values); ++rank) {
        std::string text = say(values[py::int_(rank)]);
        size_t at = 0;
        while (at < said.size() && said[at] != text) ++at;
        if (at == said.size()) {
            said.push_back(text);
            ranks.emplace_back();
        }
        ranks[at].push_back(rank);
    }
    std::string out;
    for (size_t i = 0; i < said.size(); ++i) out += (i ? ", " : "") + said[i] + " on " + ranks_text(ranks[i]);
    return out;
}

// Refuses, in one line every process makes alike, the entries that differ between the processes
// (`differences_across_processes`).
void refuse_differences(py::list differing, const char* what, const std::function<std::string(py::handle)>& label,
                        const std::function<std::string(py::handle)>& say, const char* fix) {
    if (py::len(differing) == 0) return;
    std::string named;
    size_t count = py::len(differing);
    for (size_t i = 0; i < count && i < MOST_NAMED; ++i) {
        py::object difference = differing[py::int_(i)];
        named += (i ? "; " : "") + label(difference[py::int_(0)]) + ": " + values_text(difference[py::int_(1)], say);
    }
    if (count > MOST_NAMED)
        named += tk::format("; and {} more", count - MOST_NAMED);
    tk::raise(mod.attr("TUserError"),
              tk::format("The processes of the run were handed different {}, refused before any work: {}. {}", what,
                         named, fix));
}

// The samples and batches of a split, as plain numbers; None where the split cannot say (a later check
// names why).
py::object split_counts(py::handle split) {
    py::list counts;
    for (const char* which : {"samples", "batches"}) {
        try {
            py::object value = std::string(which) == "samples" ? py::object(split.attr("dataset_size"))
                                                               : py::object(tk::builtin("len")(split));
            counts.append(plain(value, 1));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            counts.append(py::none());
        }
    }
    return counts;
}

std::string counts_text(py::handle value_of_rank) {
    if (py::len(value_of_rank) == 0) return "no such split";
    py::object counts = value_of_rank[py::int_(0)];
    if (!PyList_Check(counts.ptr()) || py::len(counts) != 2) return tk::repr(counts);
    auto count = [](py::handle n, const char* one, const char* many) {
        if (n.is_none()) return tk::format("an unknown number of {}", many);
        return tk::format("{} {}", n, tk::equal(n, py::int_(1)) ? one : many);
    };
    return count(counts[py::int_(0)], "sample", "samples") + " in " + count(counts[py::int_(1)], "batch", "batches");
}

}  // namespace

// Settings only the master acts on: where the others would have written files does not matter (a script
// that takes a temporary directory for them names another one in each process).
static const char* MASTERS_ALONE[] = {"export.kwargs.root_path"};

// The entry a process that refused its settings before it could join the run compares instead of them.
static const char* REFUSED = "<refused>";

static const char* SAME_SETTINGS = "Give every process the same configuration: every process of a torchrun run "
                                   "runs the same script, with the same arguments";

// `plain_labels`: entries named as they are (the adaptor's own settings), not as a configuration key.
static void refuse_settings(py::dict entries, py::set plain_labels = py::set()) {
    py::list differing = mod.attr("differences_across_processes")(entries, "configuration");
    // A process that refused its own settings: its refusal is the difference to name, not the settings the
    // others hold and it has not.
    std::vector<size_t> ranks;
    std::vector<std::string> refusals;
    for (py::handle difference : differing) {
        if (!tk::equal(difference[py::int_(0)], REFUSED)) continue;
        py::object values = difference[py::int_(1)];
        for (size_t rank = 0; rank < py::len(values); ++rank) {
            py::object value = values[py::int_(rank)];
            if (py::len(value) == 0) continue;
            ranks.push_back(rank);
            refusals.push_back(tk::str(value[py::int_(0)]));
        }
    }
    if (ranks.size() == 1)
        tk::raise(mod.attr("TUserError"),
                  tk::format("The process of rank {} refused the configuration it was handed, unlike the others: {}. {}",
                             ranks[0], refusals[0], SAME_SETTINGS));
    if (!ranks.empty()) {
        std::vector<std::string> numbers;
        std::string said;
        for (size_t i = 0; i < ranks.size(); ++i) {
            numbers.push_back(std::to_string(ranks[i]));
            said += tk::format("{}rank {}: {}", i ? "; " : "", ranks[i], refusals[i]);
        }
        std::string which = tk::listed(numbers);
        tk::raise(mod.attr("TUserError"),
                  tk::format("The processes of ranks {} refused the configurations they were handed, unlike the "
                             "others: {}. {}",
                             which, said, SAME_SETTINGS));
    }
    refuse_differences(
        differing, "configurations",
        [plain_labels](py::handle key) { return tk::contains(plain_labels, key) ? tk::str(key) : tk::repr(key); },
        [](py::handle value) { return py::len(value) == 0 ? std::string("not set") : shown(value); },
        SAME_SETTINGS);
}

// Whether this process runs with others: nothing is described, let alone compared, in a run of one.
static bool with_others() { return py::cast<long>(mod.attr("run_processes")()) > 1; }

void refuse_disagreeing_settings(py::object self) {
    if (!with_others()) return;
    py::object settings = py::getattr(self, "_checked_settings", self.attr("config"));
    py::dict entries;
    if (is_dict(settings)) flatten("", settings, entries);
    for (const char* label : MASTERS_ALONE)
        if (tk::contains(entries, label)) entries.attr("pop")(label);
    // What the adaptor was handed beyond the configuration that shapes the run as it does (the torch
    // adaptor's batch size: other batches, other weights, though the batch counts may agree).
    py::set plain_labels;
    py::object own = py::getattr(self.attr("framework"), "run_settings", py::none());
    if (!own.is_none()) {
        py::object given = own();
        if (!given.is_none())
            for (auto item : py::dict(given)) {
                entries[item.first] = plain(item.second, 1);
                plain_labels.add(item.first);
            }
    }
    refuse_settings(entries, plain_labels);
}

void refuse_with_the_others(py::object self, const py::error_already_set& refusal) {
    py::object framework = self.attr("framework");
    py::object role = py::getattr(framework, "launched_role", py::none());
    try {
        if (role.is_none() || role().is_none()) return;
        // Only what joining takes: the device, where the settings name one it knows.
        py::dict joining;
        py::object config = self.attr("config");
        py::object device = is_dict(config) ? py::object(config.attr("get")("device")) : py::object(py::none());
        if (py::isinstance<py::str>(device) && tk::contains(py::make_tuple("cpu", "gpu"), device.attr("lower")()))
            joining["device"] = device.attr("lower")();
        framework.attr("initialize")(joining);
        if (!with_others()) return;
    } catch (py::error_already_set& e) {
        // A process that cannot join says its own refusal; the others wait for it as before.
        if (!e.matches(PyExc_Exception)) throw;
        mod.debug(tk::format("Could not join the run to compare the refused settings: {}", describe(e)));
        return;
    }
    py::dict entries;
    entries[REFUSED] = py::str(refusal.value());
    refuse_settings(entries);
}

void refuse_alike(const py::error_already_set* refusal) {
    if (!with_others()) return;
    py::dict entries;
    if (refusal != nullptr) entries["refusal"] = py::str(refusal->value());
    py::list differing = mod.attr("differences_across_processes")(entries, "checks before any work");
    if (refusal != nullptr) return;
    for (py::handle difference : differing) {
        py::object values = difference[py::int_(1)];
        for (size_t rank = 0; rank < py::len(values); ++rank) {
            py::object value = values[py::int_(rank)];
            if (py::len(value) == 0) continue;
            tk::raise(mod.attr("TUserError"),
                      tk::format("The {} refused the run before any work: {}",
                                 rank == 0 ? std::string("master (rank 0)") : "process of rank " + std::to_string(rank),
                                 value[py::int_(0)]));
        }
    }
}

void refuse_disagreeing_data(py::object data_splits) {
    if (!with_others()) return;
    py::dict entries;
    for (py::handle item : data_splits.attr("items")()) {
        std::vector<py::object> kv = tk::unpack(item, 2);
        entries[py::str(kv[0])] = split_counts(kv[1]);
    }
    refuse_differences(
        mod.attr("differences_across_processes")(entries, "data splits"), "data",
        [](py::handle split) { return tk::format("the {!r} split", split); },
        counts_text,
        "Every process must build the same data splits, whole: each trains on its own shard of the training "
        "split, and every process steps through the same batches together");
}

// ---------------------------------------------------------------- the environment

// The engine's own variable that shapes a run: the cache on or off, as this process takes it (on only for
// TARVELO_CACHE=1 with a usable key and directory), with the variable's value in words.
static py::list cache_setting() {
    bool on = tk::truth(mod.attr("TarveloCache").attr("enabled")());
    py::object raw = tk::lookup("os", "environ").attr("get")("TARVELO_CACHE");
    std::string said = raw.is_none() ? std::string("not set") : tk::repr(raw);
    if (on)
        said += " (the cache on)";
    else if (tk::equal(raw, py::str("1")))
        said += ", but the cache off (its key or directory cannot be used: that process's log file says why)";
    else
        said += " (the cache off)";
    py::list entry;
    entry.append(py::bool_(on));
    entry.append(py::str(said));
    return entry;
}

void refuse_disagreeing_environment(py::object self) {
    if (!with_others()) return;
    // Each entry is [the value the process takes, the variable in words]: compared by the value alone, so
    // that an unset variable and its default agree.
    py::dict entries;
    entries["TARVELO_CACHE"] = cache_setting();
    py::object manager = mod.attr("HorovodManager").attr("current_manager")();
    py::object own =
        manager.is_none() ? py::object(py::none()) : py::getattr(manager, "environment_settings", py::none());
    if (!own.is_none())
        for (auto item : py::dict(own())) {
            py::list entry;
            for (py::handle part : item.second) entry.append(plain(part, 1));
            entries[item.first] = entry;
        }
    py::list differing;
    for (py::handle difference : mod.attr("differences_across_processes")(entries, "environment settings")) {
        py::object values = difference[py::int_(1)];
        py::object first = py::none();
        bool same = true;
        for (size_t rank = 0; rank < py::len(values); ++rank) {
            py::object value = values[py::int_(rank)];
            py::object taken = py::len(value) ? py::object(value[py::int_(0)][py::int_(0)]) : py::object(py::none());
            if (rank == 0)
                first = taken;
            else
                same = same && tk::equal(taken, first) && tk::equal(py::type::of(taken), py::type::of(first));
        }
        if (!same) differing.append(difference);
    }
    refuse_differences(
        differing, "environment variables", [](py::handle name) { return tk::str(name); },
        [](py::handle value) {
            return py::len(value) == 0 ? std::string("not read") : tk::str(value[py::int_(0)][py::int_(1)]);
        },
        "Set them alike for every process: torchrun hands every process the environment it was started in");
}

// ---------------------------------------------------------------- the model

// "parameter '3.weight' (8, 8, 3, 3) float32": entry `at` of a process's model tensors, or what it has
// instead; with `flags`, whether a parameter trains too.
static std::string tensor_text(py::handle tensors, size_t at, bool flags) {
    if (!PyList_Check(tensors.ptr())) return "no list of tensors";
    if (at >= py::len(tensors))
        return tk::format("none (its model has {} parameters and buffers)", py::len(tensors));
    py::object entry = tensors[py::int_(at)];
    size_t parts = PyList_Check(entry.ptr()) ? py::len(entry) : 0;
    if (parts != 4 && parts != 5) return tk::repr(entry);
    py::tuple shape = py::tuple(entry[py::int_(2)]);
    std::string text = tk::format("{} {!r} {} {}", entry[py::int_(0)], entry[py::int_(1)], shape, entry[py::int_(3)]);
    if (flags && parts == 5)
        text += tk::truth(entry[py::int_(4)]) ? " trained (requires_grad=True)" : " frozen (requires_grad=False)";
    return text;
}

// Whether the entries at `at` are the same tensor but for whether it trains.
static bool only_the_flag_differs(const std::vector<py::object>& held, size_t at) {
    for (const py::object& one : held) {
        if (at >= py::len(one) || at >= py::len(held[0])) return false;
        py::object mine = one[py::int_(at)], masters = held[0][py::int_(at)];
        if (!PyList_Check(mine.ptr()) || !PyList_Check(masters.ptr()) || py::len(mine) != 5 || py::len(masters) != 5)
            return false;
        auto head = [](py::handle entry) { return tk::call("json", "dumps", entry[py::slice(0, 4, 1)]); };
        if (!tk::equal(head(mine), head(masters))) return false;
    }
    return true;
}

void refuse_disagreeing_model(py::object self) {
    if (!with_others()) return;
    py::object describe_model = py::getattr(self.attr("framework"), "model_tensors", py::none());
    if (describe_model.is_none()) return;
    py::object tensors = describe_model(self.attr("native_model"));
    if (tensors.is_none()) return;
    py::dict entries;
    entries["tensors"] = plain(tensors, 1);
    py::list differing = mod.attr("differences_across_processes")(entries, "models");
    if (py::len(differing) == 0) return;
    py::object values = differing[py::int_(0)][py::int_(1)];
    std::vector<py::object> held;
    for (py::handle value : values)
        held.push_back(py::len(value) ? py::object(value[py::int_(0)]) : py::object(py::list()));
    // The first position, in the model's own order, where a process holds other than the master.
    size_t at = 0;
    auto same_at = [&](size_t i) {
        for (const py::object& other : held) {
            bool present = i < py::len(other), masters = i < py::len(held[0]);
            if (present != masters) return false;
            if (present && !tk::equal(tk::call("json", "dumps", other[py::int_(i)]),
                                      tk::call("json", "dumps", held[0][py::int_(i)])))
                return false;
        }
        return true;
    };
    size_t longest = 0;
    for (const py::object& one : held) longest = std::max(longest, static_cast<size_t>(py::len(one)));
    while (at < longest && same_at(at)) ++at;
    // A parameter frozen in some processes only: the averaging of the gradients would pair up gradients of
    // other sizes (the runtime's abort); the line says which trains where.
    bool flag = only_the_flag_differs(held, at);
    py::list per_rank;
    for (const py::object& one : held) per_rank.append(py::make_tuple(py::make_tuple(one, py::int_(at))));
    std::string which = values_text(per_rank, [flag](py::handle value) {
        return tensor_text(value[py::int_(0)][py::int_(0)], py::cast<size_t>(value[py::int_(0)][py::int_(1)]), flag);
    });
    tk::raise(mod.attr("TUserError"),
              tk::format("The processes of the run were handed different models, refused before any work: the first "
                         "of the model's parameters and buffers that differs is number {}: {}. Give every process the "
                         "same model: every process of a torchrun run builds it with the same code{}",
                         at + 1, which,
                         flag ? ", and freezes the same parameters (requires_grad_(False)) in every process" : ""));
}

// What a process says of its outputs where they agree with the master's.
static const char* ALIKE = "alike";

// What to look for where a process computes otherwise, unless the adaptor names another cause.
static const char* LOOK_FOR = "Look in that process for what makes its model compute otherwise than the master's: a "
                              "hook on a module (register_forward_hook, register_forward_pre_hook), another layer or "
                              "activation, or another forward; every process of a torchrun run builds its model with "
                              "the same code";

void refuse_disagreeing_outputs(py::object self, py::object model, py::object split) {
    if (!with_others()) return;
    py::object compare = py::getattr(self.attr("framework"), "outputs_unlike_masters", py::none());
    if (compare.is_none()) return;
    py::object found = compare(model.attr("native_model"), split, self.attr("config")[s("device")]);
    // A finding in words, or a pair: the words and what to look for instead (a cause the adaptor knows);
    // each process sends it as a list of one or two texts.
    py::list finding;
    if (py::isinstance<py::tuple>(found) && py::len(found) == 2) {
        for (py::handle part : found) finding.append(py::str(part));
    } else if (!found.is_none()) {
        finding.append(py::str(found));
    }
    py::dict entries;
    entries["outputs"] = found.is_none() ? py::object(py::str(ALIKE)) : py::object(finding);
    std::vector<size_t> ranks;
    std::vector<std::string> said;
    std::string advice = LOOK_FOR;
    for (py::handle difference : mod.attr("differences_across_processes")(entries, "outputs on the probe batch")) {
        py::object values = difference[py::int_(1)];
        for (size_t rank = 0; rank < py::len(values); ++rank) {
            py::object value = values[py::int_(rank)];
            if (py::len(value) == 0 || tk::equal(value[py::int_(0)], py::str(ALIKE))) continue;
            py::object words = value[py::int_(0)];
            if (ranks.empty() && py::len(words) == 2) advice = tk::str(words[py::int_(1)]);
            ranks.push_back(rank);
            said.push_back(tk::str(words[py::int_(0)]));
        }
    }
    if (ranks.empty()) return;
    std::vector<std::string> others;
    for (size_t i = 1; i < ranks.size(); ++i) others.push_back(std::to_string(ranks[i]));
    std::string also = others.empty() ? ""
                                      : tk::format(" (rank{} {} too)", others.size() > 1 ? "s" : "", tk::listed(others));
    tk::raise(mod.attr("TUserError"),
              tk::format("The processes of the run compute otherwise from the same weights and batch, refused before "
                         "any work: on the first batch of the 'train' split, {} {}{}. {}",
                         ranks[0] == 0 ? std::string("the master (rank 0)") : tk::format("rank {}", ranks[0]),
                         said[0], also, advice));
}

void take_masters_weights(py::object self, py::object model) {
    if (!with_others()) return;
    py::object framework = self.attr("framework");
    py::object take = py::getattr(framework, "take_masters_weights", py::none());
    if (take.is_none()) return;
    bool differed = tk::truth(take(model));
    py::dict entries;
    entries["weights"] = py::str(differed ? "other" : "the master's");
    std::vector<size_t> ranks;
    for (py::handle difference : mod.attr("differences_across_processes")(entries, "weights handed over")) {
        py::object values = difference[py::int_(1)];
        for (size_t rank = 0; rank < py::len(values); ++rank)
            if (py::len(values[py::int_(rank)]) && tk::equal(values[py::int_(rank)][py::int_(0)], py::str("other")))
                ranks.push_back(rank);
    }
    if (ranks.empty()) return;
    std::vector<std::string> named;
    for (size_t rank : ranks) named.push_back(std::to_string(rank));
    mod.warning(tk::format("The process{} of rank{} {} {} handed the model with other weights than the master's: "
                           "every process starts from the master's weights and buffers, as if all were built alike "
                           "(build the model alike in every process, the same seed before it is made or the same "
                           "weights loaded, to start from the weights you meant)",
                           ranks.size() > 1 ? "es" : "", ranks.size() > 1 ? "s" : "", tk::listed(named),
                           ranks.size() > 1 ? "were" : "was"));
}

}  // namespace conducting
