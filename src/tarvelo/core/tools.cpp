// Small helpers shared by the engine modules. Imports only the engine's exception types at load.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>

#include "toolkit/numbers.hpp"
#include "toolkit/recursion.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.texceptions", {"ConfigValueError"}},
};

namespace {

bool is_list_or_tuple(py::handle x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); }

py::tuple cast_tuple(py::object x) {
    if (x.is_none()) return py::tuple();
    if (is_list_or_tuple(x)) return py::tuple(x);
    return py::make_tuple(x);
}

py::int_ int_ceil(py::object x) { return tk::builtin("int")(tk::stdlib("math", "ceil")(x)); }
py::int_ int_floor(py::object x) { return tk::builtin("int")(tk::stdlib("math", "floor")(x)); }

py::object floor_div(py::handle a, py::handle b) {
    PyObject* r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Closest multiple of m, ties upward; a positive value never becomes 0. Python ints throughout,
// so large values are exact.
py::object closest_multiple(py::handle value, const py::int_& m) {
    py::object v = py::hasattr(value, "__index__") ? tk::stdlib("operator", "index")(value)
                                                    : tk::builtin("int")(tk::round(value));
    py::int_ two(2);
    py::object result = floor_div(two * v + m, two * m) * m;
    if (v > py::int_(0) && result.equal(py::int_(0))) return m;
    return result;
}

py::object multiple_of(py::object value, py::object m_obj) {
    py::int_ m = tk::stdlib("operator", "index")(m_obj);
    if (m <= py::int_(1)) return value;
    if (is_list_or_tuple(value)) {
        py::list items;
        for (py::handle item : value) items.append(closest_multiple(item, m));
        if (PyTuple_Check(value.ptr())) return py::tuple(items);
        return items;
    }
    return closest_multiple(value, m);
}

// Parameter count: weights and bias of a weighted layer, the sum over a group's members, 0 for a
// parameter-free layer. A cheap `num_parameters` of the adaptor's layers is preferred, as reading
// `weights` copies the tensor.
py::object get_layer_size(py::object layer) {
    tk::RecursionGuard guard(" while counting the parameters of a layer group");
    if (py::hasattr(layer, "num_parameters")) return layer.attr("num_parameters");
    if (py::hasattr(layer, "weights")) {
        py::object size = layer.attr("weights").attr("size");
        py::object bias = layer.attr("bias");
        if (!bias.is_none()) size = size + bias.attr("size");
        return tk::builtin("int")(size);
    }
    if (py::hasattr(layer, "meta") && py::hasattr(layer, "__iter__")) {
        py::object total = py::int_(0);
        for (py::handle member : layer) total = total + get_layer_size(py::reinterpret_borrow<py::object>(member));
        return total;
    }
    return py::int_(0);
}

py::object int_to_tuple(py::object value, py::object n) {
    if (PyTuple_Check(value.ptr())) return value;
    if (PyList_Check(value.ptr())) return py::tuple(value);
    // The interpreter's OverflowError for a count no tuple could have.
    long long count = PyLong_AsLongLong(tk::stdlib("operator", "index")(n).ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::tuple out(count > 0 ? count : 0);
    for (long long i = 0; i < count; ++i) out[i] = value;
    return out;
}

py::tuple nested_dict_get(py::object d, py::object keys) {
    py::object current = d;
    for (py::handle key : keys) {
        if (!PyDict_Check(current.ptr()) || !tk::contains(current, key)) return py::make_tuple(py::none(), false);
        current = current[key];
    }
    return py::make_tuple(current, true);
}

// Containers are copied on insertion (leaves are kept by reference) so that later writes into a
// merged section never leak back into the dictionary they came from.
py::object copy_containers(py::handle value) {
    tk::RecursionGuard guard(" while copying a nested container");
    PyObject* v = value.ptr();
    if (PyDict_CheckExact(v)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = copy_containers(item.second);
        return out;
    }
    if (PyList_CheckExact(v)) {
        py::list out;
        for (py::handle item : value) out.append(copy_containers(item));
        return out;
    }
    if (PyDict_Check(v) || PyList_Check(v)) {
        // A subclass (OrderedDict, defaultdict, ...) keeps its type and its own state; only the
        // entries are copied in turn.
        py::object out = tk::stdlib("copy", "copy")(value);
        if (PyDict_Check(out.ptr())) {
            for (py::handle key : tk::copy_list(py::reinterpret_steal<py::object>(PyDict_Keys(out.ptr())))) {
                PyObject* item = PyDict_GetItemWithError(out.ptr(), key.ptr());
                if (!item) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    continue;
                }
                py::object entry = copy_containers(py::reinterpret_borrow<py::object>(item));
                if (PyDict_SetItem(out.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
            }
        } else if (PyList_Check(out.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out.ptr()); ++i) {
                py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(out.ptr(), i));
                py::object entry = copy_containers(item);
                if (PyList_SetItem(out.ptr(), i, entry.release().ptr()) < 0) throw py::error_already_set();
            }
        }
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object update_dict(py::object base, py::object override) {
    tk::RecursionGuard guard(" while merging nested dictionaries");
    for (py::handle key : py::list(override.attr("keys")())) {
        py::object value = override[key];
        if (tk::contains(base, key) && PyDict_Check(value.ptr()) && PyDict_Check(py::object(base[key]).ptr())) {
            update_dict(base[key], value);
        } else {
            base[key] = copy_containers(value);
        }
    }
    return base;
}

// Levels a configuration may nest (a real one nests a handful). The YAML composer recurses once per
// level, so a file nested thousands deep would otherwise end in the interpreter's RecursionError; the
// configuration check holds a mapping given in code to the same bound.
constexpr long NESTING_LIMIT = 100;

// ---------------------------------------------------------------- numbers of other types
// A setting may be given as any real number Python or numpy makes (a numpy scalar read off an array, a
// Fraction, a Decimal). The run takes each as the plain number it is: an integer (a whole Fraction, a
// Decimal without decimals) as an int, any other real as a float, a numpy boolean as a bool. So the
// checks, the lines, the configuration's text and the training seed (which digests settings by their
// text) see one value however it was typed.
struct PlainNumbers {
    long limit;
    std::unordered_map<PyObject*, py::object> done;
    std::unordered_map<PyObject*, bool> open;

    // The plain number a scalar stands for, or None when it is no number of another type.
    static py::object plain(py::handle v) {
        PyObject* p = v.ptr();
        if (PyBool_Check(p) || PyLong_Check(p) || PyUnicode_Check(p) || v.is_none()) return py::none();
        if (PyFloat_CheckExact(p)) return py::none();
        py::object numpy = tk::stdlib("sys", "modules").attr("get")("numpy");
        if (!numpy.is_none() && py::isinstance(v, numpy.attr("bool_"))) return py::bool_(tk::truth(v));
        if (py::isinstance(v, tk::stdlib("numbers", "Integral"))) return tk::stdlib("operator", "index")(v);
        bool decimal = py::isinstance(v, tk::stdlib("decimal", "Decimal"));
        // A whole Fraction, or a Decimal written without decimals (Decimal(3), Decimal('3E+2')), is the
        // integer it stands for, where an integer goes too; Decimal('3.0') is a float, as 3.0 is.
        if (py::isinstance(v, tk::stdlib("numbers", "Rational")) && tk::equal(v.attr("denominator"), py::int_(1)))
            return tk::builtin("int")(v);
        if (decimal && tk::truth(v.attr("is_finite")()) &&
            tk::greater_equal(v.attr("as_tuple")().attr("exponent"), py::int_(0)))
            return tk::builtin("int")(v);
        if (!decimal && !py::isinstance(v, tk::stdlib("numbers", "Real"))) return py::none();
        // A value beyond a float's range is left as given, for the check to name it as written.
        try {
            py::object f = tk::builtin("float")(v);
            bool finite = std::isfinite(py::cast<double>(f));
            bool given_finite = decimal ? tk::truth(v.attr("is_finite")()) : tk::truth(tk::stdlib("math", "isfinite")(v));
            return finite || !given_finite ? f : py::object(py::none());
        } catch (py::error_already_set& e) {
            // Too large, or a signalling NaN: named by the check as given.
            if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError)) throw;
            return py::none();
        }
    }

    // `v` with its numbers plain: the same object where nothing changes, else a copy of each container
    // on the way to a change. A container holding itself or nested past the bound is left to the
    // shape check, which refuses it.
    py::object walk(py::handle v, long depth) {
        PyObject* p = v.ptr();
        bool dict = PyDict_Check(p), sequence = PyList_CheckExact(p) || PyTuple_CheckExact(p);
        if (!dict && !sequence) {
            py::object number = plain(v);
            return number.is_none() ? py::reinterpret_borrow<py::object>(v) : number;
        }
        if (open.count(p) || depth > limit) return py::reinterpret_borrow<py::object>(v);
        auto found = done.find(p);
        if (found != done.end()) return found->second;
        open[p] = true;
        py::object out = py::reinterpret_borrow<py::object>(v);
        if (dict) {
            py::object copy;
            for (auto item : py::reinterpret_borrow<py::dict>(v)) {
                py::object value = walk(item.second, depth + 1);
                if (value.is(item.second)) continue;
                if (!copy) copy = out.attr("copy")();
                copy[item.first] = value;
            }
            if (copy) out = copy;
        } else {
            py::list items;
            bool changed = false;
            for (py::handle item : v) {
                py::object value = walk(item, depth + 1);
                changed = changed || !value.is(item);
                items.append(value);
            }
            if (changed) out = PyTuple_CheckExact(p) ? py::object(py::tuple(items)) : py::object(items);
        }
        open.erase(p);
        done[p] = out;
        return out;
    }
};

py::object plain_numbers(py::object config) {
    PlainNumbers walker{NESTING_LIMIT + 1, {}, {}};
    return walker.walk(config, 0);
}

// ---------------------------------------------------------------- bounded YAML
// Entries that aliases may add to a YAML document beyond those written out. A real file repeats a
// section a few times; aliases of aliases ("a: &a [x, x, x]", "b: &b [*a, *a, *a]", ...) make a few
// lines stand for billions of entries, which the engine's copies and merges of a configuration would
// build one by one.
constexpr long long ALIAS_EXPANSION_LIMIT = 100000;

// The composed node graph holds each aliased node once; its expanded size is counted here, each
// distinct node measured once, before any Python object is built from it.
struct ExpansionCount {
    std::unordered_map<PyObject*, long long> size;  // -1 while the node is being measured
    long long distinct = 0;
    bool cycle = false;

    static long long add(long long a, long long b) {
        long long cap = 4 * ALIAS_EXPANSION_LIMIT;  // far past the bound: no overflow, same verdict
        return a + b > cap ? cap : a + b;
    }

    long long measure(py::handle node) {
        auto found = size.find(node.ptr());
        if (found != size.end()) {
            if (found->second < 0) cycle = true;
            return found->second < 0 ? 0 : found->second;
        }
        tk::RecursionGuard guard(" while measuring a YAML document");
        size[node.ptr()] = -1;
        ++distinct;
        long long total = 1;
        py::object id = node.attr("id");
        if (tk::equal(id, "sequence")) {
            for (py::handle child : node.attr("value")) total = add(total, measure(child));
        } else if (tk::equal(id, "mapping")) {
            for (py::handle pair : node.attr("value")) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
                total = add(total, add(measure(kv[0]), measure(kv[1])));
            }
        }
        size[node.ptr()] = total;
        return total;
    }
};

