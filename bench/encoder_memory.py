"""Where a "compression" run of a plain-torch encoder (bench/estimates.py's) holds its memory at its peak.

A thread samples the resident size and glibc's counters (mallinfo2) every 2 ms and keeps, for the
largest resident size, how it splits: the malloc heaps' bytes in use and free (kept by the allocator,
not given back), the mmapped chunks (one per large tensor), and what lies outside malloc (the
libraries' code and data). It also keeps the Python stack at the largest malloc use. With --census,
each console line that holds one of the given texts is preceded by the models alive then (parameters,
gradients), the optimizers' state and the larger loose tensors.

    python bench/encoder_memory.py --layers 4 --samples 128 [--census "Phase 1,Optimized Model:"]
"""
import argparse
import collections
import ctypes
import gc
import os
import sys
import tempfile
import threading
import time
import traceback

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class MallInfo2(ctypes.Structure):
    _fields_ = [(k, ctypes.c_size_t) for k in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


LIBC = ctypes.CDLL("libc.so.6")
LIBC.mallinfo2.restype = MallInfo2


def mb(n):
    return f"{n / 1e6:.0f} MB"


def census(torch, nn):
    """The models alive (roots of module trees), their gradients, the optimizers' state, loose tensors."""
    objects = gc.get_objects()
    modules = [o for o in objects if isinstance(o, nn.Module)]
    children = set()
    for m in modules:
        try:
            children.update(id(c) for c in m.children())
        except AttributeError:  # a module half built
            pass
    seen, lines = set(), []

    def size(t):
        storage = t.untyped_storage()
        if storage.data_ptr() in seen:
            return 0
        seen.add(storage.data_ptr())
        return storage.nbytes()

    for m in modules:
        if id(m) in children:
            continue
        try:
            weights = sum(size(t) for t in list(m.parameters()) + list(m.buffers()))
            grads = sum(size(p.grad) for p in m.parameters() if p.grad is not None)
        except AttributeError:
            continue
        if weights + grads > 1e6:
            lines.append(f"  model {type(m).__name__}@{id(m):x}: weights {mb(weights)}, gradients {mb(grads)}")
    state = sum(size(v) for o in objects if isinstance(o, torch.optim.Optimizer)
                for s in o.state.values() for v in s.values() if torch.is_tensor(v))
    lines.append(f"  optimizers' state {mb(state)}")
    loose, count = collections.Counter(), collections.Counter()
    for o in objects:
        if torch.is_tensor(o) and o.untyped_storage().nbytes() > 1e5:
            n = size(o)
            if n:
                loose[tuple(o.shape)] += n
                count[tuple(o.shape)] += 1
    lines += [f"  loose {shape} x{count[shape]}: {mb(n)}" for shape, n in loose.most_common(8)]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--samples", type=int, default=128, help="training samples (the test split has 64)")
    parser.add_argument("--census", default="", help="comma-separated texts of console lines to count before")
    args = parser.parse_args()
    keys = [k for k in args.census.split(",") if k]

    import torch
    from torch import nn
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import estimates  # noqa: E402

    state = {"rss": 0, "used": 0, "at_peak": None, "stack": None}
    real = sys.stdout

    class Console:
        def write(self, text):
            if any(k in text for k in keys):
                real.write(f"-- alive before the next line, resident {mb(rss())}\n{census(torch, nn)}\n")
            return real.write(text)

        def flush(self):
            real.flush()

    def watch(main_id):
        while True:
            r, info = rss(), LIBC.mallinfo2()
            used = info.uordblks + info.hblkhd
            if used > state["used"] + 10e6:
                state["used"] = used
                frame = sys._current_frames().get(main_id)
                state["stack"] = "".join(line for line in traceback.format_stack(frame, limit=40)
                                         if f"{os.sep}torch{os.sep}nn{os.sep}" not in line)
            if r > state["rss"]:
                state["rss"], state["at_peak"] = r, (info.arena, info.uordblks, info.fordblks, info.hblkhd)
            time.sleep(0.002)

    code = estimates.BIG["encoder"]
    code = code.replace("nn.Sequential(*(Block() for _ in range(12)))",
                        f"nn.Sequential(*(Block() for _ in range({args.layers})))")
    code = code.replace('"train": split(256, 0)', f'"train": split({args.samples}, 0)')
    run = code.index("Job(TorchFramework")
    with tempfile.TemporaryDirectory() as home:
        os.environ["TARVELO_HOME"] = home
        os.environ.pop("TARVELO_CACHE", None)
        namespace = {}
        exec(code[:run].replace("ROOTPATH", os.path.join(home, "out")), namespace)
        weights = sum(p.numel() * p.element_size() for p in namespace["model"].parameters())
        gc.collect()
        start = rss()
        threading.Thread(target=watch, args=(threading.get_ident(),), daemon=True).start()
        sys.stdout = Console()
        try:
            exec(code[run:], namespace)
        finally:
            sys.stdout = real
    heap, in_use, free, mapped = state["at_peak"]
    peak = state["rss"]
    print(f"\nweights {mb(weights)}; resident before the run {mb(start)} (the caller's model and the libraries)")
    print(f"peak resident {mb(peak)}: {peak / weights:.2f}x the weights ({(peak - start) / weights:.2f}x above the start)")
    print(f"  at the peak: malloc heaps {mb(heap)} (in use {mb(in_use)}, free but kept {mb(free)}), "
          f"mmapped chunks {mb(mapped)}, outside malloc {mb(peak - heap - mapped)}")
    print(f"largest malloc use {mb(state['used'])}, at:\n{state['stack']}")


if __name__ == "__main__":
    main()
