// The on-disk cache: single objects stored under a signature below the engine home, so that an
// interrupted run resumes. Files go through the encryption library, which seals and authenticates
// them and writes atomically; a file that fails authentication is a miss, never unpickled.
//
// A cache must not break the run it serves: each entry is bound to its own file name (so a genuine
// entry moved under another name is a miss), and a write that fails (full disk, read-only home,
// unusable key) is a warning naming the path, after which the run goes on without that entry. A run
// says it once: a full home or an unusable key, which fail every file alike, naming the home or the
// key, any other refusal naming its first file; the log file names each.
#include <algorithm>
#include <string>
#include <vector>

#include "toolkit/toolkit.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.brenholt_encryption", {"BrenholtKeyError", "check_key", "decrypt", "encrypt"}},
    {"tarvelo.core.tools", {"file_size_limit_clause"}},
    {"tarvelo.framework.distributed", {"differences_across_processes", "on_horovod_thread_code", "run_processes"}},
    {"tarvelo.logdesk", {"JOB_ID", "TARVELO_HOME", "unnameable"}},
};

namespace {

const char* MODULE = "tarvelo.tcache";
// The entry of `data_digests` naming the processes a data-parallel run shares its training data out to.
const char* PROCESSES_KEY = "<processes>";

py::object module_attr(const char* name) { return tk::lookup(MODULE, name); }

std::string md5_16(py::handle data) {
    py::object digest = tk::call("hashlib", "md5", data).attr("hexdigest")();
    return py::cast<std::string>(digest).substr(0, 16);
}

py::object get_signature(py::object self, py::object obj) {
    py::object method;
    try {
        method = obj.attr("get_tcache_signature");
    } catch (py::error_already_set&) {
        // Any failure of the lookup counts as a missing method.
        tk::raise(tk::NotImplementedError(),
                  tk::format("{} and {} do not have a method to compute the signature", py::type::of(self),
                             py::type::of(obj)));
    }
    return method();
}

// The entry file of a signature text in the engine home (a non-text signature fails here with TypeError).
py::object entry_path(py::object text) {
    py::object name = py::str(md5_16(text.attr("encode")("utf-8")) + ".pkl");
    return tk::call("os.path", "join", module_attr("CHECKPOINTS_HOME"), name);
}

py::object get_file_path(py::object self, py::object obj) {
    py::object prefix_value = self.attr("signature_prefix");
    py::str prefix = tk::truth(prefix_value) ? py::str(py::str(prefix_value) + py::str("__")) : py::str("");
    return entry_path(prefix + self.attr("_get_signature")(obj));
}

// The text an entry is bound to: its file name, itself derived from the signature.
py::object binding_of(py::object path) { return tk::call("os.path", "basename", path); }

// Whether a write failed because the engine home is full (no space left, or the user's quota spent).
bool home_is_full(py::handle error) {
    py::object number = py::getattr(error, "errno", py::none());
    if (number.is_none()) return false;
    std::string name = tk::str(tk::lookup("errno", "errorcode").attr("get")(number, ""));
    return name == "ENOSPC" || name == "EDQUOT";
}

// Whether the module's marker `attr` (the job id of the run that said a thing) is not yet this run's;
// it becomes this run's.
bool first_in_run(const char* attr) {
    py::module_ m = py::module_::import(MODULE);
    py::object run = tk::lookup("tarvelo.logdesk", "JOB_ID");
    if (tk::equal(m.attr(attr), run)) return false;
    m.attr(attr) = run;
    return true;
}

// A full home fails every cache file of the run the same way: said once per run, naming the home.
void say_home_full_once(py::handle error) {
    if (!first_in_run("_full_home_said_in")) return;
    tk::Module(MODULE).warning(tk::format("The engine home {} is full ({}): the run goes on without the cache files "
                                          "it cannot write there (each is named in the log file)",
                                          tk::lookup("tarvelo.logdesk", "TARVELO_HOME"), error));
}

// A cache folder that refuses one file (made read-only or removed during the run, a file-size limit)
// mostly refuses the next ones too: the first is said, the others go to the log file alone.
void say_lost_once(const char* attr, const std::string& lost, const char* others) {
    tk::Module mod(MODULE);
    if (first_in_run(attr))
        mod.warning(lost + others);
    else
        mod.debug(lost);
}

// An unusable key fails every cache file of the run the same way: said once per run (its message
// names where the key comes from and how to mend it); each file is named in the log.
bool said_key_once(py::error_already_set& e, const std::string& lost) {
    if (!e.matches(tk::lookup(MODULE, "BrenholtKeyError"))) return false;
    if (first_in_run("_key_said_in")) tk::Module(MODULE).warning(tk::format("The cache is not used: {}", e.value()));
    tk::Module(MODULE).debug(lost);
    return true;
}

py::object save(py::object self, py::object obj, py::object path) {
    tk::Module mod(MODULE);
    if (tk::truth(tk::call("tarvelo.framework.distributed", "on_horovod_thread_code", "child"))) {
        mod.debug("Saving to cache is being silenced on child node");
        return py::bool_(false);
    }
    if (path.is_none()) path = self.attr("get_file_path")(obj);
    mod.debug(tk::format("Saving {} at {}", self.attr("obj_name"), path));
    py::object pickler = tk::function("pickler(file)", [self](py::object file) { return self.attr("get_pickler")(file); });
    try {
        tk::call("brenholt.brenholt_encryption", "encrypt", obj, path, py::arg("pickler_function") = pickler,
                 py::arg("binding") = binding_of(path));
    } catch (py::error_already_set& e) {
        // Disk full, read-only home, unusable key: the entry is lost, not the run.
        if (!e.matches(PyExc_OSError)) throw;
        // Freeing space does not lift a file-size limit: the line names it.
        std::string lost = tk::format("Cache file {} not written ({}){}; the run goes on without it", path, e.value(),
                                      mod.attr("file_size_limit_clause")(e.value(), ": "));
        if (home_is_full(e.value())) {
            say_home_full_once(e.value());
            mod.debug(lost);
        } else if (!said_key_once(e, lost)) {
            say_lost_once("_unwritten_said_in", lost,
                          ", and without any other cache file it cannot write (each is named in the log file)");
        }
        return py::bool_(false);
    }
    return py::bool_(true);
}

py::object load(py::object self, py::object obj, py::object path, py::object raise_on_miss) {
    tk::Module mod(MODULE);
    TK_ASSERT(obj.is_none() != path.is_none(), "'obj' XOR 'path' should be given");
    if (path.is_none()) path = self.attr("get_file_path")(obj);
    mod.debug(tk::format("Looking for checkpoint at {}", path));
    py::object unpickler =
        tk::function("unpickler(file)", [self](py::object file) { return self.attr("get_unpickler")(file); });
    try {
        return tk::call("brenholt.brenholt_encryption", "decrypt", path, py::arg("raise_on_miss") = true,
                        py::arg("unpickler_function") = unpickler, py::arg("binding") = binding_of(path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (tk::truth(raise_on_miss)) throw;
        // A missing file is the ordinary miss; anything else (a file that failed authentication,
        // another step's entry, an unusable key, a permission error) is also recomputed, but said aloud.
        std::string unused = tk::format("Cache file {} not used: {}", path, e.value());
        if (!e.matches(PyExc_FileNotFoundError) && !said_key_once(e, unused)) mod.warning(unused);
        mod.debug(tk::format("Cache miss at {}", path));
        return py::none();
    }
}

// On when TARVELO_CACHE is "1" and the cache directory could be made, unless the run found its key
// unusable (`refuse_unusable_key`); a directory that could not be made is reported once, the first
// time the cache is asked for.
bool enabled(py::object) {
    py::object value = tk::lookup("os", "environ").attr("get")("TARVELO_CACHE", "0");
    if (!value.equal(py::str("1"))) return false;
    py::module_ m = py::module_::import(MODULE);
    if (tk::equal(py::object(m.attr("_key_unusable")).attr("get")("run", false), tk::lookup("tarvelo.logdesk", "JOB_ID")))
        return false;
    py::object problem = m.attr("CACHE_UNAVAILABLE");
    if (problem.is_none()) return true;
    if (!tk::truth(m.attr("_unavailable_reported"))) {
        m.attr("_unavailable_reported") = true;
        tk::Module(MODULE).warning(tk::str(problem) + "; the run goes on without a cache");
    }
    return false;
}

// The key is tried before any work of a run that would use the cache: unusable, it would fail every
// entry of the run, said only at the first one, after a step's work. Returns the reason the cache is
// not used, and keeps the cache off for the rest of the run; None when the key serves.
py::object refuse_unusable_key() {
    py::module_::import(MODULE).attr("_key_made") = py::none();
    if (!enabled(py::none())) return py::none();
    try {
        py::object made = tk::call("brenholt.brenholt_encryption", "check_key");
        py::module_::import(MODULE).attr("_key_made") = made;
    } catch (py::error_already_set& e) {
        // BrenholtKeyError, or a key file others may read, that cannot be read or made.
        if (!e.matches(PyExc_OSError)) throw;
        // A full home is no fault of the key: the files the run cannot write there say it, once a run.
        if (home_is_full(e.value())) return py::none();
        py::object run = tk::lookup("tarvelo.logdesk", "JOB_ID");
        py::module_ m = py::module_::import(MODULE);
        py::dict unusable;
        unusable["run"] = run;
        unusable["reason"] = py::str(e.value());
        m.attr("_key_unusable") = unusable;
        m.attr("_key_said_in") = run;
        return unusable["reason"];
    }
    // A key mended since an earlier run of the same job id serves again.
    py::module_::import(MODULE).attr("_key_unusable") = py::dict();
    return py::none();
}

// What the cache line adds for a setting that may not do what its user meant: a TARVELO_CACHE other than
// "1" or "0" (such as "true", "yes", or "" from a script that meant to set it) leaves the cache off,
// and a BRENHOLT_KEY_FILE naming no file had a new key made there by refuse_unusable_key. Empty when there is nothing to say.
py::list cache_setting_notes() {
    py::list notes;
    py::object value = tk::lookup("os", "environ").attr("get")("TARVELO_CACHE");
    if (!value.is_none() && !tk::contains(py::make_tuple("0", "1"), value))
        notes.append(py::str(tk::format("TARVELO_CACHE is {!r}, not \"1\": the cache is off (TARVELO_CACHE=1 turns "
                                        "it on; 0 or unset leaves it off)",
                                        value)));
    py::object made = py::getattr(py::module_::import(MODULE), "_key_made", py::none());
    if (!made.is_none()) notes.append(made);
    return notes;
}

// Why the current run does not use the cache its TARVELO_CACHE asks for, its key being unusable; None
// when it uses it, or was not asked to.
py::object unusable_key() {
    py::dict unusable = py::module_::import(MODULE).attr("_key_unusable");
    if (!tk::equal(unusable.attr("get")("run", false), tk::lookup("tarvelo.logdesk", "JOB_ID"))) return py::none();
    return unusable["reason"];
}

// What a key says of the data: per split, the adaptor's digest of its content when the cache is on
// (made once per split, so asking again is free), else its size. A split without a digest is keyed
// by its size alone. In a data-parallel run each process trains on its shard of the training split, so
// how the data is shared out decides the weights as its content does: the number of processes is named
// too (under a name no split takes), and a run of another number of processes, a single process
// included, is served none of its entries. A single process's keys name nothing more.
py::object data_digests(py::object data_splits) {
    py::dict out;
    if (!py::hasattr(data_splits, "items")) return std::move(out);
    bool on = enabled(py::none());
    for (py::handle item : data_splits.attr("items")()) {
        py::object split = item[py::int_(1)];
        py::object digest = on ? py::getattr(split, "content_digest", py::none()) : py::none();
        out[item[py::int_(0)]] = digest.is_none()
                                     ? py::str("size:" + tk::str(py::getattr(split, "dataset_size", py::none())))
                                     : py::str("content:" + tk::str(digest()));
    }
    long processes = py::cast<long>(tk::call("tarvelo.framework.distributed", "run_processes"));
    if (processes > 1) out[py::str(PROCESSES_KEY)] = py::str("shards of " + std::to_string(processes));
    return std::move(out);
}

// `stored` (what this process read from its cache, None on a miss) where every process of a data-parallel
// run read one too, else None: a process that restores a step while another computes it would take other
// collectives than it, and fail or hang half-way. Each process reads the cache under its own TARVELO_HOME,
// and only the master writes one, so another home (or a file removed or unreadable on one process) leaves
// some without the entry; the step is then computed afresh on every process, said in one line. A
// collective every process makes at the same point; outside a data-parallel run, `stored` itself.
py::object agreed_hit(py::object stored, py::object what) {
    if (py::cast<long>(tk::call("tarvelo.framework.distributed", "run_processes")) < 2) return stored;
    py::dict entries;
    entries["found"] = py::bool_(!stored.is_none());
    py::list differing = tk::call("tarvelo.framework.distributed", "differences_across_processes", entries,
                                  "cache entries found");
    if (py::len(differing) == 0) return stored;
    std::vector<std::string> found, missed;
    py::object values = differing[py::int_(0)][py::int_(1)];
    for (size_t rank = 0; rank < py::len(values); ++rank) {
        py::object value = values[py::int_(rank)];
        std::string name = rank == 0 ? std::string("the master (rank 0)") : "rank " + std::to_string(rank);
        (py::len(value) && tk::truth(value[py::int_(0)]) ? found : missed).push_back(name);
    }
    std::string line =
        tk::format("{} is in the cache of {} but not in that of {}", what, tk::listed(found), tk::listed(missed));
    // Said once a run: a home without the master's entries misses them all.
    py::module_ m = py::module_::import(MODULE);
    py::object run = tk::lookup("tarvelo.logdesk", "JOB_ID");
    if (tk::equal(m.attr("_unshared_entry_said_in"), run)) {
        tk::Module(MODULE).debug(line + ": computed afresh on every process");
        return py::none();
    }
    m.attr("_unshared_entry_said_in") = run;
    tk::Module(MODULE).warning(line + " (each process reads the cache under its own TARVELO_HOME, which only the "
                                      "master writes): it is computed afresh on every process, which must all take "
                                      "the same path, and so is every such entry of this run");
    return py::none();
}

// A decision that rests on a measurement (a candidate timed faster or not, the verdict's latency
// figures) comes out otherwise at every measurement. Stored under `signature`, a resumed or repeated
// run reads it back instead of measuring again, and so takes the path the first run took. The value is
// kept in a one-item tuple, so that a stored None is not a miss.
py::object replayed(py::object signature, py::object measure) {
    if (!enabled(py::none())) return measure();
    py::object path = entry_path(py::str("decision__") + signature);
    py::object cache = module_attr("TarveloCache")(py::arg("obj_name") = "timed decision");
    py::object stored = cache.attr("load")(py::arg("path") = path);
    if (!stored.is_none() && !(py::isinstance<py::tuple>(stored) && py::len(stored) == 1)) stored = py::none();
    stored = agreed_hit(stored, py::str("A timed decision"));
    if (!stored.is_none()) {
        tk::Module(MODULE).debug(tk::format("Measured decision read back from {}", path));
        return stored[py::int_(0)];
    }
    py::object value = measure();
    cache.attr("save")(py::make_tuple(value), path);
    return value;
}

// What the current run stored that a rerun resumes from: the step entries it sealed and the loop
// checkpoints it wrote and has not removed. Timed decisions are left out: they spare a rerun a
// measurement, not a step. Kept per job id, so that a run counts only its own.
py::module_ run_stores() {
    py::module_ m = py::module_::import(MODULE);
    py::object run = tk::lookup("tarvelo.logdesk", "JOB_ID");
    if (!tk::equal(m.attr("_stored_in"), run)) {
        m.attr("_stored_in") = run;
        m.attr("_steps_stored") = 0;
        m.attr("_loops_stored") = py::set();
    }
    return m;
}

void remove_checkpoint_file(py::handle path) {
    try {
        if (tk::truth(tk::call("os.path", "exists", path))) tk::call("os", "remove", path);
        run_stores().attr("_loops_stored").attr("discard")(path);
    } catch (py::error_already_set& e) {
        // A file left behind costs disk space, not the trained model.
        if (!e.matches(PyExc_OSError)) throw;
        say_lost_once("_unremoved_said_in", tk::format("Finished loop checkpoint {} not removed: {}", path, e.value()),
                      " (any other the run cannot remove is named in the log file)");
    }
}

// A finished training loop's checkpoint is no longer needed once what the loop made is stored. While
// a step entry is being made (between a step's unrolling and its end) that is when the entry is
// sealed: removed earlier, a kill in between would train the whole step again.
py::object finished_loop_checkpoint(py::object path) {
    // The file is the master's to remove, as it was the master's to write.
    if (tk::truth(tk::call("tarvelo.framework.distributed", "on_horovod_thread_code", "child"))) return py::none();
    py::module_ m = py::module_::import(MODULE);
    if (py::cast<long>(m.attr("_entries_open")) > 0)
        m.attr("_finished_loops").attr("append")(path);
    else
        remove_checkpoint_file(path);
    return py::none();
}

py::object open_entry() {
    py::module_ m = py::module_::import(MODULE);
    m.attr("_entries_open") = py::cast<long>(m.attr("_entries_open")) + 1;
    return py::none();
}

py::object close_entry() {
    py::module_ m = py::module_::import(MODULE);
    long open = std::max(0L, py::cast<long>(m.attr("_entries_open")) - 1);
    m.attr("_entries_open") = open;
    // An entry that was never sealed (its write failed, the step failed) leaves the loops' files
    // for a later run to resume from.
    if (open == 0) m.attr("_finished_loops") = py::list();
    return py::none();
}

// The checkpoints of the loops that made the open entry: not to be resumed from once the entry is over.
void remove_finished_loops(py::module_ m) {
    py::list done = m.attr("_finished_loops");
    m.attr("_finished_loops") = py::list();
    for (py::handle path : done) remove_checkpoint_file(path);
}

py::object entry_sealed() {
    py::module_ m = run_stores();
    m.attr("_steps_stored") = py::cast<long>(m.attr("_steps_stored")) + 1;
    remove_finished_loops(m);
    return py::none();
}

py::object loop_checkpoint_stored(py::object path) {
    run_stores().attr("_loops_stored").attr("add")(path);
    return py::none();
}

py::object stored_this_run() {
    py::module_ m = run_stores();
    return py::int_(py::cast<long>(m.attr("_steps_stored")) + static_cast<long>(py::len(m.attr("_loops_stored"))));
}

py::object steps_stored_this_run() { return py::int_(py::cast<long>(run_stores().attr("_steps_stored"))); }

py::object holds_entries() {
    py::object home = py::module_::import(MODULE).attr("CHECKPOINTS_HOME");
    if (!tk::truth(tk::call("os.path", "isdir", home))) return py::bool_(false);
    return py::bool_(py::len(tk::call("os", "listdir", home)) > 0);
}

// The open entry will not be written: what its step computed is no result (a metric that is no finite
// number). The loops that made it go too, so that a rerun trains them again rather than resuming
// loops judged by the same evaluations.
py::object entry_dropped() {
    remove_finished_loops(run_stores());
    return py::none();
}

void define_entry_functions(py::module_& m) {
    m.attr("_entries_open") = 0;
    m.attr("_finished_loops") = py::list();
    m.attr("_stored_in") = false;  // no run yet (None is the id of a use outside a job)
    m.attr("_unshared_entry_said_in") = false;
    m.attr("_steps_stored") = 0;
    m.attr("_loops_stored") = py::set();
    tk::def_function(m, "refuse_unusable_key()", &refuse_unusable_key,
                     "Tries the key before a run's work when the cache is on: the reason it cannot serve, after "
                     "which the cache is off for the run (`enabled()` false); None when it serves.");
    tk::def_function(m, "cache_setting_notes()", &cache_setting_notes,
                     "The warnings the cache line adds: a TARVELO_CACHE other than '1', which leaves the cache off, "
                     "and a new key made where BRENHOLT_KEY_FILE named no file (by refuse_unusable_key).");
    tk::def_function(m, "unusable_key()", &unusable_key,
                     "Why the current run does not use the cache it was asked to use (its key), or None.");
    tk::def_function(m, "data_digests(data_splits)", &data_digests,
                     "{split name: text} naming each split's data in cache keys: the adaptor's content "
                     "digest when the cache is on, else the split's size; in a data-parallel run also the "
                     "number of processes its training data is shared out to (entry '<processes>').");
    tk::def_function(m, "agreed_hit(stored, what)", &agreed_hit,
                     "`stored` (a cache read, None on a miss) where every process of a data-parallel run read its "
                     "entry too, else None, said in one line naming `what` and the processes without it (a "
                     "collective every process makes); outside a data-parallel run, `stored` itself.");
    tk::def_function(m, "replayed(signature, measure)", &replayed,
                     "What `measure()` gave for `signature` in an earlier run, read back from the cache; else "
                     "measured now and stored (the cache on). A decision that rests on a timing is taken once, "
                     "so a resumed or repeated run takes the same path.");
    tk::def_function(m, "finished_loop_checkpoint(path)", &finished_loop_checkpoint,
                     "Removes a finished loop's checkpoint file, or, while a step entry is open, once it is "
                     "sealed.");
    tk::def_function(m, "open_entry()", &open_entry,
                     "A step entry is being made: finished loops' checkpoints wait for it to be sealed.");
    tk::def_function(m, "close_entry()", &close_entry,
                     "The step is over; an entry never sealed leaves its loops' checkpoints on disk.");
    tk::def_function(m, "entry_sealed()", &entry_sealed,
                     "The open entry is written: the checkpoints of the loops that made it are removed.");
    tk::def_function(m, "loop_checkpoint_stored(path)", &loop_checkpoint_stored,
                     "A training loop's checkpoint was written at `path`: a rerun resumes the loop from it.");
    tk::def_function(m, "stored_this_run()", &stored_this_run,
                     "How many cache entries the current run stored that a rerun resumes from: step entries "
                     "sealed and loop checkpoints still on disk.");
    tk::def_function(m, "steps_stored_this_run()", &steps_stored_this_run,
                     "How many step entries the current run sealed (its loop checkpoints left out).");
    tk::def_function(m, "holds_entries()", &holds_entries,
                     "Whether the cache directory holds anything, this run's or an earlier run's.");
    tk::def_function(m, "entry_dropped()", &entry_dropped,
                     "The open entry will not be written, its step being no result: the checkpoints of the "
                     "loops that made it are removed, so a rerun trains them again.");
}

void define_cache(py::module_& m) {
    tk::ClassBuilder(m, "TarveloCache")
        .doc("Stores single objects on disk under the signature of the object (or at an explicit path).")
        .def_fields("signature_prefix='', obj_name='file'")
        .def_classmethod("enabled(cls)", &enabled)
        .def("get_pickler(self, pklfile)", [](py::object, py::object f) { return tk::call("pickle", "Pickler", f); })
        .def("get_unpickler(self, pklfile)",
             [](py::object, py::object f) { return tk::call("pickle", "Unpickler", f); })
        .def("_get_signature(self, obj)", &get_signature)
        .def("get_file_path(self, obj)", &get_file_path)
        .def("save(self, obj, path=None)", &save,
             "Writes `obj` (to `path`, or the file of its signature); True once written, False when not.")
        .def("load(self, obj=None, path=None, raise_on_miss=False)", &load)
        .finish();
}

// The cache directory of the engine home `home`: made private to the user, or the reason it cannot be
// used kept in CACHE_UNAVAILABLE (said once, when the cache is first asked for).
void set_cache_home(py::module_ m, py::object home) {
    py::object checkpoints = tk::call("os.path", "join", home, "checkpoints");
    m.attr("CHECKPOINTS_HOME") = checkpoints;
    m.attr("CACHE_UNAVAILABLE") = py::none();
    m.attr("_unavailable_reported") = false;
    m.attr("_full_home_said_in") = py::none();  // the job id of the run that said its home is full
    // The job ids of the runs that said a cache file lost, one not removed (False: none yet).
    m.attr("_unwritten_said_in") = false;
    m.attr("_unremoved_said_in") = false;
    // The job id of the run that said its key is unusable (False: none yet; None would be the id of a
    // use outside a job, which is told too).
    m.attr("_key_said_in") = false;
    // The run that found its key unusable and why ("run", "reason"): the cache is off for that run.
    m.attr("_key_unusable") = py::dict();
    m.attr("_key_made") = py::none();  // what the last key check said of a key it made (cache_setting_notes)
    py::object unnamed = tk::call("tarvelo.logdesk", "unnameable", checkpoints);
    if (!unnamed.is_none()) {
        m.attr("CACHE_UNAVAILABLE") = py::str("Cache directory {} cannot be used ({}), or set TARVELO_HOME to a path "
                                              "this process can name")
                                          .attr("format")(tk::builtin("ascii")(checkpoints), unnamed);
        return;
    }
    try {
        // Private to the user: these files hold pickles that later runs load.
        tk::call("os", "makedirs", checkpoints, 0700, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        m.attr("CACHE_UNAVAILABLE") = py::str(tk::format(
            "Cache directory {} cannot be created ({}); set TARVELO_HOME to a writable directory to choose "
            "another engine home",
            checkpoints, e.value()));
    }
    py::object os = tk::import("os");
    if (m.attr("CACHE_UNAVAILABLE").is_none() && !tk::truth(os.attr("access")(checkpoints, os.attr("W_OK"))))
        m.attr("CACHE_UNAVAILABLE") = py::str(tk::format(
            "Cache directory {} is not writable; set TARVELO_HOME to a writable directory to choose another "
            "engine home",
            checkpoints));
}

py::object use_home(py::object home) {
    set_cache_home(py::module_::import(MODULE), home);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(tcache, m) {
    // The encryption library and the process roles are loaded first, as the cache relies on both.
    tk::import("brenholt.brenholt_encryption");
    tk::import("tarvelo.framework.distributed");
    tk::init_logger(m);
    tk::def_function(m, "use_home(home)", &use_home,
                     "Keeps the cache under the engine home `home` (CHECKPOINTS_HOME), making its directory.");
    set_cache_home(m, tk::lookup("tarvelo.logdesk", "TARVELO_HOME"));
    define_cache(m);
    define_entry_functions(m);
}
