// The export formats: the registry EXPORT_FORMATS (a format's file extension, the keyword arguments a
// run writes for it, the options its writer uses and its writer; no writer: the framework adaptor
// writes it through the model's `_save_framework_format`), the built-in entries, the check of a run's
// export request before the run, and `save_as`, which writes one export.
#include <algorithm>

#include "tarvelo/framework/export/export.hpp"
#include "toolkit/files.hpp"
#include "toolkit/std_classes.hpp"

namespace exports {
namespace {

py::object format_entry(py::handle fmt);

void make_parent_dir(py::handle path) {
    py::object parent = os_path("dirname")(os_path("abspath")(path));
    tk::call("os", "makedirs", parent, py::arg("exist_ok") = true);
}

py::object check_export_config(py::object framework, py::object config) {
    py::object exp = config[py::str("export")];
    py::object fmt = exp[py::str("format")];
    py::list requested;
    if (py::isinstance<py::str>(fmt))
        requested.append(fmt);
    else
        requested = tk::copy_list(fmt);
    // The adaptor judges the formats its entries leave to it, and names it does not know.
    py::list formats;
    for (py::handle f : requested) {
        py::object entry = format_entry(f);
        if (entry.is_none() || tk::truth(entry.attr("checked_by_adaptor"))) formats.append(f);
    }
    py::object options = exp.attr("get")("kwargs");
    if (options.is_none()) options = py::dict();
    bool child = tk::truth(tk::lookup("tarvelo.framework.distributed", "on_horovod_thread_code")("child"));
    if (!child) {
        py::object root = options.attr("get")("root_path");
        check_root(root.is_none() ? tk::call("os", "getcwd") : root);
    }
    py::object check = py::getattr(framework, "check_export_options", py::none());
    if (check.is_none()) return py::none();
    try {
        check(formats, options);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(tk::lookup("tarvelo.texceptions", "TUserError"))) throw;
        // The adaptor's own words, as a configuration mistake.
        config_error(tk::str(e.value()));
    }
    return py::none();
}


const char* ZORV_OPTIONS[] = {"dataloader", "dynamic_input", "prepare_quantization", "encrypt_files"};

py::object registry() { return tk::lookup(MODULE, "EXPORT_FORMATS"); }

// The registered format named `fmt`, None for anything else (unknown names, non-texts).
py::object format_entry(py::handle fmt) {
    if (!PyUnicode_Check(fmt.ptr())) return py::none();
    return registry().attr("get")(fmt);
}

py::object file_path(py::object self, py::object root, py::object stem, py::object framework) {
    py::object extension = self.attr("extension");
    if (PyCallable_Check(extension.ptr())) extension = extension(framework);
    std::string ext = tk::str(extension);
    py::object joined = os_path("join")(root, py::str(stem) + py::str("." + ext));
    // A directory format has no extension: the path is the stem itself, without the dot.
    if (ext.empty()) return os_path("abspath")(joined).attr("rstrip")(".");
    return os_path("abspath")(joined);
}

// The keyword arguments a run writes for each built-in format, over a copy of the export options.
// `request` holds the run's device, data splits, whether this is the reference and whether the
// model's outputs are dynamic.
void set_loader(py::object options, py::object request) {
    options["dataloader"] = request.attr("data_splits")[py::str("train")];
}

void set_dynamic_input(py::object options, py::object request) {
    options["dynamic_input"] = tk::truth(request.attr("dynamic_output")) ? "bchw_o" : "bchw";
}

py::object onnx_arguments(py::object options, py::object request) {
    options["device"] = request.attr("device");
    set_loader(options, request);
    // The reference is written with the optimized models' exporter settings, so that the files
    // compare fairly.
    if (tk::truth(request.attr("reference"))) {
        options["precision"] = "fp32";
        options.attr("pop")("resolutions", py::none());
    }
    set_dynamic_input(options, request);
    return py::none();
}

py::object jit_arguments(py::object options, py::object request) {
    set_loader(options, request);
    options["device"] = request.attr("device");
    return py::none();
}

py::object tflite_arguments(py::object options, py::object request) {
    options["device"] = request.attr("device");
    set_loader(options, request);
    options["dynamic_input"] = "bchw";
    if (tk::truth(request.attr("reference"))) options["precision"] = "fp32";
    return py::none();
}

py::object zorv_arguments(py::object options, py::object request) {
    set_loader(options, request);
    set_dynamic_input(options, request);
    if (tk::truth(request.attr("reference"))) {
        options["simplify_model"] = false;
        options.attr("pop")("resolutions", py::none());
    }
    options["prepare_quantization"] = true;
    options.attr("pop")("precision", py::none());
    options["encrypt_files"] = true;
    return py::none();
}

// configure(export, config, default_export): completes the caller's export section (a copy) or the
// default one when the configuration names this one format.

// Top-level "onnx_" entries are onnx export options; they win over the section's own.
py::object onnx_configure(py::object own_export, py::object config, py::object) {
    py::dict onnx_options;
    for (py::handle key : tk::copy_list(config.attr("keys")())) {
        if (py::isinstance<py::str>(key) && tk::truth(key.attr("startswith")("onnx_")))
            onnx_options[key.attr("replace")("onnx_", "")] = config[key];
    }
    py::object own_kwargs = own_export.attr("get")("kwargs");
    py::dict merged = own_kwargs.is_none() ? py::dict() : py::dict(own_kwargs.attr("copy")());
    tk::call("tarvelo.core.tools", "update_dict", merged, onnx_options);
    own_export["kwargs"] = merged;
    return py::none();
}

// The adaptor's own file takes no batch size: its default options are the root alone.
py::object native_configure(py::object, py::object, py::object default_export) {
    py::dict only_root;
    only_root["root_path"] = tk::call("os", "getcwd");
    default_export["kwargs"] = only_root;
    return py::none();
}

py::object write_model_file(py::object model, py::object path, py::object) {
    std::pair<py::bytes, py::bytes> parts = encode_parts(model);
    tk::atomic_write_with(path, false, false, [&parts](py::handle fd) {
        tk::write_all(fd, parts.first);
        tk::write_all(fd, parts.second);
    });
    return py::int_(0);
}

py::object write_zorv(py::object model, py::object path, py::object options) { return save_zorv(model, path, options); }

py::object register_export_format(py::object fmt) {
    py::object fmt_name = fmt.attr("name");
    if (!PyUnicode_Check(fmt_name.ptr()) || py::len(fmt_name) == 0)
        tk::raise(tk::ValueError(), tk::format("an export format needs a non-empty text name, got {!r}", fmt_name));
    registry()[fmt_name] = fmt;
    return fmt;
}

// ---------------------------------------------------------------- entry points

// A directory format's export (its extension is empty: "zorv") is a directory of its own.
bool is_directory_format(py::handle entry) {
    if (entry.is_none()) return false;
    py::object extension = entry.attr("extension");
    return PyUnicode_Check(extension.ptr()) && py::len(extension) == 0;
}

// The entries of the directory `path` that are not an earlier export of a directory format: its files,
// or the scratch of them a killed write left.
py::list foreign_entries(py::object path) {
    py::list foreign;
    for (py::handle name : tk::call("os", "listdir", path)) {
        bool own = tk::contains(zorv_files(), name) && is_real_file(os_path("join")(path, name));
        if (!own && !is_scratch(path, name, zorv_files(), false)) foreign.append(name);
    }
    return foreign;
}

// Refuses, in the caller's words and before any work, a path that `fmt` cannot be written at: the writers
// would otherwise fail only at their last step, the rename onto it, naming their scratch file.
void check_save_path(py::handle fmt, py::object given, py::handle entry) {
    std::string head = tk::format("save_as({!r}) cannot write {!r}", fmt, given);
    py::object path = os_path("abspath")(given);
    // The directories above are made as needed: the nearest that exists must be one.
    py::object above = os_path("dirname")(path);
    while (!lexists(above) && !tk::equal(os_path("dirname")(above), above)) above = os_path("dirname")(above);
    if (lexists(above) && !tk::truth(os_path("isdir")(above)))
        tk::raise(PyExc_NotADirectoryError, tk::format("{}: {!r} is a file, not a directory", head, above));
    const std::string again = tk::format(": give the path of a new directory, or of one that holds an earlier {!r} "
                                         "export",
                                         fmt);
    if (!is_directory_format(entry)) {
        if (!tk::truth(os_path("isdir")(path))) return;
        py::object extension = entry.is_none() ? py::object(py::none()) : py::object(entry.attr("extension"));
        std::string example = PyUnicode_Check(extension.ptr())
                                  ? tk::format(", such as {!r}", os_path("join")(given, "model." + tk::str(extension)))
                                  : std::string();
        tk::raise(PyExc_IsADirectoryError,
                  tk::format("{}: it is a directory; give the path of the file to write{}", head, example));
    }
    if (!lexists(path)) return;
    if (!is_real_dir(path))
        tk::raise(PyExc_NotADirectoryError,
                  tk::format("{}: it is {}, and a {!r} export is a directory{}", head,
                             tk::truth(os_path("islink")(path)) ? "a link" : "a file", fmt, again));
    // Another export of the format is replaced, as a file format replaces a file; the caller's own files
    // are not mixed with it.
    py::list foreign = foreign_entries(path);
    if (py::len(foreign) != 0) {
        py::list names = tk::builtin("sorted")(foreign);
        std::string shown;
        for (size_t i = 0; i < std::min<size_t>(py::len(names), 3); ++i)
            shown += (i ? ", " : "") + tk::repr(names[i]);
        if (py::len(names) > 3) shown += ", ...";
        tk::raise(PyExc_FileExistsError,
                  tk::format("{}: the directory holds {} of its own ({}), and a {!r} export is a directory of its "
                             "own{}",
                             head, py::len(names) == 1 ? "an entry" : "entries", shown, fmt, again));
    }
}

py::object save_as(py::object model, py::object fmt, py::kwargs kwargs) {
    tk::Module mod(MODULE);
    if (!tk::contains(kwargs, "path")) tk::raise(tk::TypeError(), "save_as() needs the keyword argument 'path'");
    py::object path = tk::call("os", "fspath", kwargs["path"]);
    py::object entry = format_entry(fmt);
    // Nothing is written before the format, its options and the path are known to do: the adaptor judges
    // the options as a run's configuration check does, but those a format's own writer lists, which a run
    // adds itself (its `arguments`); a writer that takes any option leaves none to judge.
    py::object check = py::getattr(model, "_check_export_options", py::none());
    py::object own = entry.is_none() ? py::object(py::none()) : py::object(entry.attr("options"));
    bool takes_any_option = !entry.is_none() && !entry.attr("writer").is_none() && own.is_none();
    if (!check.is_none() && !takes_any_option) {
        py::dict judged;
        for (auto item : kwargs)
            if (own.is_none() || !tk::contains(own, item.first)) judged[item.first] = item.second;
        check(fmt, judged);
    }
    check_save_path(fmt, path, entry);
    py::object writer = entry.is_none() ? py::object(py::none()) : py::object(entry.attr("writer"));
    if (!writer.is_none()) {
        py::dict options;
        py::object accepted = entry.attr("options");
        for (auto item : kwargs) {
            if (tk::equal(item.first, "path")) continue;
            if (!accepted.is_none() && !tk::contains(accepted, item.first))
                mod.debug(tk::format("Export option '{}' does not apply to the format '{}'", item.first, fmt));
            options[item.first] = item.second;
        }
        make_parent_dir(path);
        py::object code = writer(model, path, options);
        return code.is_none() ? py::object(py::int_(0)) : code;
    }
    py::object native = py::getattr(model, "_save_framework_format", py::none());
    if (native.is_none())
        tk::raise(tk::Module(MODULE).attr("NotSupportedError"),
                  tk::format("model '{}' cannot be exported as {!r}: its framework adaptor writes no native formats",
                             model.attr("name"), fmt));
    make_parent_dir(path);
    py::dict options(kwargs);
    options["path"] = path;
    py::object code = native(fmt, **options);
    return code.is_none() ? py::object(py::int_(0)) : code;
}

void define_export_format(py::module_& m) {
    tk::ClassBuilder(m, "ExportFormat")
        .doc(R"(One export format of the registry `EXPORT_FORMATS`.

Parameters
----------
name : str
    The name a configuration's 'export' 'format' gives.
extension : str or callable
    The file extension ('' for a directory named by the stem alone), or extension(framework) giving it.
writer : callable or None
    writer(model, path, options) writes the file; None leaves the format to the framework adaptor's `_save_framework_format`.
arguments : callable or None
    arguments(options, request) completes a copy of the export options for one export; `request` is an ExportRequest.
options : tuple or None
    The options the writer uses (others are noted and ignored); None: all.
requestable : bool
    False for a file the run always writes (the model file), which a configuration does not name.
configure : callable or None
    configure(export, config, default_export) completes a copy of the caller's 'export' section, or the default one, when the configuration names this format alone.
adaptor_checks : bool or None
    Whether the adaptor's `check_export_options` judges a request of this format before the run; None: when the adaptor writes it (no `writer`).

Example
-------
>>> register_export_format(ExportFormat('txt', 'txt', writer=lambda model, path, options: open(path, 'w').write(str(model)))))")
        .def_fields("name, extension, writer=None, arguments=None, options=None, requestable=True, configure=None, "
                    "adaptor_checks=None")
        .def_property("checked_by_adaptor",
                      [](py::object self) {
                          py::object checks = self.attr("adaptor_checks");
                          return checks.is_none() ? self.attr("writer").is_none() : tk::truth(checks);
                      },
                      "Whether the adaptor's `check_export_options` is given this format to judge.")
        .def("file_path(self, root, stem, framework=None)", &file_path,
             "The absolute path of the export `stem` below `root` in this format.")
        .def("__repr__(self)",
             [](py::object self) { return py::str(tk::format("ExportFormat({!r})", self.attr("name"))); })
        .finish();
}

void register_builtin_formats(py::module_& m) {
    py::object Format = m.attr("ExportFormat");
    py::object none = py::none();
    py::tuple zorv_options(std::size(ZORV_OPTIONS));
    for (size_t i = 0; i < std::size(ZORV_OPTIONS); ++i) zorv_options[i] = py::str(ZORV_OPTIONS[i]);
    auto function = [&](tk::Decl decl, auto body) { return tk::def_function(m, decl, body); };
    py::object onnx_setup = function("_onnx_configure(export, config, default_export)", &onnx_configure);
    py::object native_setup = function("_native_configure(export, config, default_export)", &native_configure);
    // The adaptor writes these four and judges their options.
    register_export_format(Format("onnx", "onnx", none, function("_onnx_arguments(options, request)", &onnx_arguments),
                                  py::arg("configure") = onnx_setup));
    register_export_format(Format("jit", "pt", none, function("_jit_arguments(options, request)", &jit_arguments)));
    register_export_format(
        Format("tflite", "tflite", none, function("_tflite_arguments(options, request)", &tflite_arguments)));
    register_export_format(Format("native", m.attr("native_extension"), py::arg("configure") = native_setup));
    // The engine writes these; the adaptor still sees a "zorv" request, whose options it checks.
    register_export_format(Format("zorv", "", function("_write_zorv(model, path, options)", &write_zorv),
                                  function("_zorv_arguments(options, request)", &zorv_arguments), zorv_options,
                                  py::arg("adaptor_checks") = true));
    register_export_format(Format("pkl", "pkl", function("_write_model_file(model, path, options)", &write_model_file),
                                  none, py::tuple(), false));
}

}  // namespace

