"""Every engine class and function is as inspectable and debuggable as Python code: real signatures,
the interpreter's own messages on wrong calls, traceback entries for engine methods, and Python's truth
test for every truth value."""
import importlib
import inspect
import pathlib
import pkgutil
import re
import traceback

import pytest
from brenholt import brenholt_logging
from tarvelo import logdesk
from tarvelo.core import gatherum, tools
from tarvelo.core.kestrix import kestrix, retune
from tarvelo.framework import model, tessel
from shared_helpers import BareFramework

PACKAGES = ["tarvelo", "brenholt"]


def engine_modules():
    for package in PACKAGES:
        root = importlib.import_module(package)
        yield root
        for info in pkgutil.walk_packages(root.__path__, package + "."):
            yield importlib.import_module(info.name)


def engine_callables():
    """(dotted name, callable) for every function and every method of every class an engine module
    defines (names it imports from elsewhere are checked where they are defined)."""
    for module in engine_modules():
        for name, value in vars(module).items():
            if getattr(value, "__module__", None) != module.__name__:
                continue
            if inspect.isclass(value):
                if issubclass(value, BaseException):
                    continue
                for member, raw in vars(value).items():
                    is_method = callable(raw) and not inspect.isclass(raw)
                    if is_method or isinstance(raw, (staticmethod, classmethod)):
                        yield f"{module.__name__}.{name}.{member}", getattr(value, member)
            elif callable(value) and not name.startswith("__"):
                yield f"{module.__name__}.{name}", value


def test_every_engine_function_and_method_has_a_signature():
    checked, missing = 0, []
    for dotted, obj in engine_callables():
        checked += 1
        try:
            inspect.signature(obj)
        except (TypeError, ValueError) as error:
            missing.append(f"{dotted}: {error}")
    assert not missing, "\n".join(missing)
    assert checked > 200  # the walk reached the engine, not only a few Python helpers


def test_too_many_arguments_get_the_interpreters_message_everywhere():
    # Binding fails before any body runs, so every engine callable can be called this way.
    dumps = []
    for dotted, obj in engine_callables():
        kinds = {p.kind for p in inspect.signature(obj).parameters.values()}
        if inspect.Parameter.VAR_POSITIONAL in kinds:
            continue
        try:
            obj(*[None] * 40)
        except TypeError as error:
            if "positional argument" not in str(error) or "Invoked with" in str(error):
                dumps.append(f"{dotted}: {error}")
        else:
            dumps.append(f"{dotted}: accepted 40 arguments")
    assert not dumps, "\n".join(dumps)


ROOT = pathlib.Path(__file__).resolve().parents[1] / "src"


def test_no_raw_bool_cast_of_a_python_value_in_the_engine():
    # .cast<bool>() accepts only real bools (a truthy list raises "Unable to cast"); tk::truth is
    # Python's own test. pybind11's .contains() casts __contains__'s answer the same way (on a py::dict
    # it does not, but one rule for every receiver is the one a reader can check): tk::contains.
    offenders = []
    for path in sorted(ROOT.rglob("*.[ch]pp")):
        for number, line in enumerate(path.read_text().splitlines(), 1):
            code = line.split("//", 1)[0]
            if re.search(r"cast<bool>", line) or re.search(r"\.contains\(", code):
                offenders.append(f"{path.relative_to(ROOT)}:{number}: {line.strip()}")
    assert not offenders, "\n".join(offenders)


# An engine exception is raised one way, through the module's own names: tk::raise(mod.attr("X"), m).
# Looking the class up by module name or with tk::lookup, or keeping a local helper around the same
# call, are the other forms that grew before.
OTHER_RAISES = re.compile(r'tk::raise\(\s*"|tk::raise\(\s*tk::lookup\(|void (user_error|raise_from)\(|'
                          r'void config_error\(const char\* kind')


def test_engine_errors_are_raised_one_way():
    offenders = []
    for path in sorted(ROOT.rglob("*.[ch]pp")):
        if path.parent.name == "toolkit":
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if OTHER_RAISES.search(line):
                offenders.append(f"{path.relative_to(ROOT)}:{number}: {line.strip()}")
    assert not offenders, "\n".join(offenders)


# A log call whose text is built by concatenation, printf style or the logger's own arguments.
LOG_CALL = re.compile(r"\b(mod|log|logger)\.(debug|info|warning|userinfo|error)\(")
OTHER_FORMS = re.compile(r'tk::percent|"\s*\+|\+\s*"|"[^"]*%[sdrf][^"]*",')


