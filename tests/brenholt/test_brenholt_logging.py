import logging
import socket

import pytest

import brenholt.brenholt_logging as blog
from shared_helpers import FullDisk


def test_userinfo_level_on_every_logger(caplog):
    assert logging.getLevelName(25) == "USERINFO"
    with caplog.at_level(logging.DEBUG):
        blog.getLogger("tarvelo.x").userinfo("step %d of %d", 2, 5)
        logging.LoggerAdapter(blog.getLogger("tarvelo.y"), {}).userinfo("adapted")
        blog.getLogger().userinfo({"dict": "as message"})
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("USERINFO", "step 2 of 5"), ("USERINFO", "adapted"), ("USERINFO", "{'dict': 'as message'}")]
    # Like info(), the record names the function that logged, not its caller.
    assert {r.funcName for r in caplog.records} == {"test_userinfo_level_on_every_logger"}


def test_configure_logger_replaces_its_own_handlers(tmp_path):
    logger = logging.getLogger("tarvelo.configure-test")
    foreign = logging.NullHandler()
    logger.addHandler(foreign)
    for _ in range(2):
        blog.configure_logger(logger, False, log_path=str(tmp_path / "run.elog"))
    assert len(logger.handlers) == 3 and foreign in logger.handlers
    console = [h for h in logger.handlers if isinstance(h, blog._StdoutHandler)]
    assert len(console) == 1 and console[0].level == logging.INFO
    blog.configure_logger(logger, True)
    assert [h.level for h in logger.handlers if hasattr(h, "_brenholt_handler")] == [logging.DEBUG]
    for h in list(logger.handlers):
        logger.removeHandler(h)


@pytest.fixture
def library_logger():
    logger = logging.getLogger("somelib.exporter")
    yield logger
    logger.setLevel(logging.NOTSET)
    logging.getLogger("somelib").setLevel(logging.NOTSET)


@pytest.mark.parametrize("name, level, set_on, set_level, kept", [
    ("ours.module", logging.DEBUG, None, None, True),
    ("ours", logging.DEBUG, None, None, True),
    ("oursider.x", logging.DEBUG, None, None, False),  # a prefix of a name is not its parent
    ("somelib.exporter", logging.DEBUG, None, None, False),
    ("somelib.exporter", logging.INFO, None, None, True),
    ("somelib.exporter", logging.DEBUG, "somelib", logging.DEBUG, True),  # the caller asked for its details
    ("somelib.exporter", logging.DEBUG, "somelib.exporter", logging.DEBUG, True),
])
def test_a_log_file_keeps_other_libraries_details_out(tmp_path, library_logger, name, level, set_on, set_level,
                                                      kept):
    if set_on:
        logging.getLogger(set_on).setLevel(set_level)
    logger = logging.getLogger("filter-test")
    blog.configure_logger(logger, False, log_path=str(tmp_path / "run.elog"), own=("ours",))
    (file,) = [h for h in logger.handlers if isinstance(h, logging.FileHandler)]
    record = logging.LogRecord(name, level, __file__, 1, "details", (), None)
    try:
        assert bool(file.filter(record)) is kept
    finally:
        for h in list(logger.handlers):
            logger.removeHandler(h)
            h.close()


def test_cloud_log_is_unreachable_without_touching_the_network(monkeypatch):
    def no_network(*args, **kwargs):
        raise AssertionError("the cloud log hand-off opened a socket")

    monkeypatch.setattr(socket, "socket", no_network)
    monkeypatch.setattr(socket, "create_connection", no_network)
    monkeypatch.setenv("BRENHOLT_CLOUD_LOG_ENDPOINT", "127.0.0.1:9")
    with pytest.raises(blog.CloudLoggerConnectionError, match="no cloud log service"):
        blog.enable_cloud_log(job_id="ABCD0123", namespace="PROD", task_id="ABCD0123")
    assert issubclass(blog.CloudLoggerConnectionError, ConnectionError)
    with pytest.raises(TypeError):
        blog.enable_cloud_log("J")


def full_disk_open():
    return FullDisk()


def cannot_open():
    raise PermissionError(13, "Permission denied")


@pytest.mark.parametrize("fault, reason", [(full_disk_open, "No space left on device"),
                                           (cannot_open, "Permission denied")])
def test_a_log_file_that_cannot_be_written_stops_with_one_warning(tmp_path, caplog, capsys, monkeypatch, fault,
                                                                   reason):
    logger = logging.getLogger("tarvelo.full-disk-test")
    logger.propagate = False
    blog.configure_logger(logger, False, log_path=str(tmp_path / "run.elog"))
    try:
        (handler,) = [h for h in logger.handlers if isinstance(h, logging.FileHandler)]
        monkeypatch.setattr(handler, "_open", fault)
        with caplog.at_level(logging.WARNING, logger="brenholt.brenholt_logging"):
            for i in range(25):
                logger.info("record %d", i)
        warnings = [r.getMessage() for r in caplog.records if r.name == "brenholt.brenholt_logging"]
        assert len(warnings) == 1 and str(tmp_path / "run.elog") in warnings[0] and "incomplete" in warnings[0]
        console = capsys.readouterr()
        assert reason in handler.failure and "Logging error" not in console.err
        assert console.out.count("record ") == 25  # the console goes on as usual
    finally:
        logger.propagate = True
        for h in list(logger.handlers):
            logger.removeHandler(h)
