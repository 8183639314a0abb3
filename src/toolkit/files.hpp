// Files the engine writes, whole or not at all (exports, cache entries, keys).
#pragma once

#include "toolkit/toolkit.hpp"

namespace tk {

// Writes `data` to `path` through a temporary file in the same directory, synced before it is
// renamed into place: a failed write leaves the previous file, never a partial one. The temporary
// file is created exclusively (never through a planted link); `owner_only` makes it 0600 (secrets,
// cache entries), else it gets the process's usual permissions (exports others read). With
// `keep_existing` the file is linked into place instead: FileExistsError when `path` exists (a
// concurrent writer got there first), which is then left as it is.
void atomic_write(py::handle path, py::bytes data, bool owner_only, bool keep_existing = false);

}  // namespace tk
