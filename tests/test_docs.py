"""The user documentation holds: the README's quickstart runs as given, and every relative link of the
README and the pages under docs/ leads to a file and heading that exist."""
import importlib
import inspect
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^```.*?^```[ \t]*$", re.M | re.S)
INLINE_CODE = re.compile(r"`[^`]*`")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def section(text, heading):
    """The text under a level-2 heading, up to the next one."""
    found = re.search(r"^## %s\n(.*?)(?=^## |\Z)" % re.escape(heading), text, re.M | re.S)
    assert found, "no '## %s' section" % heading
    return found.group(1)


def quickstart_code():
    """The python blocks of the README's quickstart, in order, as one script."""
    return "\n".join(re.findall(r"^```python\n(.*?)^```", section(README.read_text(), "Quickstart"), re.M | re.S))


def deployment_code():
    """The onnxruntime program of docs/run.md, which runs after the quickstart (its blocks are indented
    under a list item)."""
    blocks = re.findall(r"^( *)```python\n(.*?)^\1```", (ROOT / "docs" / "run.md").read_text(), re.M | re.S)
    (code,) = [textwrap.dedent(body) for _, body in blocks if "onnxruntime.InferenceSession" in body]
    return code


def test_the_quickstart_comes_first_and_runs_as_given(tmp_path):
    text = README.read_text()
    first_code = text[:text.index("```python")].count("\n") + 1
    assert first_code <= 40, "the quickstart's code starts at line %d" % first_code
    script = tmp_path / "quickstart.py"
    # the deployment program docs/run.md gives runs on the quickstart's files as written
    script.write_text(quickstart_code() + "\n" + deployment_code())
    # One thread, as every test process has one core: a second one, on two cores busy with other work,
    # spends its turns waiting for the first. Its own settings keep it short: about 15 s; the limit only
    # stops a run that hangs, on a loaded machine too (more than two minutes with four busy loops on its
    # two cores and two threads).
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=900)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    root = tmp_path / "tarvelo_run"
    # A refused run still ends with status 0 (Job.run returns None): its manifest tells.
    assert (root / "manifest.json").is_file(), out.stdout[-3000:]
    manifest = json.loads((root / "manifest.json").read_text())
    assert manifest["complete"] is True, manifest
    for name in ("ref_model.onnx", "opt_model.onnx", "ref_model.pkl", "opt_model.pkl"):
        assert (root / name).is_file(), sorted(p.name for p in root.iterdir())
    said = re.findall(r"tarvelo_run/(\w+)\.onnx ([\d.]+) % accuracy", out.stdout)
    assert [name for name, _ in said] == ["ref_model", "opt_model"] and all(float(a) > 50 for _, a in said), out.stdout


def slug(heading):
    """The anchor a markdown renderer gives a heading: lower case, punctuation dropped, spaces to hyphens."""
    text = INLINE_CODE.sub(lambda m: m.group(0)[1:-1], heading.strip()).lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(page):
    seen, found = {}, set()
    for heading in re.findall(r"^#{1,6} (.+)$", FENCE.sub("", page.read_text()), re.M):
        base = slug(heading)
        found.add(base if base not in seen else "%s-%d" % (base, seen[base]))
        seen[base] = seen.get(base, 0) + 1
    return found


def relative_links(page):
    text = INLINE_CODE.sub("", FENCE.sub("", page.read_text()))
    return [t for t in LINK.findall(text) if not re.match(r"[a-z]+:", t)]


def test_the_slugs_are_a_renderers():
    assert slug('The `"compression"` optimization: in full') == "the-compression-optimization-in-full"
    assert slug("What a run returns and writes") == "what-a-run-returns-and-writes"


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_relative_link_leads_somewhere(page):
    links = relative_links(page)
    broken = []
    for link in links:
        path, _, anchor = link.partition("#")
        target = (page.parent / path).resolve() if path else page
        if not target.exists():
            broken.append(link + " (no such file)")
        elif anchor and target.suffix == ".md" and anchor not in anchors(target):
            broken.append(link + " (no such heading)")
    assert not broken, broken
    if page == README:
        # The README is the entry to every page under docs/.
        linked = {(page.parent / link.partition("#")[0]).resolve() for link in links}
        assert set(PAGES[1:]) <= linked, sorted(str(p) for p in set(PAGES[1:]) - linked)


