"""What a library prints while one thread calls it, taken off the console: the exporters print notes
from Python and, from C++ straight to the process's file descriptors, the graph of a failed attempt.

Python's streams are routed by thread, so that another thread's prints (a server's main thread, while a
worker exports) still reach its stream. The file descriptors cannot be: what any thread writes straight
to descriptors 1 and 2 while an export runs is taken with the exporter's output."""
import contextlib
import io
import os
import sys
import tempfile
import threading

__all__ = ["printed"]

# One capture at a time: the process has one pair of output descriptors, and two captures that
# overlapped would each put back what the other swapped in. A second thread's capture waits.
_one_at_a_time = threading.RLock()
_depth = 0


class _Routed:
    """Stands in for ``sys.stdout`` or ``sys.stderr`` during a capture: the capturing thread's text goes to
    the capture, every other thread's to where the stream it replaced writes. Once the capture ends it
    passes everything to that stream, should other code still hold it (a ``redirect_stdout`` entered in
    another thread during the capture puts it back on leaving)."""

    def __init__(self, stream, capture):
        self._stream = stream
        self._capture = capture
        self._owner = threading.get_ident()
        # Where other threads' text goes: the stream, or a stream on the saved descriptor while the
        # stream's own one is swapped. Reentrant: a signal handler that prints may run in the middle.
        self._others = stream
        self._lock = threading.RLock()

    def _capturing(self):
        return self._capture is not None and threading.get_ident() == self._owner

    def write(self, text):
        if self._capturing():
            return self._capture.write(text)
        with self._lock:
            written = self._others.write(text)
            if self._others is not self._stream:
                self._others.flush()
            return written

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        if self._capturing():
            return self._capture.flush()
        with self._lock:
            return self._others.flush()

    def __getattr__(self, name):
        return getattr(self._capture if self._capturing() else self._stream, name)


@contextlib.contextmanager
def printed():
    """Takes what the calling thread prints inside, and what any thread writes straight to the process's
    descriptors 1 and 2; yields a list that holds that text once the block has ended. A capture inside
    another one of the same thread leaves it to the outer one."""
    global _depth
    text = []
    with _one_at_a_time:
        if _depth:
            yield text
            return
        _depth += 1
        try:
            with _captured(text):
                yield text
        finally:
            _depth -= 1


@contextlib.contextmanager
def _captured(text):
    capture = io.StringIO()
    sink = tempfile.TemporaryFile()
    routed = {name: _Routed(getattr(sys, name), capture) for name in ("stdout", "stderr")
              if getattr(sys, name) is not None}
    swapped = []
    try:
        for name, stand_in in routed.items():
            setattr(sys, name, stand_in)
        for fd, name in ((1, "stdout"), (2, "stderr")):
            stand_in = routed.get(name)
            try:
                copy = os.dup(fd)
            except OSError:  # no such descriptor (a daemon): nothing of it to show either
                continue
            swapped.append((fd, copy, stand_in))
            with stand_in._lock if stand_in else contextlib.nullcontext():
                if stand_in:
                    _flush(stand_in._stream)
                _flush(getattr(sys, f"__{name}__"))
                os.dup2(sink.fileno(), fd)
                if stand_in and _writes_to(stand_in._stream, fd):
                    stand_in._others = _text_on(copy, stand_in._stream)
        yield
    finally:
        for fd, copy, stand_in in reversed(swapped):
            with stand_in._lock if stand_in else contextlib.nullcontext():
                name = "stdout" if fd == 1 else "stderr"
                # What was written to the streams themselves in the meantime is the exporter's, as
                # before: it goes to the sink.
                if stand_in:
                    _flush(stand_in._stream)
                    _flush(stand_in._others)
                    stand_in._others = stand_in._stream
                _flush(getattr(sys, f"__{name}__"))
                os.dup2(copy, fd)
                os.close(copy)
        for name, stand_in in routed.items():
            stand_in._capture = None
            if getattr(sys, name) is stand_in:
                setattr(sys, name, stand_in._stream)
        sink.seek(0)
        text.append(sink.read().decode(errors="replace") + capture.getvalue())
        sink.close()


def _writes_to(stream, fd):
    try:
        return stream.fileno() == fd
    except (AttributeError, OSError, ValueError):  # no descriptor of its own (a StringIO, a notebook's)
        return False


def _text_on(fd, like):
    """A text stream writing to the descriptor ``fd``, in the encoding of the stream ``like``."""
    raw = io.FileIO(fd, "w", closefd=False)
    return io.TextIOWrapper(io.BufferedWriter(raw), encoding=getattr(like, "encoding", None),
                            errors=getattr(like, "errors", None))


def _flush(stream):
    try:
        stream.flush()
    except (AttributeError, OSError, ValueError):  # closed or not a file
        pass
