// The export module, split by job: the engine's model file (model_file.cpp), the runtime
// description directory (zorv.cpp), a run's export root with its manifest, pending list and scratch
// files (export_root.cpp), and the format registry with the export entry point (formats.cpp).
#pragma once

#include <string>
#include <utility>

#include "toolkit/toolkit.hpp"

namespace exports {

inline const char* MODULE = "tarvelo.framework.export";
// A run's record of what it wrote below its export root, written last.
inline const char* MANIFEST_NAME = "manifest.json";
// Beside the manifest while a run exports: every path of the root the engine owns, written before
// the run's first file, so that a run killed half-way still owns what it wrote.
inline const char* PENDING_NAME = ".manifest.pending.json";
// The files of a runtime description directory ("zorv").
inline const char* ZORV_MODEL = "model.json";
inline const char* ZORV_WEIGHTS = "weights.npz";

inline py::tuple zorv_files() { return py::make_tuple(ZORV_MODEL, ZORV_WEIGHTS); }

[[noreturn]] inline void file_error(const std::string& message) {
    tk::raise(tk::Module(MODULE).attr("ModelFileError"), message);
}

[[noreturn]] inline void config_error(const std::string& message) {
    tk::raise(tk::Module(MODULE).attr("ConfigValueError"), message);
}

inline py::object os_path(const char* name) { return tk::lookup("os.path", name); }

inline py::bytes read_file(py::handle path) {
    py::object file = tk::builtin("open")(path, "rb");
    return tk::with_context(file, [](py::object f) { return f.attr("read")(); });
}

// A run's record (manifest, pending list) as the JSON document it holds; None for anything that is
// not one within bounds: no regular file (a link included), more than a record of the engine ever
// takes, not JSON, nested past the parser's depth, unreadable.
py::object read_record_document(py::handle path);

inline bool lexists(py::handle path) { return tk::truth(os_path("lexists")(path)); }

// A regular file or directory, never a link: a link would lead the engine's writes elsewhere.
inline bool is_real_dir(py::handle path) {
    return !tk::truth(os_path("islink")(path)) && tk::truth(os_path("isdir")(path));
}

inline bool is_real_file(py::handle path) {
    return !tk::truth(os_path("islink")(path)) && tk::truth(os_path("isfile")(path));
}

// model_file.cpp
// The dotted path of a layer below the model's root, from its meta "native_parent" and "native_id".
std::string path_of(py::handle node);
// The model file of `model` as its head (magic and checksum line) and its body, to be written one
// after the other: the file whole is never held.
std::pair<py::bytes, py::bytes> encode_parts(py::handle model);
void define_model_file(py::module_& m);

// zorv.cpp
py::object save_zorv(py::object model, py::object path, py::dict options);
void define_zorv(py::module_& m);

// export_root.cpp
// Refuses, as a configuration mistake, an export root that cannot be created or written to.
void check_root(py::object root);
// Whether `name` in `directory` is scratch an engine's writer leaves next to one of the files `targets`
// when it is killed (with `directories`, the adaptors' scratch directories as well).
bool is_scratch(py::handle directory, py::handle name, py::handle targets, bool directories);
void define_export_root(py::module_& m);

// formats.cpp
void define_formats(py::module_& m);

}  // namespace exports
