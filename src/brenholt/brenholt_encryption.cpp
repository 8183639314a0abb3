// Encrypted, authenticated object files for the cache and the loop checkpoints.
//
// An object is pickled into memory, sealed with Fernet (AES-CBC + HMAC-SHA256, from the
// `cryptography` package) and written atomically: a temporary file in the target directory is
// written, flushed to disk and renamed over the target, so an interrupted write never leaves a
// half-written file nor destroys the previous one. Reading authenticates the whole token before a
// single byte is unpickled; a file that fails raises BrenholtIntegrityError, an OSError, which the
// cache counts as a miss.
//
// Keying (no key is built in): the environment variable BRENHOLT_KEY holds the key itself; else
// the file named by BRENHOLT_KEY_FILE; else "brenholt.key" in the engine home ($TARVELO_HOME, or
// ~/.tarvelo). A missing key file is created with mode 0600 (O_EXCL, so two processes never
// write different keys); a key file that other users may read or write is refused.
#include "toolkit/toolkit.hpp"

namespace {

const char* MODULE = "brenholt.brenholt_encryption";

py::object os() { return tk::import("os"); }
py::object env_get(const char* name) { return os().attr("environ").attr("get")(name); }

std::string default_key_path() {
    py::object home = env_get("TARVELO_HOME");
    if (!tk::truth(home)) home = os().attr("path").attr("join")(tk::call("os.path", "expanduser", "~"), ".tarvelo");
    return py::cast<std::string>(os().attr("path").attr("join")(home, "brenholt.key"));
}

std::string key_path() {
    py::object path = env_get("BRENHOLT_KEY_FILE");
    return tk::truth(path) ? py::cast<std::string>(path) : default_key_path();
}

// Refuses a key file that is not the user's own or that others may read or write.
void check_key_file(const std::string& path) {
    py::object st = os().attr("stat")(path);
    long mode = py::cast<long>(st.attr("st_mode"));
    if (mode & 077)
        tk::raise(PyExc_PermissionError,
                  tk::format("key file {} is open to other users (mode {}); restrict it to 0600", path,
                             tk::percent("%o", py::int_(mode & 0777))));
    if (py::hasattr(os(), "geteuid") && !py::object(st.attr("st_uid")).equal(os().attr("geteuid")()))
        tk::raise(PyExc_PermissionError, tk::format("key file {} belongs to another user", path));
}

py::bytes read_key_file(const std::string& path) {
    check_key_file(path);
    py::object f = tk::builtin("open")(path, "rb");
    py::object data = tk::with_context(f, [](py::object fh) { return fh.attr("read")(); });
    return data.attr("strip")();
}

py::bytes create_key_file(const std::string& path) {
    py::object o = os();
    py::object dir = o.attr("path").attr("dirname")(path);
    if (tk::truth(dir)) o.attr("makedirs")(dir, 0700, py::arg("exist_ok") = true);
    py::bytes key = tk::lookup("cryptography.fernet", "Fernet").attr("generate_key")();
    int flags = py::cast<int>(o.attr("O_WRONLY")) | py::cast<int>(o.attr("O_CREAT")) |
                py::cast<int>(o.attr("O_EXCL"));
    py::object fd;
    try {
        fd = o.attr("open")(path, flags, 0600);
    } catch (py::error_already_set& e) {
        // Another process created it first: use its key.
        if (e.matches(PyExc_FileExistsError)) return read_key_file(path);
        throw;
    }
    try {
        o.attr("write")(fd, key);
        o.attr("fsync")(fd);
    } catch (...) {
        o.attr("close")(fd);
        throw;
    }
    o.attr("close")(fd);
    return key;
}

py::object key() {
    py::object from_env = env_get("BRENHOLT_KEY");
    if (tk::truth(from_env)) return from_env.attr("encode")("ascii");
    std::string path = key_path();
    if (tk::truth(os().attr("path").attr("exists")(path))) return read_key_file(path);
    return create_key_file(path);
}

py::object fernet() { return tk::lookup("cryptography.fernet", "Fernet")(key()); }

// Writes `data` to `path` through a temporary file in the same directory, synced before the rename.
void atomic_write(const std::string& path, py::bytes data) {
    py::object o = os();
    py::object dir = o.attr("path").attr("dirname")(o.attr("path").attr("abspath")(path));
    py::tuple made = tk::call("tempfile", "mkstemp", py::arg("dir") = dir, py::arg("prefix") = ".tmp-",
                              py::arg("suffix") = ".part");
    py::object fd = made[0], tmp = made[1];
    try {
        try {
            py::object view = tk::builtin("memoryview")(data);
            size_t total = py::len(view), done = 0;
            while (done < total) done += py::cast<size_t>(o.attr("write")(fd, view[py::slice(done, total, 1)]));
            o.attr("fsync")(fd);
        } catch (...) {
            o.attr("close")(fd);
            throw;
        }
        o.attr("close")(fd);
        o.attr("replace")(tmp, path);
    } catch (...) {
        // Keep the previous file; drop the partial one.
        try {
            o.attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

py::object encrypt(py::object obj, std::string path, py::object pickler_function) {
    py::object buf = tk::call("io", "BytesIO");
    if (pickler_function.is_none()) pickler_function = tk::lookup("pickle", "Pickler");
    pickler_function(buf).attr("dump")(obj);
    py::bytes token = fernet().attr("encrypt")(buf.attr("getvalue")());
    atomic_write(path, token);
    return py::none();
}

py::object decrypt(std::string path, bool raise_on_miss, py::object unpickler_function) {
    py::bytes token;
    try {
        py::object f = tk::builtin("open")(path, "rb");
        token = tk::with_context(f, [](py::object fh) { return fh.attr("read")(); });
    } catch (py::error_already_set& e) {
        if (!raise_on_miss && e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
    py::object plain;
    try {
        plain = fernet().attr("decrypt")(token);
    } catch (py::error_already_set& e) {
        if (!e.matches(tk::lookup("cryptography.fernet", "InvalidToken"))) throw;
        tk::raise(tk::lookup(MODULE, "BrenholtIntegrityError"),
                  tk::format("{} failed authentication (tampered, damaged or written with another key); "
                             "it was not loaded",
                             path));
    }
    if (unpickler_function.is_none()) unpickler_function = tk::lookup("pickle", "Unpickler");
    return unpickler_function(tk::call("io", "BytesIO", plain)).attr("load")();
}

}  // namespace

PYBIND11_MODULE(brenholt_encryption, m) {
    m.doc() = "Encrypted, authenticated and atomically written object files.";
    py::object error = tk::builtin("type")(
        "BrenholtIntegrityError", py::make_tuple(py::handle(PyExc_OSError)),
        py::dict(py::arg("__module__") = MODULE,
                 py::arg("__doc__") = "A file that failed authentication; its content was not read."));
    m.attr("BrenholtIntegrityError") = error;
    tk::def_function(m, "encrypt", &encrypt, py::arg("obj"), py::arg("path"), py::arg("pickler_function") = py::none(),
          "Pickles `obj` through `pickler_function(file)` and writes it sealed to `path`, atomically.");
    tk::def_function(m, "decrypt", &decrypt, py::arg("path"), py::arg("raise_on_miss") = true,
          py::arg("unpickler_function") = py::none(),
          "Reads the object sealed in `path`; authenticates before unpickling. A missing file is None "
          "when `raise_on_miss` is false.");
    tk::def_function(m, "key_path", &key_path, "The key file used when BRENHOLT_KEY is not set.");
}
