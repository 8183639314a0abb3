// Encrypted, authenticated object files for the cache and the loop checkpoints.
//
// An object is pickled into memory, sealed with Fernet (AES-CBC + HMAC-SHA256, from the
// `cryptography` package) and written atomically: a temporary file in the target directory is
// written, flushed to disk and renamed over the target, so an interrupted write never leaves a
// half-written file nor destroys the previous one. Reading authenticates the whole token before a
// single byte is unpickled; a file that fails raises BrenholtIntegrityError, an OSError, which the
// cache counts as a miss.
//
// A file may be bound to a text (the cache binds each entry to its own file name): the text is
// sealed with the payload, and reading with another binding fails authentication like a tampered
// file, so a genuine file moved under another name is never taken for that name's entry.
//
// Keying (no key is built in): the environment variable BRENHOLT_KEY holds the key itself; else
// the file named by BRENHOLT_KEY_FILE; else "brenholt.key" in the engine home ($TARVELO_HOME, or
// ~/.tarvelo). A missing key file is created atomically with mode 0600 (written and synced under a
// temporary name, then linked in place, so no reader ever sees a partial key and two processes never
// install different keys); a key file that other users may read or write is refused. A key made where
// BRENHOLT_KEY_FILE named no file is reported by check_key, for the caller to say. A key that
// cannot be used raises BrenholtKeyError, an OSError naming where the key came from.
#include "toolkit/files.hpp"
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
};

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

// Refuses a key file that is a folder, that is not the user's own or that others may read or write.
void check_key_file(const std::string& path) {
    py::object st = os().attr("stat")(path);
    long mode = py::cast<long>(st.attr("st_mode"));
    // Said first: a folder's mode is not what is wrong with it.
    if (tk::truth(tk::call("stat", "S_ISDIR", mode)))
        tk::raise(PyExc_IsADirectoryError,
                  tk::format("key file {} is a folder; name a file in it (a new key is made where none exists)", path));
    if (mode & 077)
        tk::raise(PyExc_PermissionError,
                  tk::format("key file {} is open to other users (mode {}); restrict it to 0600", path,
                             tk::percent("%o", py::int_(mode & 0777))));
    if (py::hasattr(os(), "geteuid") && !py::object(st.attr("st_uid")).equal(os().attr("geteuid")()))
        tk::raise(PyExc_PermissionError, tk::format("key file {} belongs to another user", path));
}

[[noreturn]] void raise_key_error(const std::string& text) { tk::raise(tk::Module(MODULE).attr("BrenholtKeyError"), text); }

// The variable holds the key itself: there is no file to remove, the variable is what to mend.
[[noreturn]] void raise_env_key_error(py::handle why) {
    raise_key_error(tk::format("the key in the environment variable BRENHOLT_KEY is unusable ({}); set it "
                               "to 32 url-safe base64-encoded bytes (44 characters, as "
                               "cryptography.fernet.Fernet.generate_key() makes them), or unset it to use "
                               "the key file {}",
                               why, key_path()));
}

// The sealer made from `key`, which must be one Fernet accepts; `origin` names where the key came
// from in the error.
py::object sealer(py::bytes key, const std::string& origin) {
    try {
        return tk::lookup("cryptography.fernet", "Fernet")(key);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (origin == "BRENHOLT_KEY") raise_env_key_error(e.value());
        raise_key_error(tk::format("the key in {} is unusable ({}); it must be 32 url-safe base64-encoded bytes. "
                                   "Remove the file to have a new key made (files sealed with the old key are "
                                   "then recomputed)",
                                   origin, e.value()));
    }
}

py::object read_key_file(const std::string& path) {
    check_key_file(path);
    py::object f = tk::builtin("open")(path, "rb");
    py::object data = tk::with_context(f, [](py::object fh) { return fh.attr("read")(); });
    return sealer(data.attr("strip")(), path);
}

// What the last key made at the path BRENHOLT_KEY_FILE names said of it, for check_key to hand on: a
// mistyped path would otherwise seal the cache with a new key nobody meant, the intended key unused.
std::string made_from_variable;

