"""The figures the pages give for a command, held against what that command prints here.

Each case runs its command as the page writes it, in a fresh folder with an engine home of its own, and
prints a row per figure: the page's, the command's and whether they agree. Figures of a result (accuracy,
parameters, shares, the lines a run prints) must be the page's exactly: a change of the code that moves
them shows here, and the page is to be written again from this output. Times depend on the machine and
its load, so they are shown beside the page's range with the load average, and judged only against it.

    python bench/page_figures.py [CASE ...]      # compress_digits, quickstart, demo; all by default

compress_digits takes about 25 s on an idle core, quickstart about 10 s, demo about 20 s; the exit
status is 1 when a figure of a result differs from its page's."""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
SECONDS = re.compile(r"(\d+(?:\.\d+)?) s\b")


def run(command, cwd, env=None):
    """The command's output (stdout and stderr together) and its wall time; fails loudly."""
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, env=dict(os.environ, TARVELO_HOME=str(cwd / "home"), **(env or {})),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode:
        sys.exit(f"{' '.join(map(str, command))} ended with status {done.returncode}:\n{done.stdout[-3000:]}")
    return done.stdout, time.perf_counter() - start


def block_after(page, marker):
    """The fenced block that first follows the line of ``page`` holding ``marker``, its lines dedented."""
    text = (ROOT / page).read_text()
    at = text.index(marker)
    found = re.compile(r"^( *)```[a-z]*\n(.*?)^\1```", re.M | re.S).search(text, at)
    return textwrap.dedent(found.group(2)).splitlines()


def range_in(page, pattern):
    """The (low, high) seconds a page's sentence gives, found by ``pattern`` (one or two groups)."""
    found = re.search(pattern, " ".join((ROOT / page).read_text().split()))
    if found is None:
        sys.exit(f"{page} holds no figure matching {pattern!r}: the page changed, update this script")
    low = float(found.group(1))
    return low, float(found.group(2)) if found.lastindex > 1 and found.group(2) else low


def printed_lines(page_lines, output):
    """For each line the page quotes, the line the command printed in its place (the page's lines appear
    in the output in that order, other lines between them), or None where none follows."""
    printed, rows = output.splitlines(), []
    masked = [SECONDS.sub("<s> s", line) for line in printed]
    start = 0
    for line in page_lines:
        want = SECONDS.sub("<s> s", line)
        at = next((i for i in range(start, len(printed)) if masked[i] == want), None)
        if at is None:
            # the nearest line of the same beginning, to show what differs
            head = line.split(":")[0]
            near = next((p for p in printed[start:] if p.split(":")[0] == head), None)
            rows.append((line, near))
            continue
        rows.append((line, printed[at]))
        start = at + 1
    return rows


# What each case reads from its page: the fenced block that follows a command, or a sentence's seconds.
COMPRESS_PAGE, COMPRESS_COMMAND = "docs/reference.md", "OMP_NUM_THREADS=1 python examples/compress_digits.py --deepsearch"
COMPRESS_TIME = r"The run took (\d+)-(\d+) s on an idle core"
QUICKSTART_TIME = r"its run took (\d+)(?:-(\d+))? s on 2 cores of its own here"
DEMO_TIME = r"Once installed it took (\d+)(?:-(\d+))? s on 2 cores"


def page_claims():
    """What the pages say, per case: the lines quoted and the time ranges (each case reads them again)."""
    return {"compress_digits": (block_after(COMPRESS_PAGE, COMPRESS_COMMAND), range_in(COMPRESS_PAGE, COMPRESS_TIME)),
            "quickstart": range_in("README.md", QUICKSTART_TIME), "demo": range_in("README.md", DEMO_TIME)}


def compress_digits(folder):
    output, _ = run([sys.executable, str(ROOT / "examples/compress_digits.py"), "--deepsearch"], folder,
                    {"OMP_NUM_THREADS": "1"})
    rows = []
    for line, got in printed_lines(block_after(COMPRESS_PAGE, COMPRESS_COMMAND), output):
        same = got is not None and SECONDS.sub("", got) == SECONDS.sub("", line)
        rows.append((f"{COMPRESS_PAGE}: line {line.split(':')[0]!r}", line, got or "(not printed)", same, True))
    took = float(SECONDS.findall(output.splitlines()[-1])[-1])
    low, high = range_in(COMPRESS_PAGE, COMPRESS_TIME)
    rows.append((f"{COMPRESS_PAGE}: time on an idle core", f"{low:g}-{high:g} s", f"{took:g} s", low <= took <= high,
                 False))
    return rows


def quickstart(folder):
    text = (ROOT / "README.md").read_text()
    section = re.search(r"^## Quickstart\n(.*?)(?=^## )", text, re.M | re.S).group(1)
    (folder / "quickstart.py").write_text("\n".join(re.findall(r"^```python\n(.*?)^```", section, re.M | re.S)))
    output, wall = run([sys.executable, "quickstart.py"], folder)
    job = re.search(r"Total execution time: (\d+):(\d+):(\d+)", output)
    seconds = int(job.group(1)) * 3600 + int(job.group(2)) * 60 + int(job.group(3))
    low, high = range_in("README.md", QUICKSTART_TIME)
    return [("README.md: the quickstart's run (its Job)", f"{low:g}-{high:g} s", f"{seconds} s (script {wall:.0f} s)",
             low <= seconds <= high, False)]


def demo(folder):
    output, wall = run([sys.executable, str(ROOT / "examples/demo.py")], folder)
    done = float(re.search(r"^done in (\d+) s", output, re.M).group(1))
    low, high = range_in("README.md", DEMO_TIME)
    return [("README.md: make demo", f"{low:g}-{high:g} s", f"{wall:.0f} s ({done:g} s to its Job's end)",
             low <= wall <= high, False)]


CASES = {"compress_digits": compress_digits, "quickstart": quickstart, "demo": demo}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cases", nargs="*", metavar="CASE", help=", ".join(CASES))
    cases = parser.parse_args().cases or list(CASES)
    unknown = [name for name in cases if name not in CASES]
    if unknown:
        parser.error(f"unknown case(s) {', '.join(unknown)}: choose from {', '.join(CASES)}")
    wrong = 0
    for name in cases:
        with tempfile.TemporaryDirectory(prefix=f"page-{name}-") as folder:
            load = os.getloadavg()[0]
            for what, page, printed, holds, exact in CASES[name](pathlib.Path(folder)):
                verdict = "holds" if holds else "DIFFERS" if exact else f"outside (load {load:.1f})"
                wrong += exact and not holds
                print(f"{verdict:>18}  {what}\n{'':20}page:    {page}\n{'':20}printed: {printed}")
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
