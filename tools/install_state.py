"""How tarvelo-engine is installed, for the Makefile: whether the install serves a checkout as it is.

    python tools/install_state.py check TREE    exits 0 when the install is current for TREE: an
        editable install of TREE made after its pyproject.toml last changed, or a plain install of TREE
        whose recorded stamp is that of TREE's sources now; 2 for an editable install of TREE older than
        its pyproject.toml (its dependencies or entry points may have changed: `make dev`); 3 for
        anything else, no install included (`make install`)
    python tools/install_state.py stamp TREE    prints the stamp of TREE's sources
    python tools/install_state.py record TREE STAMP    after a plain install of TREE: keeps STAMP in it

Any other exit status is a check that failed: it tells nothing about the install.

A plain install is a copy: whether it is current cannot be told from the files' times (a checkout
switched to another branch and back has new times and the same sources), so it carries a stamp, a
digest of the sources the build reads (every file git tracks or would track under src/, CMakeLists.txt
and pyproject.toml, edits not yet committed included), taken before the build started. Without git,
or outside a repository, there is no stamp and a plain install is never taken as current.
"""
import hashlib
import importlib.metadata as md
import json
import pathlib
import subprocess
import sys

DIST = "tarvelo-engine"
STAMP_FILE = "tarvelo_source_stamp"
# What the build reads: the README only feeds the package's description.
SOURCES = ("src", "CMakeLists.txt", "pyproject.toml")


def source_stamp(tree):
    """A digest of the build's sources in `tree`, or None when git cannot list them."""
    try:
        listed = subprocess.run(["git", "-C", str(tree), "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard", "--", *SOURCES],
                                capture_output=True, check=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    digest = hashlib.sha256()
    for name in sorted(set(listed.decode().split("\0")) - {""}):
        path = pathlib.Path(tree, name)
        if not path.is_file():  # tracked, deleted since: not part of the build
            continue
        digest.update(name.encode() + b"\0" + hashlib.sha256(path.read_bytes()).digest())
    return digest.hexdigest()


def installed():
    """The first tarvelo-engine distribution on the path, as the interpreter imports it, or None."""
    return next(iter(md.distributions(name=DIST)), None)


def metadata_dir(dist):
    """The directory of the distribution's metadata (its METADATA file's), or None."""
    found = [f.locate() for f in dist.files or () if f.name == "METADATA"]
    return pathlib.Path(found[0]).parent if found else None


def install_kind(dist, tree):
    """"editable" or "plain" for an install made from `tree`, else None."""
    origin = json.loads(dist.read_text("direct_url.json") or "{}") if dist else {}
    if origin.get("url") != pathlib.Path(tree).resolve().as_uri():
        return None
    return "editable" if origin.get("dir_info", {}).get("editable") else "plain"


def check(tree):
    dist = installed()
    kind = install_kind(dist, tree)
    where = metadata_dir(dist) if kind else None
    if where is None:
        return 3
    if kind == "editable":
        stale = where.joinpath("METADATA").stat().st_mtime < pathlib.Path(tree, "pyproject.toml").stat().st_mtime
        return 2 if stale else 0
    recorded = where / STAMP_FILE
    stamp = source_stamp(tree)
    return 0 if stamp and recorded.is_file() and recorded.read_text().strip() == stamp else 3


def record(tree, stamp):
    """Keeps `stamp` in the metadata of a plain install of `tree`, listed in its RECORD so that pip
    removes it with the install (a file pip does not know outlives a reinstall, and would vouch for
    the next one)."""
    dist = installed()
    where = metadata_dir(dist) if install_kind(dist, tree) == "plain" else None
    if where is None or not stamp:
        return 0
    (where / STAMP_FILE).write_text(stamp + "\n")
    listing = where / "RECORD"
    entry = f"{where.name}/{STAMP_FILE},,"
    lines = listing.read_text().splitlines() if listing.is_file() else []
    if entry not in lines:
        listing.write_text("\n".join([*lines, entry]) + "\n")
    return 0


def main(argv):
    command, tree = argv[1], argv[2]
    if command == "check":
        return check(tree)
    if command == "stamp":
        print(source_stamp(tree) or "")
        return 0
    if command == "record":
        return record(tree, argv[3] if len(argv) > 3 else "")
    raise SystemExit(f"install_state.py: unknown command {command!r}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