void define_formats(py::module_& m) {
    tk::def_function(m, "check_export_config(framework, config)", &check_export_config,
                     "Refuses, as a configuration mistake, an export request the run could not honour at its end: "
                     "an export root that cannot be written to, or what the adaptor's `check_export_options` "
                     "refuses.");
    tk::def_function(m, "native_extension(framework)",
                     [](py::object framework) { return py::getattr(framework, "native_extension", py::str("h5")); },
                     "The file extension of the adaptor's own model format ('native').");
    tk::def_function(m, "save_as(model, fmt, /, **options)", &save_as,
                     "Writes `model` in the format `fmt` to the option `path`: through the format's writer in "
                     "EXPORT_FORMATS, else through the model's `_save_framework_format`, once the model's "
                     "`_check_export_options(fmt, options)` (when it has one) and the check of the path passed. "
                     "Returns 0 or the writer's code; failures raise.");
    tk::make_namedtuple(m, "ExportRequest", {"device", "data_splits", "reference", "dynamic_output"});
    define_export_format(m);
    tk::def_function(m, "register_export_format(fmt)", &register_export_format,
                     "Adds (or replaces) the ExportFormat `fmt` under its name in EXPORT_FORMATS and returns it; "
                     "the configuration accepts its name from then on.");
    tk::def_function(m, "export_format_entry(fmt)", &format_entry,
                     "The registered ExportFormat named `fmt`, or None.");
    m.attr("EXPORT_FORMATS") = py::dict();
    register_builtin_formats(m);
}

}  // namespace exports