void check_tagged_scalar(py::handle node, const std::string& named, py::handle what);

// A key written twice in one mapping: a YAML reader keeps the later value without a word, so the file
// would say one thing and the run do another. Each mapping node is looked at once (an alias adds none),
// its keys compared as the reader builds them; the path of the first place a mapping is reached names it.
// A scalar whose explicit tag YAML 1.2 cannot read ("!!int 1_000") is refused on the way, named by
// that path, before anything is built from it.
struct DuplicateKeys {
    py::object loader;
    std::unordered_set<PyObject*> seen;

    void walk(py::handle node, const std::string& path) {
        if (!seen.insert(node.ptr()).second) return;
        tk::RecursionGuard guard(" while reading a YAML document");
        py::object id = node.attr("id");
        if (tk::equal(id, "scalar")) {
            check_tagged_scalar(node, path.empty() ? "the document" : "'" + path + "'", what);
            return;
        }
        if (tk::equal(id, "sequence")) {
            long index = 0;
            for (py::handle child : node.attr("value")) walk(child, path + "[" + std::to_string(index++) + "]");
            return;
        }
        if (!tk::equal(id, "mapping")) return;
        py::dict first;  // key -> its key node
        for (py::handle pair : node.attr("value")) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            py::object key_node = kv[0];
            std::string here = path;
            // A merge key ("<<") brings another mapping's entries, which its own keys override by design;
            // a key that is a list or a mapping is left to the reader, which refuses it.
            if (tk::equal(key_node.attr("id"), "scalar") &&
                !tk::equal(key_node.attr("tag"), "tag:yaml.org,2002:merge")) {
                check_tagged_scalar(key_node, path.empty() ? "a top-level key" : "a key of '" + path + "'", what);
                py::object key = loader.attr("construct_object")(key_node);
                std::string name = PyUnicode_Check(key.ptr()) ? tk::str(key) : tk::repr(key);
                here = path.empty() ? name : path + "." + name;
                if (tk::contains(first, key)) refuse(here, py::object(first[key]), key_node);
                first[key] = key_node;
            }
            walk(kv[1], here);
        }
    }

    [[noreturn]] void refuse(const std::string& path, py::object earlier, py::object later) const;
    py::object what;
};