# The short names the pages call the engine's classes and modules by.
SHORT_NAMES = {
    "Job": "tarvelo.job.Job",
    "Model": "tarvelo.framework.model.Model",
    "LayersGetter": "tarvelo.core.gatherum.LayersGetter",
    "seeding": "tarvelo.core.seeding",
    "config_schema": "tarvelo.config_schema",
}
CALL = re.compile(r"`((?:tarvelo_torch|tarvelo|brenholt|%s)(?:\.\w+)+)\(([^`]*)\)`" % "|".join(SHORT_NAMES))


def engine_object(dotted):
    """The engine's object a page's dotted name stands for, or None for one that names no such object."""
    head, _, rest = dotted.partition(".")
    path = SHORT_NAMES.get(head, head) + ("." + rest if rest else "")
    parts = path.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for name in parts[cut:]:
            obj = getattr(obj, name, None)
        return obj
    return None


def written_calls():
    """Each engine call the pages write with names for its arguments: (page, callee, its arguments)."""
    for page in PAGES:
        for dotted, arguments in CALL.findall(page.read_text()):
            yield page.relative_to(ROOT), dotted, arguments


def test_a_call_the_pages_write_names_the_parameters_the_function_takes():
    # A reader copies a written call with keywords (`native_model=...`): a name the function does not
    # take raises there.
    checked = []
    for page, dotted, arguments in written_calls():
        callee = engine_object(dotted)
        if not callable(callee):
            continue
        parameters = inspect.signature(callee).parameters
        variadic = {p.kind for p in parameters.values()}
        for argument in (a.strip() for a in arguments.split(",") if a.strip()):
            name = argument.lstrip("*").split("=")[0].strip()
            if not name.isidentifier() or name == "self":
                continue  # a literal or an elision ("...")
            takes = name in parameters or (argument.startswith("*") and inspect.Parameter.VAR_POSITIONAL in variadic)
            assert takes, f"{page} writes {dotted}(... {name} ...), whose parameters are {list(parameters)}"
        checked.append(dotted)
    assert "Job.load_from_pickle" in checked


def model_statements():
    """The statements the reference page gives for the engine's `Model` as a reader copies them: each code span
    of its "pieces you call directly" that assigns or calls `model`, in order."""
    text = section((ROOT / "docs" / "reference.md").read_text(), "The pieces you call directly")
    return [code for code in re.findall(r"`([^`]+)`", text) if code.startswith(("model = ", "model."))]


def test_the_model_statements_of_the_reference_page_run_as_written(tmp_path, monkeypatch):
    # "onnx" and "jit" need a `dataloader` that the page did not name: its save_as, copied, raised.
    torch = pytest.importorskip("torch")
    from torch.utils.data import DataLoader, TensorDataset

    from tarvelo.core.kestrix import Kestrix
    from tarvelo_torch import TorchFramework

    monkeypatch.chdir(tmp_path)
    torch.manual_seed(0)
    module = torch.nn.Sequential(torch.nn.Conv2d(1, 4, 3), torch.nn.ReLU(), torch.nn.Flatten(), torch.nn.Linear(144, 2))
    x = torch.randn(8, 1, 8, 8)
    scope = {"framework": TorchFramework(), "module": module, "Kestrix": Kestrix,
             "loader": DataLoader(TensorDataset(x, torch.zeros(8, dtype=torch.long)), batch_size=4)}
    statements = model_statements()
    assert [s.split("(")[0] for s in statements] == ["model = framework.parse_model", "model.save_as",
                                                     "model = framework.parse_model"], statements
    for statement in statements:
        if "load_from_pkl(" in statement:
            scope["model"].save_as("pkl", path="model.pkl")  # the file the page's reload reads
        exec(statement, scope)
    assert (tmp_path / "model.onnx").is_file()
    with torch.no_grad():
        assert torch.equal(scope["model"].native_model.eval()(x), module.eval()(x))