def test_engine_log_lines_are_written_one_way():
    # tk::format throughout, so a log line reads the same in every module.
    offenders = []
    for path in sorted(ROOT.rglob("*.cpp")):
        lines = path.read_text().splitlines()
        for number, line in enumerate(lines, 1):
            if LOG_CALL.search(line):
                call = " ".join(lines[number - 1:number + 2])
                call = call[LOG_CALL.search(call).start():]
                if OTHER_FORMS.search(call.split(";")[0]):
                    offenders.append(f"{path.relative_to(ROOT)}:{number}: {line.strip()}")
    assert not offenders, "\n".join(offenders)


def test_a_truthy_override_of_in_session_is_taken_as_true():
    from tarvelo.framework.graph.surgeon import GraphSurgeonSession

    class Listed(GraphSurgeonSession):
        def make_graph_surgeon(self, model, model_args):
            raise AssertionError("not reached while a session is open")

        def in_session(self):
            return ["open"]

    with pytest.raises(RuntimeError, match="previous one was not terminated"):
        Listed().start("model", None)


k = kestrix.Kestrix(BareFramework())
MISSING = "missing 1 required positional argument"
WRONG_CALLS = [
    (lambda: model.LayerGroup([], {}, 3),
     "LayerGroup.__init__() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: gatherum.GraphGetter(), f"GraphGetter.__init__() {MISSING}: 'forward_pass'"),
    (lambda: gatherum.base_condition(linear=True), "base_condition() got an unexpected keyword argument 'linear'"),
    (lambda: gatherum.LayersGetter.factory("g", None, 3),
     "LayersGetter.factory() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: k.execute(), f"Kestrix.execute() {MISSING}: 'operation'"),
    (lambda: k.tucker("layer"), f"Kestrix.tucker() {MISSING}: 'rank'"),
    (lambda: kestrix.LayerOperation("svd", "layer"), f"LayerOperation.__init__() {MISSING}: 'params'"),
    (lambda: retune.LayerSizeRetune(None, 0.1, 2),
     "LayerSizeRetune.__init__() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: tessel.isquantized(layer=None),
     "isquantized() got some positional-only arguments passed as keyword arguments: 'layer'"),
    (lambda: tessel.UnknownLayer(), f"UnknownLayer.__init__() {MISSING}: 'native_layer'"),
    (lambda: tools.int_to_tuple(), f"int_to_tuple() {MISSING}: 'value'"),
    (lambda: model.ModelGraph.build([], [], []), f"ModelGraph.build() {MISSING}: 'outputs'"),
    (lambda: model.ModelGraph([None, None], [("0", 1)], [], []), "node indices must be int, got str"),
    (lambda: brenholt_logging.enable_cloud_log("job"),
     "enable_cloud_log() takes 0 positional arguments but 1 was given"),
    (lambda: logdesk.console_out_formatter.make_design_space_table(1, 2, 3),
     f"ConsoleOutFormatter.make_design_space_table() {MISSING}: 'eval_key'"),
]


@pytest.mark.parametrize("call,message", WRONG_CALLS, ids=[m.split("(")[0] for _, m in WRONG_CALLS])
def test_wrong_calls_across_the_engine(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_an_error_through_engine_methods_shows_their_frames():
    from tarvelo.core.kestrix.kestrix import Kestrix, LayerOperation
    from tarvelo.core.kestrix.primitives.base import Primitive

    class Broken(Primitive):
        NAME = "broken_for_traceback"

        def _transform_layer(self, layer):
            raise ZeroDivisionError("inside the operator")

    Kestrix.register_operator(Broken.NAME, Broken)
    try:
        with pytest.raises(ZeroDivisionError) as info:
            Kestrix(BareFramework()).execute(LayerOperation(Broken.NAME, "layer", {}))
    finally:
        del Kestrix.OPERATORS[Broken.NAME]
    frames = [(f.name, f.filename) for f in traceback.extract_tb(info.tb)]
    kestrix_file = "src/tarvelo/core/kestrix/kestrix.cpp"
    base_file = "src/tarvelo/core/kestrix/primitives/base.cpp"
    assert ("Kestrix.execute", kestrix_file) in frames and ("Primitive.transform_layer", base_file) in frames
    assert frames[-1][0] == "_transform_layer"
    assert frames.index(("Kestrix.execute", kestrix_file)) < frames.index(("Primitive.transform_layer", base_file))


def test_an_error_in_a_property_shows_the_property():
    graph = model.ModelGraph([None, None], [(0, 1)], [0], [1])
    graph._inputs = ["first"]
    with pytest.raises(TypeError) as info:
        graph.inputs
    entries = traceback.extract_tb(info.tb)
    views = "src/tarvelo/framework/model/graph_views.cpp"
    at = [(e.name, e.filename) for e in entries].index(("ModelGraph.inputs", views))
    assert entries[at].lineno > 0
    # Below it, the helpers the getter called, down to the statement that raised.
    assert all(e.filename == views for e in entries[at:])
