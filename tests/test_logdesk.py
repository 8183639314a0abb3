"""Process set-up done by loading tarvelo.logdesk; each load runs in a fresh interpreter."""
import datetime
import importlib.metadata
import os
import re
import subprocess
import sys

import pytest

import tarvelo.logdesk as logdesk

SHOW = "import tarvelo.logdesk as d; print(d.JOB_ID); print(d.TARVELO_HOME); print(d.LOGS_HOME); print(d.LOCAL_FILE_PATH)"


def load(tmp_path, code=SHOW, **env):
    base = {"HOME": str(tmp_path / "user"), "PATH": os.environ.get("PATH", "")}
    base.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=base)


def test_constants_and_log_file_name(tmp_path):
    home = tmp_path / "home"
    out = load(tmp_path, TARVELO_HOME=str(home))
    assert out.returncode == 0, out.stderr
    job_id, tarvelo_home, logs_home, log_file = out.stdout.split()
    assert re.fullmatch(r"[0-9A-F]{8}", job_id)
    assert tarvelo_home == str(home) and logs_home == f"{home}/logs"
    assert log_file == f"{home}/logs/{job_id}-{datetime.datetime.now():%Y-%m-%d}.elog"
    assert (home / "logs").is_dir()


def test_default_home_is_created_below_the_user_home_silently(tmp_path):
    out = load(tmp_path, code="import tarvelo.logdesk")
    assert out.returncode == 0 and out.stdout == ""
    assert (tmp_path / "user" / ".tarvelo" / "logs").is_dir()


def test_a_home_given_with_a_trailing_slash_is_the_same_home(tmp_path):
    out = load(tmp_path, TARVELO_HOME=f"{tmp_path}/h/")
    assert out.returncode == 0, out.stderr
    assert os.path.normpath(out.stdout.split()[2]) == str(tmp_path / "h" / "logs")
    assert (tmp_path / "h" / "logs").is_dir()


def test_existing_log_directory_is_no_error(tmp_path):
    (tmp_path / "h" / "logs").mkdir(parents=True)
    out = load(tmp_path, code="import tarvelo.logdesk", TARVELO_HOME=str(tmp_path / "h"))
    assert (out.returncode, out.stdout) == (0, "")


def test_unwritable_home_is_reported_and_the_process_goes_on_without_a_log_file(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    code = ("import tarvelo.logdesk as d\nd.getLogger('tarvelo.sample').info('still logging')\n"
            "print(d.LOCAL_FILE_PATH)")
    out = load(tmp_path, code=code, TARVELO_HOME=str(blocker))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "still logging\nNone\n"
    assert f"cannot write the log directory {blocker}/logs" in out.stderr
    assert "set TARVELO_HOME to a writable directory" in out.stderr


def test_empty_home_means_the_default_home_never_the_root(tmp_path):
    out = load(tmp_path, TARVELO_HOME="")
    assert out.returncode == 0, out.stderr
    _, home, logs_home, _ = out.stdout.split()
    assert home == str(tmp_path / "user" / ".tarvelo") and logs_home == f"{home}/logs"
    assert (tmp_path / "user" / ".tarvelo" / "logs").is_dir()


def test_job_ids_differ_between_processes(tmp_path):
    ids = {load(tmp_path, TARVELO_HOME=str(tmp_path)).stdout.split()[0] for _ in range(3)}
    assert len(ids) == 3


def test_records_reach_console_and_log_file(tmp_path):
    code = (
        "import tarvelo.logdesk as d\n"
        "log = d.getLogger('tarvelo.sample')\n"
        "log.debug('hidden %d', 1); log.info('shown %s', 'plain'); log.userinfo('progress %d', 7)\n"
        "print(open(d.LOCAL_FILE_PATH).read())"
    )
    out = load(tmp_path, code=code, TARVELO_HOME=str(tmp_path / "h"))
    console, _, logfile = out.stdout.partition("shown plain\nprogress 7\n")
    assert console == "" and out.returncode == 0, out.stdout + out.stderr
    assert re.search(r"DEBUG tarvelo\.sample: hidden 1", logfile)
    assert re.search(r"USERINFO tarvelo\.sample: progress 7", logfile)


# Under the C locale without Python's UTF-8 mode, the file system encoding is ASCII: a home whose name
# holds other bytes comes as escapes that no text of the engine's C++ holds, and a record holding "é"
# cannot be written as ASCII.
C_LOCALE = {"LANG": "C", "LC_ALL": "C", "PYTHONUTF8": "0"}
IN_C_LOCALE = ("import tarvelo.job, tarvelo.tcache as cache, tarvelo.logdesk as d\n"
               "d.getLogger('tarvelo.sample').info('caf\\xe9 still logging')\n"
               "print(d.LOCAL_FILE_PATH)\nprint(cache.CACHE_UNAVAILABLE is not None)")


def test_a_home_the_locale_cannot_name_is_said_in_one_line_and_the_process_goes_on(tmp_path):
    home = tmp_path / "h\u00e9me"
    out = load(tmp_path, code=IN_C_LOCALE, TARVELO_HOME=str(home), **C_LOCALE)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "caf\\xe9 still logging\nNone\nTrue\n"
    [line] = out.stderr.splitlines()
    assert line.startswith("tarvelo: cannot use the log directory '") and "h\\udcc3\\udca9me/logs'" in line
    assert "its name holds bytes that are not ascii text; run Python in UTF-8 mode (PYTHONUTF8=1)" in line
    assert not home.exists()


def test_under_the_c_locale_records_holding_other_characters_reach_console_and_log_file(tmp_path):
    out = load(tmp_path, code=IN_C_LOCALE, TARVELO_HOME=str(tmp_path / "home"), **C_LOCALE)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr
    shown, log_file, unavailable = out.stdout.splitlines()
    assert (shown, unavailable) == ("caf\\xe9 still logging", "False")
    assert "INFO tarvelo.sample: caf\u00e9 still logging" in open(log_file, encoding="utf-8").read()


def test_logging_library_names_pass_through_unchanged():
    import brenholt.brenholt_logging as library

    for name in library.__all__:
        assert getattr(logdesk, name) is getattr(library, name)
    assert logdesk.getLogger() is __import__("logging").getLogger()


def test_get_version():
    assert logdesk.get_version("tarvelo-engine") == importlib.metadata.version("tarvelo-engine")
    with pytest.raises(importlib.metadata.PackageNotFoundError, match="no-such-distribution-xyz"):
        logdesk.get_version("no-such-distribution-xyz")
