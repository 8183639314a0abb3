// What the processes of a data-parallel run must hold alike, compared before any work: the settings
// the caller gave, and the data splits' sizes, which decide how many collectives each training makes.
// Processes that differ would otherwise fail half-way in a collective that no longer pairs up, hang in
// one until the collective timeout, or silently train with the master's settings; every process refuses
// in the same one line instead, naming what differs and each process's value.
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

static void refuse_settings(py::dict entries) {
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
        differing, "configurations", [](py::handle key) { return tk::repr(key); },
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
    refuse_settings(entries);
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

}  // namespace conducting
