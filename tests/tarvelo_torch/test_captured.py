"""What a library prints while one thread calls it: taken from that thread only, and the process's
streams are its own again after, also when two threads' captures would overlap."""
import os
import sys
import threading

from tarvelo_torch import captured


def test_captures_in_two_threads_take_the_streams_one_after_the_other(capfd):
    before = sys.stdout, sys.stderr, [os.fstat(fd).st_ino for fd in (1, 2)]
    inside, events, texts = threading.Event(), [], {}

    def capture(name, hold):
        with captured.printed() as text:
            events.append(f"{name} in")
            print(f"{name} prints")
            os.write(2, f"{name} writes to descriptor 2\n".encode())
            if hold:
                inside.set()
                # the other thread is started now, and must wait for this capture's end
                threading.Event().wait(0.3)
            events.append(f"{name} out")
        texts[name] = text[0]

    first = threading.Thread(target=capture, args=("first", True))
    first.start()
    inside.wait(10)
    second = threading.Thread(target=capture, args=("second", False))
    second.start()
    print("the main thread prints meanwhile")
    first.join()
    second.join()

    assert events == ["first in", "first out", "second in", "second out"]
    for name in ("first", "second"):
        assert f"{name} prints" in texts[name] and f"{name} writes to descriptor 2" in texts[name]
    assert "the main thread" not in texts["first"] + texts["second"]
    assert (sys.stdout, sys.stderr, [os.fstat(fd).st_ino for fd in (1, 2)]) == before
    assert capfd.readouterr().out == "the main thread prints meanwhile\n"