void DuplicateKeys::refuse(const std::string& path, py::object earlier, py::object later) const {
    auto line = [](py::object node) { return py::object(node.attr("start_mark").attr("line")) + py::int_(1); };
    tk::raise(tk::Module("tarvelo.core.tools").attr("ConfigValueError"),
              tk::format("{} is refused: the key '{}' is written twice, on lines {} and {}, and a YAML reader keeps "
                         "the later value without a word; keep one",
                         what, path, line(earlier), line(later)));
}

// yaml.safe_load, refusing a document whose aliases expand it far beyond what is written, or make a
// part contain itself, or that writes a key twice in one mapping; `what` names the file in the message.
py::object checked_document(py::object loader, py::object what, py::object empty) {
    py::object node = loader.attr("get_single_node")();
    if (node.is_none()) return empty;
    ExpansionCount count;
    long long expanded = count.measure(node);
    if (count.cycle)
        tk::raise(tk::Module("tarvelo.core.tools").attr("ConfigValueError"),
                  tk::format("{} is refused: an alias in it refers to the part that holds it, which would make "
                             "that part contain itself", what));
    if (expanded - count.distinct > ALIAS_EXPANSION_LIMIT)
        tk::raise(tk::Module("tarvelo.core.tools").attr("ConfigValueError"),
                  tk::format("{} is refused: its aliases repeat parts of it so often that it would expand to more "
                             "than {} entries beyond those written out; write the repeated parts out or repeat "
                             "them less", what, ALIAS_EXPANSION_LIMIT));
    DuplicateKeys duplicates{loader, {}, what};
    duplicates.walk(node, "");
    return loader.attr("construct_document")(node);
}


