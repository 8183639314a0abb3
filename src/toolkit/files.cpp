/*
 * Writes files whole or not at all, and reads regular files up to a size bound. atomic_write hands
 * write_all to atomic_write_with, which fills a temporary file in the target's directory, syncs
 * and closes it, then replaces or hard-links it into place, removing the temporary on any failure.
 * read_regular_file checks the path with stat or lstat, then opens it and checks the descriptor
 * again before reading it in 64 KiB chunks.
 */
#include "toolkit/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tk {

void write_all(py::handle fd, py::handle data) {
    py::object os = import("os");
    // Casting to bytes makes len() count bytes whatever the buffer's item size, and slicing a
    // memoryview does not copy.
    py::object view = builtin("memoryview")(data).attr("cast")("B");
    // os.write may write fewer bytes than asked, so each pass resumes at the count it returned.
    size_t total = py::len(view), done = 0;
    while (done < total) done += py::cast<size_t>(os.attr("write")(fd, view[py::slice(done, total, 1)]));
}

void atomic_write(py::handle path, py::bytes data, bool owner_only, bool keep_existing) {
    atomic_write_with(path, owner_only, keep_existing, [&data](py::handle fd) { write_all(fd, data); });
}

void atomic_write_with(py::handle path, bool owner_only, bool keep_existing,
                       const std::function<void(py::handle fd)>& fill) {
    py::object os = import("os");
    py::object target = os.attr("path").attr("abspath")(path);
    py::object dir = os.attr("path").attr("dirname")(target);
    py::object fd, tmp;
    if (owner_only) {
        // mkstemp opens exclusively with mode 0600.
        py::tuple made = call("tempfile", "mkstemp", py::arg("dir") = dir, py::arg("prefix") = ".tmp-",
                              py::arg("suffix") = ".part");
        fd = made[0];
        tmp = made[1];
    } else {
        // A hidden name with 16 random hex digits keeps concurrent writers in one directory apart.
        tmp = os.attr("path").attr("join")(dir, py::str(".") + os.attr("path").attr("basename")(target) +
                                                    py::str("." + str(call("secrets", "token_hex", 8)) + ".part"));
        py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
        // O_EXCL fails on any existing name, a link included; 0666 is narrowed by the umask.
        fd = os.attr("open")(tmp, flags, 0666);
    }
    try {
        try {
            fill(fd);
            // Synced before the rename, so the name never points at content not yet on disk.
            os.attr("fsync")(fd);
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
        // link raises FileExistsError when the target exists; replace swaps it in one step.
        os.attr(keep_existing ? "link" : "replace")(tmp, target);
    } catch (...) {
        // Keep the previous file; drop the partial one.
        try {
            // An unlink failure is swallowed so the original error is what propagates.
            os.attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    if (keep_existing) {
        // The file is in place; a temporary name left behind is only litter.
        try {
            // After link both names share one file, so removing the temporary name leaves the
            // target intact.
            os.attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
    }
}

namespace {

[[noreturn]] void raise_os_error(py::handle path) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

}  // namespace

FileRead read_regular_file(py::handle path, std::string& out, unsigned long long max_bytes, bool follow_links) {
    py::bytes encoded = call("os", "fsencode", path);
    std::string name = encoded.cast<std::string>();
    out.clear();
    // A fifo opened without O_NONBLOCK would wait for a writer; a device is not opened at all.
    struct stat info;
    int found = follow_links ? ::stat(name.c_str(), &info) : ::lstat(name.c_str(), &info);
    if (found != 0) raise_os_error(path);
    if (!S_ISREG(info.st_mode)) return FileRead::not_regular;
    // O_NONBLOCK keeps a fifo swapped in after the stat from blocking the open.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    int fd = ::open(name.c_str(), flags);
    if (fd < 0) {
        if (errno == ELOOP && !follow_links) return FileRead::not_regular;  // replaced by a link meanwhile
        raise_os_error(path);
    }
    Descriptor guard{fd};
    // The path may have changed since stat; only the open descriptor's own status counts.
    if (::fstat(fd, &info) != 0) raise_os_error(path);
    if (!S_ISREG(info.st_mode)) return FileRead::not_regular;
    if (static_cast<unsigned long long>(info.st_size) > max_bytes) return FileRead::too_large;
    out.reserve(static_cast<size_t>(info.st_size));
    char chunk[1 << 16];
    while (true) {
        ssize_t got;
        int error = 0;
        {
            // errno is saved while the lock is still released, before reacquiring it can change
            // errno.
            py::gil_scoped_release unlocked;
            got = ::read(fd, chunk, sizeof chunk);
            error = errno;
        }
        if (got < 0) {
            errno = error;
            if (error == EINTR) {
                // A pending signal handler runs here; if it raises, for example KeyboardInterrupt,
                // the read stops, else it retries.
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                continue;
            }
            raise_os_error(path);
        }
        if (got == 0) break;
        // A file growing while it is read stops at the bound all the same.
        if (out.size() + static_cast<size_t>(got) > max_bytes) {
            out.clear();
            return FileRead::too_large;
        }
        out.append(chunk, static_cast<size_t>(got));
    }
    return FileRead::whole;
}

}  // namespace tk
