// A run's set of exports below its export root: the manifest written last, the pending list written
// before each model's files, the check of every path a run may write before the run, and the removal
// of the scratch files a killed run left.
#include "tarvelo/framework/export/export.hpp"
#include "toolkit/files.hpp"

namespace exports {
namespace {

py::str relative(py::handle path, py::handle root) {
    return os_path("normpath")(os_path("relpath")(os_path("abspath")(path), root));
}

py::str file_sha256(py::handle path) {
    py::object file = tk::builtin("open")(path, "rb");
    return tk::with_context(file, [](py::object f) {
        return py::str(tk::call("hashlib", "file_digest", f, "sha256").attr("hexdigest")());
    });
}

// The files of one export: a file, or every file below a directory ("zorv"), in a stable order.
py::list files_of(py::handle path) {
    py::list out;
    if (!tk::truth(os_path("isdir")(path))) {
        out.append(path);
        return out;
    }
    py::list found;
    for (py::handle entry : tk::call("os", "walk", path)) {
        py::object directory = entry[py::int_(0)];
        for (py::handle file : entry[py::int_(2)]) found.append(os_path("join")(directory, file));
    }
    found.attr("sort")();
    return found;
}

}  // namespace

py::object read_record_document(py::handle path) {
    // 64 MiB: a record lists a root's files, a few hundred bytes each, far below it.
    const unsigned long long MAX_RECORD_BYTES = 64ULL << 20;
    std::string text;
    try {
        if (tk::read_regular_file(path, text, MAX_RECORD_BYTES, false) != tk::FileRead::whole) return py::none();
        return tk::call("json", "loads", py::bytes(text));
    } catch (py::error_already_set& e) {
        // RecursionError: JSON nested deeper than the parser goes, which no record of the engine is.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        return py::none();
    }
}

namespace {

// The engine's record at `path` (the manifest or the pending list) when there is one, else None; a
// path of that name holding anything else is the user's, and the run stops rather than replace it.
py::object read_record(py::object path, const char* list_key) {
    if (!lexists(path)) return py::none();
    auto foreign = [&] {
        config_error(tk::format("The export root holds {!r}, which is not a record written by this engine; "
                                "move it away or choose another 'export' 'root_path'",
                                path));
    };
    py::object record = read_record_document(path);
    if (!py::isinstance<py::dict>(record) || !py::isinstance<py::list>(record.attr("get")(list_key))) foreign();
    return record;
}

// A record's path, normalized, when it names something below the root; None for the root itself and
// for what lies outside it (absolute, or leading out with ".."): a record never leads the engine to
// read, remove or vouch for anything there.
py::object below_root(py::handle rel) {
    if (!py::isinstance<py::str>(rel) || py::len(rel) == 0 || tk::truth(os_path("isabs")(rel))) return py::none();
    py::object norm = os_path("normpath")(rel);
    std::string text = tk::str(norm);
    if (text == "." || text == ".." || text.rfind("../", 0) == 0) return py::none();
    return norm;
}

// Every path below `root` that an earlier run of the engine wrote (relative, normalized), mapped to
// the SHA-256 the engine recorded for its content, or None where no checksum is known: the files of
// the last manifest, the earlier files it carries, and what a run that did not finish listed. Such
// a run's list overrides the manifest for the paths it claimed, since it may have rewritten them
// before it was killed; it carries the checksums of the paths it had not claimed yet. `pending` gets
// that run's list (None without one); `recorded` says whether the root holds a record at all.
py::dict owned_paths(py::object root, py::object& pending, bool& recorded) {
    py::dict owned;
    auto add = [&](py::handle rel, py::handle digest) {
        py::object norm = below_root(rel);
        if (norm.is_none()) return;
        owned[norm] = py::isinstance<py::str>(digest) ? py::reinterpret_borrow<py::object>(digest)
                                                      : py::object(py::none());
    };
    auto add_entries = [&](py::handle entries) {
        if (!py::isinstance<py::list>(entries)) return;
        for (py::handle entry : entries) {
            if (py::isinstance<py::dict>(entry))
                add(entry.attr("get")("file"), entry.attr("get")("sha256"));
            else
                add(entry, py::none());  // a bare path: a manifest of before checksummed "earlier" entries
        }
    };
    py::object manifest = read_record(os_path("join")(root, MANIFEST_NAME), "files");
    if (!manifest.is_none()) {
        add_entries(manifest["files"]);
        add_entries(manifest.attr("get")("earlier"));
    }
    pending = read_record(os_path("join")(root, PENDING_NAME), "paths");
    recorded = !manifest.is_none() || !pending.is_none();
    if (!pending.is_none()) {
        py::object sums = pending.attr("get")("sha256");
        if (!py::isinstance<py::dict>(sums)) sums = py::dict();
        for (py::handle rel : pending["paths"]) add(rel, sums.attr("get")(rel));
        // The files such a run finished writing inside a claimed directory (a runtime description).
        for (auto item : py::dict(sums)) {
            py::object norm = below_root(item.first);
            if (!norm.is_none() && !tk::contains(owned, norm)) add(item.first, item.second);
        }
    }
    return owned;
}

// What an existing export path is to the engine.
enum class Ownership { Owned, Foreign, Changed };

// A file is the engine's when it is listed and its content is still what the engine recorded (a
// listed file without a known checksum: an unfinished run's, taken as listed). Another content is
// the user's now: they edited the export or put their own file in its place.
Ownership file_ownership(py::object file, py::str rel, py::dict owned) {
    if (!tk::contains(owned, rel)) return Ownership::Foreign;
    py::object digest = owned[rel];
    if (digest.is_none() || tk::equal(file_sha256(file), digest)) return Ownership::Owned;
    return Ownership::Changed;
}

// Whether the engine may write the export at `path` (which exists): a file of the engine's, or a
// directory holding nothing but files of the engine's (or, for a directory an unfinished run claimed,
// the files a runtime description holds). A checksum known for a path that has none (a file the
// engine had not checked yet) is recorded in `owned` as the file is accepted, so that a change after
// this check is seen at the next.
Ownership ownership(py::object root, py::object path, py::dict owned) {
    py::str rel = relative(path, root);
    if (is_real_file(path)) {
        Ownership found = file_ownership(path, rel, owned);
        if (found == Ownership::Owned && owned[rel].is_none()) owned[rel] = file_sha256(path);
        return found;
    }
    if (!is_real_dir(path)) return Ownership::Foreign;
    bool claimed = tk::contains(owned, rel), any = false, changed = false;
    for (py::handle entry : tk::call("os", "walk", path)) {
        // A runtime description has no subdirectories: one there is not the engine's.
        if (py::len(entry[py::int_(1)]) != 0) return Ownership::Foreign;
        for (py::handle name : entry[py::int_(2)]) {
            any = true;
            py::object file = os_path("join")(entry[py::int_(0)], name);
            Ownership found = file_ownership(file, relative(file, root), owned);
            if (found == Ownership::Owned) continue;
            if (found == Ownership::Changed) {
                changed = true;
                continue;
            }
            bool described = tk::equal(entry[py::int_(0)], path) && tk::contains(zorv_files(), name);
            if (!(claimed && described)) return Ownership::Foreign;
        }
    }
    if (changed) return Ownership::Changed;
    return claimed || any ? Ownership::Owned : Ownership::Foreign;
}

// The existing paths of `paths` that are not the engine's to write, refused by name.
void refuse_taken(py::object root, py::handle paths, py::dict owned, py::handle skip = py::none()) {
    py::list foreign, changed;
    for (py::handle path : paths) {
        if (!skip.is_none() && tk::contains(skip, relative(path, root))) continue;
        if (!lexists(path)) continue;
        Ownership found = ownership(root, py::reinterpret_borrow<py::object>(path), owned);
        if (found == Ownership::Foreign) foreign.append(path);
        if (found == Ownership::Changed) changed.append(path);
    }
    auto names = [](py::list taken) {
        std::string out;
        for (py::handle path : taken) out += (out.empty() ? "" : ", ") + tk::repr(path);
        return out;
    };
    std::string why;
    if (py::len(foreign) != 0) {
        bool one = py::len(foreign) == 1;
        why = tk::format("The export path{} {} already exist{} and {} not written by an earlier run of this engine "
                         "(not listed in {!r})",
                         one ? "" : "s", names(foreign), one ? "s" : "", one ? "was" : "were",
                         os_path("join")(root, MANIFEST_NAME));
    }
    if (py::len(changed) != 0) {
        bool one = py::len(changed) == 1;
        why += tk::format("{} export path{} {} {} changed since this engine wrote {} (the content no longer "
                          "matches the checksum recorded for it)",
                          why.empty() ? "The" : "; the", one ? "" : "s", names(changed), one ? "has" : "have",
                          one ? "it" : "them");
    }
    if (why.empty()) return;
    bool one = py::len(foreign) + py::len(changed) == 1;
    const char* it = one ? "it" : "them";
    config_error(tk::format("{}, so the run will not overwrite {}; move {} away or choose another 'export' "
                            "'root_path'",
                            why, it, it));
}

}  // namespace

// What an adaptor's scratch directory for `target` can hold when its export was killed: nothing yet,
// or `target` (with the files the exporter writes beside it), all plain files. A directory of that
// name holding anything else (subdirectories, links, files without `target`) is someone else's.
static bool holds_only_an_export_of(py::object path, py::handle target) {
    py::list names = tk::call("os", "listdir", path);
    for (py::handle name : names)
        if (!is_real_file(os_path("join")(path, name))) return false;
    return py::len(names) == 0 || tk::contains(names, target);
}

// The scratch names of the engine's writers next to a file `target`: tk::atomic_write's
// ".<target>.<16 hex digits>.part" files and, when `directories`, the adaptors'
// ".<target>.<8 characters>" directories (tempfile.mkdtemp with the prefix ".<target>."). Only these
// are removed as leftovers.
bool is_scratch(py::handle directory, py::handle name, py::handle targets, bool directories) {
    py::object match = tk::call("re", "fullmatch", R"(\.(.+)\.(?:([0-9a-f]{16}\.part)|[a-z0-9_]{8}))", name);
    if (match.is_none() || !tk::contains(targets, match.attr("group")(1))) return false;
    py::object path = os_path("join")(directory, name);
    if (!match.attr("group")(2).is_none()) return is_real_file(path);
    return directories && is_real_dir(path) && holds_only_an_export_of(path, match.attr("group")(1));
}

namespace {

void remove_scratch(py::object directory, py::object targets, bool directories) {
    for (py::handle name : tk::call("os", "listdir", directory)) {
        if (!is_scratch(directory, name, targets, directories)) continue;
        py::object path = os_path("join")(directory, name);
        try {
            if (is_real_dir(path))
                tk::call("shutil", "rmtree", path);
            else
                tk::call("os", "unlink", path);
            tk::Module(MODULE).info("Removed %s, left behind by an export that did not finish", path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

// When the process `pid` of this machine started (clock ticks after boot), None where the system does
// not say: with the pid it names one process, where a pid alone may have been given to another since.
py::object process_started(py::handle pid) {
    py::object text;
    try {
        text = read_file(py::str(tk::format("/proc/{}/stat", pid))).attr("decode")("ascii", "replace");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();
    }
    // The name in parentheses may hold spaces and parentheses itself: the fields follow the last ')'.
    py::list fields = text.attr("rpartition")(")")[py::int_(2)].attr("split")();
    if (py::len(fields) < 20 || !tk::truth(fields[19].attr("isdigit")())) return py::none();
    return tk::builtin("int")(fields[19]);
}

// Another run still exporting into this root: the pending list `pending` names a process of this
// machine, other than this one, that is alive and, where its start time is recorded, started then.
// None for a pending list a run left when it was killed, or one of another machine's, which this one
// cannot tell from a killed run's.
py::object live_writer(py::object pending) {
    if (pending.is_none()) return py::none();
    py::object pid = pending.attr("get")("pid"), host = pending.attr("get")("host");
    if (!py::isinstance<py::int_>(pid) || !tk::equal(host, tk::call("socket", "gethostname")) ||
        tk::equal(pid, tk::call("os", "getpid")))
        return py::none();
    try {
        tk::call("os", "kill", pid, 0);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ProcessLookupError)) return py::none();
        if (!e.matches(PyExc_OSError)) throw;  // alive, another user's
    }
    py::object started = pending.attr("get")("started");
    if (py::isinstance<py::int_>(started)) {
        py::object now = process_started(pid);
        if (!now.is_none() && !tk::equal(now, started)) return py::none();  // the pid was given to another
    }
    return pid;
}

// Two runs exporting into one root would take each other's files for a user's: the later one stops,
// naming the other.
void refuse_live_writer(py::object root, py::object pending) {
    py::object writer = live_writer(pending);
    if (writer.is_none()) return;
    py::object job = pending.attr("get")("job_id");
    config_error(tk::format("Another run of this engine (process {} on this machine, job {!r}) is writing into the "
                            "export root {!r}; wait for it to finish or choose another 'export' 'root_path'",
                            writer, job, root));
}

// Runs `body` holding an exclusive lock on the root directory, so that two runs that each read the
// pending list and then write their own do so one after the other: the later one finds the earlier's
// claim and is refused, where both would otherwise pass the check and the last write would win. The
// lock goes with the process, so a killed run holds none. On a root that cannot be locked (missing
// yet, or a file system without such locks) `body` runs unlocked.
template <class Body>
void with_root_locked(py::object root, Body body) {
    py::object fd;
    try {
        fd = tk::call("os", "open", root, tk::lookup("os", "O_RDONLY"));
        tk::call("fcntl", "flock", fd, tk::lookup("fcntl", "LOCK_EX"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (fd) tk::call("os", "close", fd);
        fd = py::object();
    }
    try {
        body();
    } catch (...) {
        if (fd) tk::call("os", "close", fd);
        throw;
    }
    if (fd) tk::call("os", "close", fd);  // closing releases the lock
}

// Whether the relative path `path` is `dir` itself or lies below it.
bool at_or_below(const std::string& path, const std::string& dir) {
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// Whether `owned` holds the directory `rel` or a file below it.
bool lists_below(py::handle owned, py::str rel) {
    std::string dir = tk::str(rel);
    for (py::handle path : owned)
        if (at_or_below(tk::str(path), dir)) return true;
    return false;
}

// Removes the engine's scratch files left by a killed run: beside the export paths and the records,
// and inside the engine's own description directories. Called for a root holding a record of the
// engine's only, and never while another run writes there.
void remove_leftovers(py::object root, py::list paths, py::object owned) {
    // Only the scratch of files listed as the engine's: every export is claimed in the pending list
    // before its first byte, so the scratch of a killed export always has a listed target. A name
    // that is merely one this run may write says nothing of who made its look-alikes.
    py::set targets;
    targets.add(py::str(MANIFEST_NAME));
    targets.add(py::str(PENDING_NAME));
    for (py::handle rel : owned)
        if (tk::equal(os_path("dirname")(rel), "")) targets.add(rel);
    remove_scratch(root, targets, true);
    // A runtime description is written with tk::atomic_write alone: no scratch directories there.
    py::object described = tk::builtin("set")(zorv_files());
    for (py::handle path : paths) {
        py::str rel = relative(path, root);
        if (!is_real_dir(path) || !lists_below(owned, rel)) continue;
        remove_scratch(py::reinterpret_borrow<py::object>(path), described, false);
    }
}

// Checks the export root before a run: every path the run may write is free, or an earlier export of
// the engine; the engine's own leftovers go. Returns the state the run's exports then go through.
py::object prepare_export_root(py::object root, py::object paths) {
    root = os_path("abspath")(root);
    py::list planned = tk::copy_list(paths);
    py::dict owned;
    // Locked, so that no run claims the root between the check and the removal of leftovers.
    with_root_locked(root, [&] {
        py::object pending;
        bool recorded = false;
        owned = owned_paths(root, pending, recorded);
        refuse_live_writer(root, pending);
        // No record, no run of the engine wrote here: names like its scratch files are the user's.
        if (recorded && tk::truth(os_path("isdir")(root))) remove_leftovers(root, planned, owned);
        refuse_taken(root, planned, owned);
    });
    py::dict state;
    state["root"] = root;
    state["owned"] = owned;
    state["claimed"] = py::set();
    state["claims"] = py::dict();
    state["finished"] = py::dict();
    return state;
}

void write_record(py::object path, py::dict record) {
    py::str text = tk::call("json", "dumps", record, py::arg("indent") = 2);
    tk::atomic_write(path, py::bytes(tk::str(text) + "\n"), false);
}

// The pending list written, or a warning when the disk refuses it (the run goes on: an export that
// cannot be written fails on its own, naming its file); a file-size limit that refused it is named.
void write_record_or_warn(py::object pending, py::object record, const char* warning) {
    try {
        write_record(pending, record);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        tk::Module exports(MODULE);
        exports.warning(warning, pending, e.value(), exports.attr("file_size_limit_clause")(e.value(), ": "));
    }
}

// This run's pending list: every path it claimed or inherited, with the checksums known for them.
py::dict own_record(py::object job_id, py::dict owned, py::object claimed, py::dict finished) {
    py::dict record;
    record["job_id"] = job_id.is_none() ? py::object(py::none()) : py::object(py::str(job_id));
    record["host"] = tk::call("socket", "gethostname");
    record["pid"] = tk::call("os", "getpid");
    record["started"] = process_started(record["pid"]);
    record["paths"] = tk::builtin("sorted")(claimed.attr("union")(owned.attr("keys")()));
    // What this run is about to rewrite has no known content until its manifest; the rest keeps the
    // checksums the engine recorded, so that a killed run does not turn them into unchecked paths.
    py::dict sums;
    for (auto item : owned) {
        if (item.second.is_none()) continue;
        // A file inside a claimed directory (a runtime description) is rewritten with it.
        std::string file = tk::str(item.first);
        bool rewritten = false;
        for (py::handle rel : claimed) rewritten = rewritten || at_or_below(file, tk::str(rel));
        if (!rewritten) sums[item.first] = item.second;
    }
    // What this run has written completely so far keeps its content known should it be killed now.
    for (auto item : finished) sums[item.first] = item.second;
    record["sha256"] = sums;
    return record;
}

// The claim itself, under the root's lock: the check of the pending list and the write of this
// run's are one step for any other run.
void claim_locked(py::object root, py::object pending, py::object paths, py::object job_id, py::object model,
                  py::dict owned, py::object claimed, py::dict claims, py::dict finished) {
    // A run that began exporting here since this one checked the root.
    refuse_live_writer(root, read_record(pending, "paths"));
    refuse_taken(root, paths, owned, claimed);
    py::list fresh;
    for (py::handle path : paths) {
        py::str rel = relative(path, root);
        if (!tk::contains(claimed, rel)) fresh.append(rel);
    }
    // Nothing new, and the list still there (a root removed since takes this run's list anew).
    if (py::len(fresh) == 0 && lexists(pending)) return;
    claimed.attr("update")(fresh);
    for (py::handle rel : fresh) claims[rel] = model;
    // A full disk fails the export itself next, naming its file. Unlisted, the files would only be
    // refused by a later run if this one were killed before its manifest: never overwritten.
    write_record_or_warn(pending, own_record(job_id, owned, claimed, finished),
                         "Could not list the paths being exported in %s (%s)%s");
}

// Before the files at `paths` are written: refuses a path taken since the root was checked, and
// records the new ones in the pending list first, so that a kill while writing leaves them owned.
py::object claim_export_paths(py::object state, py::object paths, py::object job_id, py::object model) {
    py::object root = state["root"], claimed = state["claimed"];
    // The root is made as the run's first files are claimed, not before (check_root).
    tk::call("os", "makedirs", root, py::arg("exist_ok") = true);
    py::dict owned = state["owned"], claims = state["claims"];
    py::object pending = os_path("join")(root, PENDING_NAME);
    py::dict finished = state["finished"];
    state["job_id"] = job_id;  // for the list to be written anew should the root go (record_written_exports)
    with_root_locked(root,
                     [&] { claim_locked(root, pending, paths, job_id, model, owned, claimed, claims, finished); });
    return py::none();
}

// Once the files at `paths` are completely written: their checksums go into this run's pending list,
// so that a run killed later leaves them as the engine's known content rather than bare claims, which
// the next run that does not write them would drop from the records.
py::object record_written_exports(py::object state, py::object paths) {
    py::object root = state["root"];
    // The files this run has written completely, with their checksums.
    py::dict finished = state["finished"];
    for (py::handle path : paths) {
        // A writer that put nothing at its path leaves nothing to vouch for.
        if (!lexists(path)) continue;
        for (py::handle file : files_of(path)) finished[relative(file, root)] = file_sha256(file);
    }
    py::object pending = os_path("join")(root, PENDING_NAME);
    with_root_locked(root, [&] {
        py::object record = read_record(pending, "paths");
        // A root removed and made again since the claim lost this run's list: written anew, so that
        // its files stay the engine's should no manifest follow.
        if (record.is_none()) {
            if (!is_real_dir(root)) return;
            record = own_record(state.attr("get")("job_id"), state["owned"], state["claimed"], finished);
        }
        // Only this run's own list: another's is not this run's to change.
        if (!tk::equal(record.attr("get")("pid"), tk::call("os", "getpid"))) return;
        py::object sums = record.attr("get")("sha256");
        if (!py::isinstance<py::dict>(sums)) sums = py::dict();
        for (auto item : finished) sums[item.first] = item.second;
        record["sha256"] = sums;
        // The files stay claimed without their checksums, as before this step.
        write_record_or_warn(pending, record, "Could not record the exported files in %s (%s)%s");
    });
    return py::none();
}

// A file the run wrote at a path it claimed stays the run's own until its manifest lists it, also
// when the run stopped before handing it over as a model's file (an interruption between its rename
// into place and its listing): it goes into `files` under the model it was claimed for. What is there
// unchanged since the claim is an earlier run's file, which the manifest carries on as such. A
// directory claimed and left without files (a description stopped before its first file) is removed:
// no record names an empty directory, and a later run would take it for someone else's.
void add_unlisted_claims(py::object root, py::object state, py::dict finished, py::list files, py::set written) {
    py::dict owned = state["owned"], claims = state["claims"];
    for (py::handle rel : tk::builtin("sorted")(state["claimed"])) {
        py::object path = os_path("join")(root, rel);
        if (tk::contains(written, rel) || !(is_real_file(path) || is_real_dir(path))) continue;
        py::list found = files_of(path);
        if (is_real_dir(path) && py::len(found) == 0) {
            try {
                tk::call("os", "rmdir", path);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
            continue;
        }
        for (py::handle file : found) {
            py::object file_rel = relative(file, root);
            if (tk::contains(written, file_rel) || !is_real_file(file)) continue;
            bool recorded = tk::contains(finished, file_rel);
            py::object digest = recorded ? py::object(finished[file_rel]) : py::object(file_sha256(file));
            if (!recorded && tk::equal(owned.attr("get")(file_rel), digest)) continue;
            py::dict entry;
            entry["model"] = claims.attr("get")(rel);
            entry["file"] = os_path("relpath")(file, root);
            entry["bytes"] = os_path("getsize")(file);
            entry["sha256"] = digest;
            files.append(entry);
            written.add(file_rel);
        }
    }
}

void remove_pending(py::object pending) {
    try {
        tk::call("os", "unlink", pending);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
}

// Written last, atomically: a directory whose manifest is missing holds no complete set, and each
// file listed can be checked against its checksum. Files of earlier runs still there stay the
// engine's ("earlier"), so that a later run may overwrite them.
py::object write_export_manifest(py::object root, py::object job_id, py::object models, py::object state,
                                 py::object complete) {
    root = os_path("abspath")(root);
    py::object pending = os_path("join")(root, PENDING_NAME);
    // The pending list of a run that writes here now is that run's to drop.
    refuse_live_writer(root, read_record(pending, "paths"));
    py::list files;
    py::set written;
    // Checksums taken as each file was written are not read again.
    py::dict finished = state.is_none() ? py::dict() : py::dict(state["finished"]);
    for (auto item : py::dict(tk::builtin("dict")(models))) {
        for (py::handle path : item.second) {
            written.add(relative(path, root));
            for (py::handle file : files_of(path)) {
                py::dict entry;
                entry["model"] = py::str(item.first);
                entry["file"] = os_path("relpath")(file, root);
                entry["bytes"] = os_path("getsize")(file);
                py::object rel = relative(file, root);
                entry["sha256"] = tk::contains(finished, rel) ? py::object(finished[rel]) : py::object(file_sha256(file));
                files.append(entry);
                written.add(rel);
            }
        }
    }
    if (!state.is_none()) add_unlisted_claims(root, state, finished, files, written);
    // Every claim the run inherited is settled here: a file of an earlier run stays the engine's with
    // the checksum of what is there now, when that is the checksum the engine recorded for it; one
    // without a known checksum (a killed run's, an older manifest's bare path) or with another content
    // is dropped, so that no later run takes a file saved there since for the engine's.
    py::list earlier;
    if (!state.is_none()) {
        py::dict owned = state["owned"];
        py::object real_root = os_path("realpath")(root);
        for (py::handle rel : tk::builtin("sorted")(owned)) {
            py::object digest = owned[rel];
            if (tk::contains(written, rel) || digest.is_none()) continue;
            py::object file = os_path("join")(root, rel);
            // Through a link below the root a path could lead out of it.
            py::object real = os_path("realpath")(file);
            if (!is_real_file(file) || !tk::equal(os_path("commonpath")(py::make_tuple(real_root, real)), real_root))
                continue;
            if (!tk::equal(file_sha256(file), digest)) continue;
            py::dict entry;
            entry["file"] = rel;
            entry["sha256"] = digest;
            earlier.append(entry);
        }
    }
    // A run that wrote nothing here (refused at its first export) lists nothing: without earlier files
    // to keep the engine's, it leaves no record at all, so that a root it made can go again.
    bool wrote = py::len(files) != 0;
    if (!wrote && py::len(earlier) == 0) {
        remove_pending(pending);
        return py::none();
    }
    py::dict manifest;
    manifest["job_id"] = job_id.is_none() ? py::object(py::none()) : py::object(py::str(job_id));
    manifest["written"] = tk::call("time", "strftime", "%Y-%m-%dT%H:%M:%SZ", tk::call("time", "gmtime"));
    // False for a run that stopped before writing every model it set out to: the files are what it
    // wrote until then.
    manifest["complete"] = py::bool_(tk::truth(complete));
    manifest["files"] = files;
    manifest["earlier"] = earlier;
    py::object path = os_path("join")(root, MANIFEST_NAME);
    write_record(path, manifest);
    remove_pending(pending);
    return wrote ? path : py::none();
}

}  // namespace

// The export root can be created and written to: found now rather than after the search. The
// directories made to find it out go again: the run's first export makes them (claim_export_paths), so
// that a run killed before it wrote any file leaves no empty root behind.
void check_root(py::object root) {
    py::object path = os_path("abspath")(root);
    py::list made;
    for (py::object dir = path; !lexists(dir);) {
        made.append(dir);
        py::object parent = os_path("dirname")(dir);
        if (tk::equal(parent, dir)) break;
        dir = parent;
    }
    auto remove_made = [&] {
        for (py::handle dir : made) {  // deepest first
            try {
                tk::call("os", "rmdir", dir);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                return;  // not made, or something else is in it now
            }
        }
    };
    try {
        tk::call("os", "makedirs", path, py::arg("exist_ok") = true);
        py::object probe = tk::call("tempfile", "TemporaryFile", py::arg("dir") = path);
        probe.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        remove_made();
        config_error(tk::format("The export 'root_path' {!r} cannot be written to: {}", path, e.value()));
    }
    remove_made();
}

void define_export_root(py::module_& m) {
    m.attr("MANIFEST_NAME") = MANIFEST_NAME;
    m.attr("PENDING_NAME") = PENDING_NAME;
    tk::def_function(m, "files_of(path)", &files_of,
                     "The files of one export at `path`: the file itself, or every file below a directory, "
                     "sorted.");
    tk::def_function(m, "write_export_manifest(root, job_id, models, state=None, complete=True)",
                     &write_export_manifest,
                     "Writes the manifest of one run's exports below `root`: the job id, whether the run wrote "
                     "every model it set out to (`complete`) and, for each model of `models` (name -> written "
                     "paths), each file's name, size and SHA-256 (with the files the run wrote at paths it claimed "
                     "that `models` does not name, under the model claimed for), and the files of earlier runs "
                     "still there with the content the engine recorded (`state` from prepare_export_root); then "
                     "drops the pending list. Returns its path, or None when it lists no file of this run (it is "
                     "then written only to carry earlier files on, and not at all when there are none).");
    tk::def_function(m, "prepare_export_root(root, paths)", &prepare_export_root,
                     "Checks, before a run, that each of `paths` is free or an earlier export of the engine "
                     "(listed in the root's manifest or pending list, with the content the engine recorded for it) "
                     "and removes the engine's leftover scratch files; refuses a taken or changed path, and a root "
                     "another live run of the engine is writing into, with a ConfigValueError naming it. Returns "
                     "the state that "
                     "claim_export_paths and write_export_manifest take.");
    tk::def_function(m, "record_written_exports(state, paths)", &record_written_exports,
                     "After `paths` are completely written: records their files' checksums in the root's pending "
                     "list, so that a run killed later leaves them as the engine's known content.");
    tk::def_function(m, "claim_export_paths(state, paths, job_id, model=None)", &claim_export_paths,
                     "Before writing `paths` (the files of the model named `model`): refuses one taken by something "
                     "the engine did not write or changed since it wrote it, and a root another live run of the "
                     "engine began writing into, and lists the new ones in the root's pending list.");
}

}  // namespace exports