// Counts the levels of the node being composed: the composer finds compose_node on the loader, so
// an instance attribute stands in for the class's method on this loader only.
void bound_nesting(py::object loader, py::object what) {
    py::object composer = py::type::of(loader).attr("compose_node");
    auto depth = std::make_shared<long>(0);
    py::object weak = tk::call("weakref", "ref", loader);
    loader.attr("compose_node") =
        tk::function("compose_node(parent, index)", [composer, depth, weak, what](py::object parent, py::object index) {
            py::object self = weak();
            // Levels are mappings and lists, as in a configuration given in code; a scalar adds none.
            py::object event = self.attr("peek_event")();
            if (!py::isinstance(event, tk::lookup("yaml.events", "CollectionStartEvent")))
                return composer(self, parent, index);
            if (*depth >= NESTING_LIMIT) {
                py::object mark = event.attr("start_mark");
                tk::raise(tk::Module("tarvelo.core.tools").attr("ConfigValueError"),
                          tk::format("{} is refused: it nests more than {} levels deep (line {}, column {}); a "
                                     "configuration nests a handful",
                                     what, NESTING_LIMIT, py::object(mark.attr("line")) + py::int_(1),
                                     py::object(mark.attr("column")) + py::int_(1)));
            }
            ++*depth;
            struct Leave {
                long& d;
                ~Leave() { --d; }
            } leave{*depth};
            return composer(self, parent, index);
        });
}

// ---------------------------------------------------------------- YAML 1.2 scalars
// PyYAML resolves plain scalars as YAML 1.1 does: "1e-3" is a text, "010" is 8, "1:30" is 90, "yes"
// is true, "2026-12-15" a date and "=" a tag it cannot build. People write numbers as YAML 1.2's core
// schema reads them, so the engine's reader and writer resolve booleans, integers and floats by that
// schema, and the reader takes dates and "=" as the texts they are (nulls and merge keys as PyYAML
// does). The writer still quotes those texts, so that a YAML 1.1 reader of its files reads them alike.
const char* const YAML_BOOL = "^(?:true|True|TRUE|false|False|FALSE)$";
const char* const YAML_INT = "^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$";
const char* const YAML_FLOAT =
    "^(?:[-+]?(?:\\.[0-9]+|[0-9]+(?:\\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))$";
const char* const YAML_NULL = "^(?:null|Null|NULL|~|)$";
const char* const YAML_11_TAGS[] = {"tag:yaml.org,2002:bool", "tag:yaml.org,2002:int", "tag:yaml.org,2002:float"};
const char* const YAML_11_ONLY_TAGS[] = {"tag:yaml.org,2002:timestamp", "tag:yaml.org,2002:value"};

py::object matches(const char* pattern, py::handle text) {
    return tk::stdlib("re", "match")(py::str(pattern), text);
}