py::object create_key_file(const std::string& path) {
    py::object o = os();
    py::object dir = o.attr("path").attr("dirname")(o.attr("path").attr("abspath")(path));
    bool had_dir = tk::truth(o.attr("path").attr("isdir")(dir));
    o.attr("makedirs")(dir, 0700, py::arg("exist_ok") = true);
    if (tk::truth(env_get("BRENHOLT_KEY_FILE")))
        made_from_variable = tk::format(
            "BRENHOLT_KEY_FILE names {}, which did not exist: a new key was made there{}; files sealed with "
            "another key are not read but computed again",
            path, had_dir ? std::string() : tk::format(" (and its folder {})", dir));
    py::bytes key = tk::lookup("cryptography.fernet", "Fernet").attr("generate_key")();
    // The whole key is written and synced under a private temporary name, then linked to the real
    // name: the link is atomic and fails when another process got there first, whose key is then used.
    try {
        tk::atomic_write(py::str(path), key, true, true);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileExistsError)) return read_key_file(path);
        throw;
    }
    return sealer(key, path);
}

// The sealer of the key in force: BRENHOLT_KEY, else the key file, made on first use.
py::object fernet() {
    py::object from_env = env_get("BRENHOLT_KEY");
    if (tk::truth(from_env)) {
        // Checked, not replaced: the decoder would drop a replacement character and might take the rest.
        if (!tk::truth(from_env.attr("isascii")())) raise_env_key_error(py::str("it holds characters other than ASCII"));
        return sealer(from_env.attr("encode")("ascii"), "BRENHOLT_KEY");
    }
    std::string path = key_path();
    if (tk::truth(os().attr("path").attr("exists")(path))) return read_key_file(path);
    return create_key_file(path);
}

// Sealed plaintext: MAGIC, the binding's length (4 bytes, big-endian), the binding, the pickle.
const char MAGIC[] = "BHB1";
const size_t MAGIC_LEN = 4;

py::bytes frame(const std::string& binding, py::bytes pickled) {
    std::string head(MAGIC, MAGIC_LEN);
    uint32_t n = static_cast<uint32_t>(binding.size());
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>((n >> shift) & 0xff));
    head += binding;
    return py::bytes(head + std::string(pickled));
}

[[noreturn]] void raise_integrity(const std::string& path, const std::string& why) {
    tk::raise(tk::Module(MODULE).attr("BrenholtIntegrityError"), tk::format("{} {}; it was not loaded", path, why));
}

// The pickle inside a sealed plaintext, after checking the binding when one is expected.
py::bytes unframe(const std::string& path, const std::string& plain, py::object binding) {
    size_t head = MAGIC_LEN + 4;
    if (plain.size() < head || plain.compare(0, MAGIC_LEN, MAGIC) != 0)
        raise_integrity(path, "is not in the current file format");
    uint32_t n = 0;
    for (size_t i = MAGIC_LEN; i < head; ++i) n = (n << 8) | static_cast<unsigned char>(plain[i]);
    if (plain.size() < head + n) raise_integrity(path, "is not in the current file format");
    std::string stored = plain.substr(head, n);
    if (!binding.is_none() && stored != py::cast<std::string>(binding))
        raise_integrity(path, tk::format("holds the entry of {!r}, not of {!r}", py::str(stored), binding));
    return py::bytes(plain.substr(head + n));
}

// The largest file this library writes, and so reads (a module global, read at each call).
unsigned long long max_file_bytes() { return tk::lookup(MODULE, "MAX_FILE_BYTES").cast<unsigned long long>(); }

