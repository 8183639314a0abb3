// Files the engine writes, whole or not at all (exports, cache entries, keys).
#pragma once

#include "toolkit/toolkit.hpp"

#include <functional>

namespace tk {

// Writes `data` to `path` through a temporary file in the same directory, synced before it is
// renamed into place: a failed write leaves the previous file, never a partial one. The temporary
// file is created exclusively (never through a planted link); `owner_only` makes it 0600 (secrets,
// cache entries), else it gets the process's usual permissions (exports others read). With
// `keep_existing` the file is linked into place instead: FileExistsError when `path` exists (a
// concurrent writer got there first), which is then left as it is.
void atomic_write(py::handle path, py::bytes data, bool owner_only, bool keep_existing = false);

// As atomic_write, with the content written by `fill` into the temporary file's descriptor (an int),
// so that a large file goes out in pieces and is never held whole: `fill` must have written all of it
// (anything it buffers, flushed) when it returns; the descriptor is synced and closed here. An
// exception from `fill` removes the temporary file and leaves `path` as it was.
void atomic_write_with(py::handle path, bool owner_only, bool keep_existing,
                       const std::function<void(py::handle fd)>& fill);

// Writes all of `data` (bytes or any contiguous buffer) to the descriptor `fd`, retrying short writes.
void write_all(py::handle fd, py::handle data);

// What read_regular_file found at its path.
enum class FileRead { whole, not_regular, too_large };

// Reads the file at `path` whole into `out` when it is a regular file of at most `max_bytes`, through
// one open descriptor (so what was checked is what is read): a device, a fifo or a directory is never
// read (`not_regular`; with `follow_links` false a link is not followed and counts as one), and a
// file larger than the bound, or one that grows past it while read, is not read beyond it
// (`too_large`). Operating-system errors (a missing file, a refused permission) raise OSError.
FileRead read_regular_file(py::handle path, std::string& out, unsigned long long max_bytes, bool follow_links = true);

}  // namespace tk