// An explicit tag makes PyYAML read its scalar as YAML 1.1 would ("!!int '1_000'" is 1000, "!!bool no"
// false), where YAML 1.2 reads no such value: refused, naming where it is written and the forms taken.
// A plain scalar resolved to one of these tags always matches its form, so only explicit tags end here.
void check_tagged_scalar(py::handle node, const std::string& named, py::handle what) {
    struct Form {
        const char* tag;
        const char* pattern;
        const char* kind;
        const char* written;
    };
    static const Form FORMS[] = {
        {"tag:yaml.org,2002:int", YAML_INT, "an integer", "10, 0x1F or 0o17"},
        {"tag:yaml.org,2002:float", YAML_FLOAT, "a float", "0.001, 1e-3, 10, .inf or .nan"},
        {"tag:yaml.org,2002:bool", YAML_BOOL, "a boolean", "true or false"},
        {"tag:yaml.org,2002:null", YAML_NULL, "a null", "null, ~ or nothing"},
    };
    py::object tag = node.attr("tag");
    if (!PyUnicode_Check(tag.ptr())) return;
    std::string written = tk::str(tag);
    for (const Form& form : FORMS) {
        if (written != form.tag || tk::truth(matches(form.pattern, node.attr("value")))) continue;
        std::string short_tag = "!!" + std::string(form.tag).substr(std::string("tag:yaml.org,2002:").size());
        tk::raise(tk::Module("tarvelo.core.tools").attr("ConfigValueError"),
                  tk::format("{} is refused: {} is written {} {} (line {}), which YAML 1.2 does not read as {}; "
                             "write {} as {}",
                             what, named, short_tag, tk::repr(node.attr("value")),
                             py::object(node.attr("start_mark").attr("line")) + py::int_(1), form.kind, form.kind,
                             form.written));
    }
}