py::object encrypt(py::object obj, std::string path, py::object pickler_function, py::object binding) {
    py::object buf = tk::call("io", "BytesIO");
    if (pickler_function.is_none()) pickler_function = tk::lookup("pickle", "Pickler");
    pickler_function(buf).attr("dump")(obj);
    std::string bound = binding.is_none() ? std::string() : py::cast<std::string>(binding);
    py::bytes token = fernet().attr("encrypt")(frame(bound, buf.attr("getvalue")()));
    unsigned long long limit = max_file_bytes();
    if (py::len(token) > limit)
        tk::raise_object(PyExc_OSError, py::make_tuple(tk::lookup("errno", "EFBIG"),
                                                tk::format("the sealed object takes {} bytes, more than the {} bytes "
                                                           "a file of this library may hold",
                                                           py::len(token), limit),
                                                path));
    tk::atomic_write(py::str(path), token, true);
    return py::none();
}

py::object decrypt(std::string path, bool raise_on_miss, py::object unpickler_function, py::object binding) {
    std::string data;
    tk::FileRead read;
    try {
        // Never a link: the library writes its files in place, so a link is planted, and what it
        // leads to (a device, another user's file) is not read.
        read = tk::read_regular_file(py::str(path), data, max_file_bytes(), false);
    } catch (py::error_already_set& e) {
        if (!raise_on_miss && e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
    if (read == tk::FileRead::not_regular) raise_integrity(path, "is not a regular file");
    if (read == tk::FileRead::too_large)
        raise_integrity(path, tk::format("is larger than any file this library writes ({} bytes)", max_file_bytes()));
    py::bytes token(data);
    data = std::string();
    py::bytes plain;
    try {
        plain = fernet().attr("decrypt")(token);
    } catch (py::error_already_set& e) {
        if (!e.matches(tk::lookup("cryptography.fernet", "InvalidToken"))) throw;
        raise_integrity(path, "failed authentication (tampered, damaged or written with another key)");
    }
    py::bytes pickled = unframe(path, std::string(plain), binding);
    if (unpickler_function.is_none()) unpickler_function = tk::lookup("pickle", "Unpickler");
    return unpickler_function(tk::call("io", "BytesIO", pickled)).attr("load")();
}

}  // namespace

PYBIND11_MODULE(brenholt_encryption, m) {
    m.doc() = "Encrypted, authenticated and atomically written object files.";
    auto error_type = [&m](const char* name, const char* doc) {
        m.attr(name) = tk::builtin("type")(name, py::make_tuple(py::handle(PyExc_OSError)),
                                           py::dict(py::arg("__module__") = MODULE, py::arg("__doc__") = doc));
    };
    error_type("BrenholtIntegrityError", "A file that failed authentication; its content was not read.");
    // 4 GiB: the sealed form of about 3 GiB of pickled state (a model's weights with its optimizer's),
    // which a run on one machine's memory does not exceed; it bounds what a read may take.
    m.attr("MAX_FILE_BYTES") = py::int_(4ULL << 30);
    error_type("BrenholtKeyError", "The encryption key is missing, damaged or refused; nothing was read or written.");
    tk::def_function(m, "encrypt(obj, path, pickler_function=None, binding=None)", &encrypt,
                     "Pickles `obj` through `pickler_function(file)` and writes it sealed to `path`, atomically, "
                     "bound to the text `binding` when given.");
    tk::def_function(m, "decrypt(path, raise_on_miss=True, unpickler_function=None, binding=None)", &decrypt,
                     "Reads the object sealed in `path`; authenticates before unpickling. A missing file is None "
                     "when `raise_on_miss` is false. With `binding`, a file bound to another text fails like a "
                     "tampered one.");
    tk::def_function(m, "key_path()", &key_path, "The key file used when BRENHOLT_KEY is not set.");
    tk::def_function(m, "check_key()", []() -> py::object {
        made_from_variable.clear();
        fernet();
        std::string made;
        made.swap(made_from_variable);
        if (made.empty()) return py::none();
        return py::str(made);
    },
                     "Raises what the first sealed file would meet with the key in force (BrenholtKeyError, or the "
                     "key file's OSError); makes the key file when there is none, as that file would. Returns what "
                     "to say of a key it made at the path BRENHOLT_KEY_FILE names, else None.");
}
