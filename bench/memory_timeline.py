"""Where in a run its memory peaks: one case of bench/run_memory.py (or, with --case, one of the
large models of bench/estimates.py), its console mapped onto the resident size sampled from outside
every few milliseconds.

Each console line is printed with the largest resident size (above the size just before `Job.run`)
seen while it was the last line; the peak is marked. With --stack-above MB, a thread inside the run
also prints the main thread's Python stack the first times the resident size passes that mark (the
engine's own frames are C++ and do not show; the Python code it called does).

    python bench/memory_timeline.py compression 4096 [--attribute-mb N] [--stack-above MB]
    python bench/memory_timeline.py --case encoder     # the BERT-base-sized encoder ("bert-base": transformers')

The last lines give the process's own high-water mark (VmHWM, which no sampling gap misses) against
the model's weights, and the resident size before the run.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import estimates  # noqa: E402
import run_memory  # noqa: E402

MARK = "gc.collect()\nreset_peak()\nstart = rss()"

WATCHER = r"""
import threading as _threading, traceback as _traceback
def _watch(main_id, mark):
    for _ in range(3):
        while rss() - start <= mark:
            time.sleep(0.002)
        frame = sys._current_frames().get(main_id)
        print("STACK at %.0f MB above the start\n" % ((rss() - start) / 1e6)
              + "".join(_traceback.format_stack(frame, limit=30)), file=sys.stderr, flush=True)
        mark = rss() - start + 50e6
_threading.Thread(target=_watch, args=(_threading.get_ident(), {mark}), daemon=True).start()
"""

# An estimates case: the same marks around its Job.
CASE_HEAD = r"""
import gc, os, sys, time

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
"""
CASE_TAIL = r"""
with open("/proc/self/status") as f:
    print("VmHWM", next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:")), flush=True)
"""


def case_code(name, root):
    code = estimates.BIG[name].replace("ROOTPATH", root)
    run = code.index("Job(TorchFramework")
    return CASE_HEAD + code[:run] + MARK + "\n" + code[run:] + CASE_TAIL


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("optimization", nargs="?", choices=["compression", "latency", "quantization"])
    parser.add_argument("width", nargs="?", type=int)
    parser.add_argument("--case", choices=sorted(estimates.BIG), help="a large model of bench/estimates.py")
    parser.add_argument("--attribute-mb", type=int, default=0)
    parser.add_argument("--stack-above", type=float, help="print the stack once above this many MB")
    parser.add_argument("--interval", type=float, default=0.005, help="seconds between samples")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as home:
        if args.case:
            code = case_code(args.case, os.path.join(home, "exports"))
        elif args.width:
            code = run_memory.CHILD.format(width=args.width, optimization=args.optimization, diagnose=False,
                                           attribute_mb=args.attribute_mb, root=os.path.join(home, "exports"))
        else:
            parser.error("give an optimization and a width, or --case")
        extra = "\nprint('START', start, flush=True)\n"
        if args.stack_above:
            extra += WATCHER.format(mark=args.stack_above * 1e6)
        assert MARK in code, "bench/run_memory.py changed: the start mark is gone"
        code = code.replace(MARK, MARK + extra)
        env = dict(os.environ, TARVELO_HOME=home, PYTHONUNBUFFERED="1")
        env.pop("TARVELO_CACHE", None)
        child = subprocess.Popen([sys.executable, "-u", "-c", code], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env, cwd=home)
        lines, errors = [], []
        readers = [threading.Thread(target=lambda: [lines.append((time.time(), l.rstrip())) for l in child.stdout]),
                   threading.Thread(target=lambda: [errors.append(l) for l in child.stderr])]
        for reader in readers:
            reader.start()
        samples = []
        while child.poll() is None:
            try:
                with open(f"/proc/{child.pid}/statm") as f:
                    samples.append((time.time(), int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")))
            except OSError:
                break
            time.sleep(args.interval)
        for reader in readers:
            reader.join()
    started = [(t, int(l.split()[1])) for t, l in lines if l.startswith("START ")]
    if child.returncode or not started:
        sys.stderr.write("".join(errors)[-3000:])
        raise SystemExit(f"the run failed ({child.returncode})")
    t0, start = started[0]
    shown = []
    for i, (t, line) in enumerate(lines):
        if t < t0 or line.startswith("START "):
            continue
        until = lines[i + 1][0] if i + 1 < len(lines) else float("inf")
        seen = [r for s, r in samples if t <= s < until]
        shown.append(((max(seen) - start) / 1e6 if seen else None, line))
    top = max((m for m, _ in shown if m is not None), default=None)
    for m, line in shown:
        size = f"{m:8.0f}" if m is not None else " " * 8
        print(f"{size}  {line[:160]}{'  <== peak' if m == top else ''}")
    weights = next((int(l.split()[1]) for _, l in lines if l.startswith("weights: ")), None)
    hwm = next((int(l.split()[1]) for _, l in lines if l.startswith("VmHWM ")), None)
    if weights and hwm:
        print(f"weights {weights / 1e6:.0f} MB; resident before the run {start / 1e6:.0f} MB; peak (VmHWM) "
              f"{hwm / 1e6:.0f} MB = {hwm / weights:.2f}x the weights")
    stacks = "".join(errors)
    if "STACK at" in stacks:
        print(stacks[stacks.index("STACK at"):])


if __name__ == "__main__":
    main()