// A number too long for Python to read from text (or of a form YAML 1.2 does not read) is named where
// it is written, as any other mistake of the file.
[[noreturn]] void unreadable_number(py::handle node, const std::string& problem) {
    py::object type = tk::lookup("yaml.constructor", "ConstructorError");
    py::object error = type(py::none(), py::none(), problem, node.attr("start_mark"));
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

py::object construct_int(py::object loader, py::object node) {
    py::object text = loader.attr("construct_scalar")(node);
    // An explicit !!int of another form is refused before anything is built (check_tagged_scalar).
    if (!tk::truth(matches(YAML_INT, text))) unreadable_number(node, "YAML 1.2 reads no integer written so");
    std::string digits = tk::str(text);
    try {
        if (digits.rfind("0o", 0) == 0) return tk::builtin("int")(py::str(digits.substr(2)), 8);
        if (digits.rfind("0x", 0) == 0) return tk::builtin("int")(py::str(digits.substr(2)), 16);
        return tk::builtin("int")(text, 10);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        unreadable_number(node, tk::format("the integer written here has {} digits, more than Python reads",
                                           digits.size()));
    }
}

py::object construct_float(py::object loader, py::object node) {
    py::object text = loader.attr("construct_scalar")(node);
    if (!tk::truth(matches(YAML_FLOAT, text))) unreadable_number(node, "YAML 1.2 reads no float written so");
    std::string written = tk::str(text);
    std::string lowered = tk::str(text.attr("lower")());
    if (lowered.find(".inf") != std::string::npos) return py::float_(lowered[0] == '-' ? -INFINITY : INFINITY);
    if (lowered == ".nan") return py::float_(NAN);
    return tk::builtin("float")(text);
}

// ---------------------------------------------------------------- tabs
// YAML 1.2 separates the tokens of a line with spaces or tabs; PyYAML takes spaces only, so
// "delta:<TAB>2.0" failed with "found character '\t' that cannot start any token". The reader takes a
// tab wherever it separates; one that indents a line in block context (YAML indents with spaces only)
// is refused saying so.
bool line_end(const std::string& ch) {
    return ch == std::string(1, '\0') || ch == "\r" || ch == "\n" || ch == "\xc2\x85" || ch == "\xe2\x80\xa8" ||
           ch == "\xe2\x80\xa9";
}

std::string peek(py::handle scanner, long n = 0) { return tk::str(scanner.attr("peek")(n)); }

// Spaces and tabs from `n` on: how many, and whether a tab is among them.
std::pair<long, bool> blanks(py::handle scanner, long n = 0) {
    bool tab = false;
    for (std::string ch = peek(scanner, n); ch == " " || ch == "\t"; ch = peek(scanner, ++n)) tab = tab || ch == "\t";
    return {n, tab};
}

py::object scan_to_next_token(py::object self) {
    if (tk::equal(self.attr("index"), py::int_(0)) && peek(self) == "\xef\xbb\xbf") self.attr("forward")();
    // Whether what comes is the indentation of its line: nothing but blanks before it on the line (the
    // reader keeps the line before the position unless it just read more of the stream; without it,
    // a token came before on this line).
    long column = py::cast<long>(self.attr("column")), pointer = py::cast<long>(self.attr("pointer"));
    bool indenting = column == 0;
    if (!indenting && pointer >= column) {
        py::object before = self.attr("buffer")[py::slice(pointer - column, pointer, 1)];
        indenting = !tk::truth(before.attr("strip")(" \t"));
    }
    while (true) {
        for (std::string ch = peek(self); ch == " " || ch == "\t"; ch = peek(self)) {
            if (ch == "\t" && indenting && !tk::truth(self.attr("flow_level"))) {
                std::string next = peek(self, blanks(self).first);
                if (!line_end(next) && next != "#") {
                    py::object type = tk::lookup("yaml.scanner", "ScannerError");
                    py::object error = type(py::none(), py::none(),
                                            "a tab stands where a space belongs: YAML indents lines with spaces only",
                                            self.attr("get_mark")());
                    PyErr_SetObject(type.ptr(), error.ptr());
                    throw py::error_already_set();
                }
            }
            self.attr("forward")();
        }
        if (peek(self) == "#")
            while (!line_end(peek(self))) self.attr("forward")();
        if (!tk::truth(self.attr("scan_line_break")())) break;
        indenting = true;
        if (!tk::truth(self.attr("flow_level"))) self.attr("allow_simple_key") = true;
    }
    return py::none();
}

// Blanks holding a tab inside a plain scalar ("my<TAB>model") are part of it, as YAML 1.2 reads it;
// before a line break they fold as spaces do.
py::object scan_plain_spaces(py::object self, py::object indent, py::object start_mark) {
    auto [n, tab] = blanks(self);
    std::string next = peek(self, n);
    if (tab && next != "#" && next != std::string(1, '\0')) {
        if (!line_end(next)) {
            py::object chunk = self.attr("prefix")(n);
            self.attr("forward")(n);
            py::list chunks;
            chunks.append(chunk);
            return chunks;
        }
        self.attr("forward")(n);
    }
    return tk::lookup("yaml.scanner", "Scanner").attr("scan_plain_spaces")(self, indent, start_mark);
}

py::object yaml12_resolvers(py::object base, bool reader) {
    py::dict resolvers;
    for (auto item : py::dict(base.attr("yaml_implicit_resolvers"))) {
        py::list kept;
        for (py::handle pair : item.second) {
            py::object tag = py::reinterpret_borrow<py::tuple>(pair)[0];
            bool replaced = false;
            for (const char* old : YAML_11_TAGS) replaced = replaced || tk::equal(tag, py::str(old));
            if (reader)
                for (const char* old : YAML_11_ONLY_TAGS) replaced = replaced || tk::equal(tag, py::str(old));
            if (!replaced) kept.append(pair);
        }
        if (py::len(kept)) resolvers[item.first] = kept;
    }
    auto add = [&](const char* tag, const char* pattern, const char* first) {
        py::object regex = tk::call("re", "compile", py::str(pattern));
        for (const char* c = first; *c; ++c) {
            py::str key(std::string(1, *c));
            if (!tk::contains(resolvers, key)) resolvers[key] = py::list();
            py::list(resolvers[key]).append(py::make_tuple(tag, regex));
        }
    };
    add("tag:yaml.org,2002:bool", YAML_BOOL, "tTfF");
    add("tag:yaml.org,2002:int", YAML_INT, "-+0123456789");  // before float: "10" is an integer
    add("tag:yaml.org,2002:float", YAML_FLOAT, "-+.0123456789");
    return resolvers;
}

// The reader's and the writer's classes, made once (yaml is imported at first use, not at load).
py::object yaml_class(const char* name) {
    py::module_ m = py::module_::import("tarvelo.core.tools");
    std::string attr = std::string("_") + name;
    if (py::hasattr(m, attr.c_str())) return m.attr(attr.c_str());
    bool loader = std::string(name) == "YAML12Loader";
    py::object base = tk::lookup("yaml", loader ? "SafeLoader" : "SafeDumper");
    py::dict body;
    body["__module__"] = "tarvelo.core.tools";
    body["__doc__"] = loader ? "PyYAML's safe loader resolving booleans and numbers as YAML 1.2's core schema."
                             : "PyYAML's safe dumper quoting texts that YAML 1.2's core schema reads as other values.";
    body["yaml_implicit_resolvers"] = yaml12_resolvers(base, loader);
    if (loader) {
        py::dict constructors = tk::builtin("dict")(base.attr("yaml_constructors"));
        constructors["tag:yaml.org,2002:int"] = tk::function("construct_int(loader, node)", &construct_int);
        constructors["tag:yaml.org,2002:float"] = tk::function("construct_float(loader, node)", &construct_float);
        body["yaml_constructors"] = constructors;
        body["scan_to_next_token"] = tk::function("scan_to_next_token(self)", &scan_to_next_token);
        body["scan_plain_spaces"] =
            tk::function("scan_plain_spaces(self, indent, start_mark)", &scan_plain_spaces);
    }
    py::object cls = tk::builtin("type")(py::str(name), py::make_tuple(base), body);
    m.attr(attr.c_str()) = cls;
    return cls;
}

py::object load_yaml(py::object stream, py::object what, py::object empty) {
    py::object loader = yaml_class("YAML12Loader")(stream);
    bound_nesting(loader, what);
    py::object document;
    try {
        document = checked_document(loader, what, empty);
    } catch (py::error_already_set&) {
        loader.attr("dispose")();
        throw;
    }
    loader.attr("dispose")();
    return document;
}

// What a YAML document holds where a mapping was expected, in words a refusal names it by: the value
// as the file writes it (`null` is no empty file), a list by its length.
std::string document_words(py::object value) {
    if (value.is_none()) return "only null";
    if (PyBool_Check(value.ptr())) return tk::truth(value) ? "only true" : "only false";
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return "only the number " + tk::repr(value);
    if (py::isinstance<py::str>(value)) return "only the text " + tk::repr(py::str(tk::cut(value, 80)));
    if (PyList_Check(value.ptr())) return "a list of " + tk::counted(py::int_(py::len(value)), "entry", "entries");
    return tk::with_article(tk::str(py::type::of(value).attr("__name__")));
}

// Bytes of weights from which a collection after an export or a search step pays: what those leave in
// reference cycles is about twice the weights (measured on an onnx export: 8 MB left by 4 MB of
// weights, 31 MB by 16 MB, 115 MB by 64 MB), while a collection walks every object of the process
// whatever the model's size (0.05-0.15 s after torch and the exporters are imported, 0.3 s in a
// process that ran many jobs). Below it the cycles wait for the interpreter's own collection.
constexpr long long RELEASE_BYTES = 8LL << 20;

// What lifts the refusal of the write of `error` where the process's file-size limit (`ulimit -f`) is what
// refused it (EFBIG in the system's own words while the limit is finite), else None: freeing space or another
// directory does not lift it, so every line a refused write causes names it in these words. An EFBIG a
// library raises for a bound of its own (brenholt's largest sealed file) says so in words of its own, and
// is no refusal of the limit.
py::object file_size_limit_advice(py::object error) {
    py::object number = py::getattr(error, "errno", py::none());
    if (!PyLong_Check(number.ptr()) || py::cast<long long>(number) != EFBIG) return py::none();
    py::object words = py::getattr(error, "strerror", py::none());
    if (!py::isinstance<py::str>(words) || tk::str(words) != std::strerror(EFBIG)) return py::none();
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return py::none();
    return py::str(tk::format("this process may write no file larger than {:,} bytes, its file-size limit: raise "
                              "it (`ulimit -f`)",
                              py::int_(static_cast<unsigned long long>(limit.rlim_cur))));
}

// `lead` and those words where the file-size limit refused the write of `error`, else "": the clause a
// line about a failed write appends.
py::str file_size_limit_clause(py::object error, py::str lead) {
    py::object advice = file_size_limit_advice(error);
    return advice.is_none() ? py::str("") : py::str(lead + advice);
}

py::object release_memory(py::object weight_bytes) {
    py::object limit = tk::Module("tarvelo.core.tools").attr("RELEASE_BYTES");
    if (weight_bytes.is_none() || tk::greater_equal(weight_bytes, limit)) tk::stdlib("gc", "collect")();
#if defined(__GLIBC__)
    // glibc keeps what was freed in its heaps (the trainings' and timings' many mid-sized buffers):
    // measured, 15-80 MB a step on a 19 MB model that only this call gave back. It costs under a
    // millisecond, so it is made whatever the size.
    malloc_trim(0);
#endif
    return py::none();
}

// A forward that fails on its first call on inputs of a form is most often handed data of another form;
// one that fails after earlier calls on that form ran keeps a state between calls that changes what it does.
std::string failed_forward_line(const std::string& where, const std::string& error, long calls) {
    if (calls <= 1)
        return "The model fails on " + where + ": " + error +
               ". Check that the split's samples have the form, shapes and keys the model's forward takes";
    std::string before = calls == 2 ? "the call before it" : tk::format("the {} calls before it", calls - 1);
    return tk::format("The model fails on {}, at call {} of its forward on inputs of this form in the run's checks ({} "
                      "ran): {}. A forward that fails after calls on the same form ran keeps something between calls "
                      "(a counter, a cache, a state it changes): make every call run alike",
                      where, calls, before, error);
}

}  // namespace

