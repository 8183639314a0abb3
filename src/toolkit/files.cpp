#include "toolkit/files.hpp"

namespace tk {

void atomic_write(py::handle path, py::bytes data, bool owner_only, bool keep_existing) {
    py::object os = import("os");
    py::object target = os.attr("path").attr("abspath")(path);
    py::object dir = os.attr("path").attr("dirname")(target);
    py::object fd, tmp;
    if (owner_only) {
        py::tuple made = call("tempfile", "mkstemp", py::arg("dir") = dir, py::arg("prefix") = ".tmp-",
                              py::arg("suffix") = ".part");
        fd = made[0];
        tmp = made[1];
    } else {
        tmp = os.attr("path").attr("join")(dir, py::str(".") + os.attr("path").attr("basename")(target) +
                                                    py::str("." + str(call("secrets", "token_hex", 8)) + ".part"));
        py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
        fd = os.attr("open")(tmp, flags, 0666);
    }
    try {
        try {
            py::object view = builtin("memoryview")(data);
            size_t total = py::len(view), done = 0;
            while (done < total) done += py::cast<size_t>(os.attr("write")(fd, view[py::slice(done, total, 1)]));
            os.attr("fsync")(fd);
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
        os.attr(keep_existing ? "link" : "replace")(tmp, target);
    } catch (...) {
        // Keep the previous file; drop the partial one.
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    if (keep_existing) {
        // The file is in place; a temporary name left behind is only litter.
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
    }
}

}  // namespace tk
