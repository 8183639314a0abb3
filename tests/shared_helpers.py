"""Helpers the tests of several directories share."""
import contextlib


@contextlib.contextmanager
def torch_threads(count):
    """Run the block on `count` torch threads, then put the previous count back."""
    import torch

    threads = torch.get_num_threads()
    torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(threads)


def log_reader(caplog, default_module):
    """A function giving the messages one engine module logged at one level, in order."""
    import logging

    caplog.set_level(logging.DEBUG)

    def lines(module=default_module, level=logging.DEBUG):
        return [r.getMessage() for r in caplog.records if r.name == module and r.levelno == level]

    return lines


class FullDisk:
    """A file stream on a full disk: every write fails with ENOSPC."""

    def write(self, text):
        import errno
        import os

        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def flush(self):
        pass

    def close(self):
        pass