PYBIND11_MODULE(tools, m) {
    m.doc() = "Shared helpers of the engine.";
    tk::def_function(m, "cast_tuple(x)", &cast_tuple, "() for None, a tuple of a list or tuple, else (x,).");
    tk::def_function(m, "ceil(x)", &int_ceil, "math.ceil as an int.");
    tk::def_function(m, "floor(x)", &int_floor, "math.floor as an int.");
    tk::def_function(m, "multiple_of(value, m)", &multiple_of,
                     "The closest multiple of m (ties upward, a positive value never 0), item by item for a "
                     "list or tuple.");
    tk::def_function(m, "get_layer_size(layer)", &get_layer_size, "The parameter count of a layer or layer group.");
    tk::def_function(m, "int_to_tuple(value, n=2)", &int_to_tuple, "A tuple of n times value, unless it already is one.");
    tk::def_function(m, "nested_dict_get(d, keys)", &nested_dict_get,
                     "(value, True) at the path of keys through nested dicts, else (None, False).");
    tk::def_function(m, "update_dict(base, override)", &update_dict,
                     "Merges override into base, nested dicts key by key; returns base.");
    tk::def_function(m, "plain_numbers(config)", &plain_numbers,
                     "`config` with every number of another type (a numpy scalar, a Fraction, a Decimal) as the "
                     "plain int, float or bool it is; containers on the way to a change are copied, the rest is "
                     "`config` itself.");
    tk::def_function(m, "load_yaml(stream, what, empty=None)", &load_yaml,
                     "yaml.safe_load of `stream`, read as YAML 1.2 reads it (1e-3 a float, 010 ten, 1:30, yes, "
                     "2026-12-15 and = texts, a tab separating as a space does), refusing (ConfigValueError, the "
                     "message begins with `what`) a document whose aliases would expand it far beyond what is "
                     "written or make a part contain itself, that nests more than NESTING_LIMIT levels, or that "
                     "tags a scalar YAML 1.2 reads no such value of (!!int '1_000'); nothing is built before that "
                     "is known. A stream without a document (empty, or comments alone) gives `empty`, which a "
                     "caller tells from a document of null by passing an object of its own.");
    tk::def_function(m, "document_words(value)", &document_words,
                     "What a YAML document that is no mapping holds, in words: 'only null', 'only true', 'only the "
                     "number 3', \"only the text 'delta'\", 'a list of 2 entries'.");
    tk::def_function(m, "yaml_dumper()", [] { return yaml_class("YAML12Dumper"); },
                     "The YAML writer's class (a yaml.SafeDumper) matching `load_yaml`'s reading: a text that YAML "
                     "1.2 reads as a boolean or a number is quoted.");
    tk::def_function(m, "cut_text(text, most=80)",
                     [](py::object text, size_t most) { return tk::cut(text, most); },
                     "str(text) whole up to `most` characters, else its first ones and its length (a name a line "
                     "repeats: 'resnet-xxx... (10000007 characters)').");
    tk::def_function(m, "with_article(name)", [](std::string name) { return tk::with_article(name); },
                     "`name` after the indefinite article its first sound takes: 'a Tensor', 'an OrderedDict'.");
    tk::def_function(m, "counted(count, noun, plural=None)",
                     [](py::object count, std::string noun, py::object plural) {
                         return tk::counted(count, noun, plural.is_none() ? "" : tk::str(plural));
                     },
                     "`count` followed by `noun`, plural unless the count is 1 ('1 point', '3 points'); `plural` "
                     "when it is not `noun` + 's'.");
    tk::def_function(m, "failed_forward_line(where, error, calls)", &failed_forward_line,
                     "The line for a model's forward failing with `error` (its kind and first line) on `where` "
                     "(\"the first batch of the 'train' split\"), at call `calls` of it on inputs of that form in the "
                     "run's checks: the data's form to check on the first call, the forward's state between calls "
                     "after earlier ones ran.");
    tk::def_function(m, "file_size_limit_advice(error)", &file_size_limit_advice,
                     "Where the process's file-size limit refused the write of the OSError `error` (EFBIG in the "
                     "system's words under a finite RLIMIT_FSIZE), the words that name it and its remedy: 'this "
                     "process may write no file larger than 16,384 bytes, its file-size limit: raise it (`ulimit "
                     "-f`)'; else None.");
    tk::def_function(m, "file_size_limit_clause(error, lead)", &file_size_limit_clause,
                     "`lead` followed by `file_size_limit_advice(error)` where the file-size limit refused the write "
                     "of `error`, else '': what a line about a failed write appends.");
    tk::def_function(m, "release_memory(weight_bytes=None)", &release_memory,
                     "Frees what was left in reference cycles (a full collection) when `weight_bytes`, the size "
                     "of the weights of the model whose work left it, is None or at least RELEASE_BYTES, and "
                     "hands glibc's freed heap memory back to the system in every case.");
    m.attr("NESTING_LIMIT") = py::int_(NESTING_LIMIT);
    m.attr("RELEASE_BYTES") = py::int_(RELEASE_BYTES);
    m.attr("nullcontext") = tk::stdlib("contextlib", "nullcontext");
}
