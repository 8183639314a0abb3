"""The class toolkit: C++-bodied classes behave like Python classes in every way callers rely on."""
import copy
import os
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(__import__("pathlib").Path(__file__).parent / "toolkit_probe"))
from probe_build import build_probe  # noqa: E402

PROBE_DIR = build_probe()
sys.path.insert(0, PROBE_DIR)
import toolkit_probe as probe  # noqa: E402


def test_classes_are_real_python_classes():
    assert probe.Shape.__module__ == "toolkit_probe"
    assert probe.Shape.__qualname__ == "Shape"
    assert type(probe.Shape).__name__ == "ABCMeta" and probe.Shape.__bases__ == (__import__("abc").ABC,)
    assert probe.Shape.__doc__.startswith("An abstract shape")
    assert probe.Shape.SIDES is NotImplemented and probe.Square.SIDES == 4
    assert probe.Shape.kind() == "Shape" and probe.Square.kind() == "Square"
    assert probe.Shape.scale(3) == 6.0 and probe.Square(1).scale(x=3, factor=3) == 9.0


def test_abstract_class_is_refused_by_the_interpreter():
    with pytest.raises(TypeError, match="abstract class Shape"):
        probe.Shape()
    assert probe.Shape.__abstractmethods__ == frozenset({"area", "colour"})


def test_python_subclass_refused_until_complete_and_super_reaches_default_body():
    class Partial(probe.Shape):
        def area(self):
            return super().area() + 1.5

    with pytest.raises(TypeError, match="colour"):
        Partial()

    class Complete(Partial):
        colour = property(lambda self: "blue")

    shape = Complete(label="c")
    assert shape.area() == 1.5
    assert shape.describe() == "c with area 1.5"  # describe() reaches the override through self
    assert shape.colour == "blue"


def test_keyword_names_and_defaults():
    square = probe.Square(side=2.0)
    assert square.label == "square" and square.area() == 4.0
    with pytest.raises(TypeError):
        probe.Square(2.0, colour="x")


def test_properties_get_and_set():
    square = probe.Square(2.0)
    assert square.tag == "untagged" and square.colour == "red"
    square.tag, square.colour, square.width = "t", "green", 3
    assert (square.tag, square.colour, square.side) == ("t", "green", 3.0)
    square.filled = [0]  # a bool setter takes Python's truth test
    assert square.filled is True
    square.filled = ()
    assert square.filled is False


def test_property_accessors_are_declared_members():
    import inspect

    tag = probe.Shape.__dict__["tag"]
    assert str(inspect.signature(tag.fget)) == "(self)" and str(inspect.signature(tag.fset)) == "(self, value)"
    assert (tag.fget.__qualname__, tag.fset.__qualname__) == ("Shape.tag", "Shape.tag")
    assert probe.Shape.__dict__["filled"].__doc__ == "Whether it is filled."
    # the abstract property keeps its bodies
    colour = probe.Shape.__dict__["colour"]
    assert colour.__isabstractmethod__ and colour.fget(None) is None


def test_cpp_subclass_of_a_python_class():
    class Greeter:
        def greet(self, who):
            return "hello " + who

    extended = probe.subclass_of(Greeter)
    assert issubclass(extended, Greeter)
    assert extended().greet(who="you") == "hello you (from C++)"


def test_cooperative_init_over_two_bases():
    class Both(probe.Named, probe.Sized):
        pass

    obj = Both(name="n", size=3)
    assert (obj.name, obj.size, obj.init_order) == ("n", 3, ["name", "size"])


@pytest.mark.parametrize("roundtrip", [lambda o: pickle.loads(pickle.dumps(o)), copy.deepcopy])
def test_pickle_and_deepcopy(roundtrip):
    square = probe.Square(3.0, label="s")
    square.extra = {"k": [1, 2]}
    clone = roundtrip(square)
    assert type(clone) is probe.Square
    assert clone.__dict__ == square.__dict__ and clone.extra is not square.extra
    assert clone.area() == 9.0


def test_replacing_a_method_on_the_class_at_run_time(monkeypatch):
    square = probe.Square(2.0)
    monkeypatch.setattr(probe.Square, "area", lambda self: 42.0)
    assert square.describe() == "square with area 42.0"


def test_a_method_taken_from_one_class_binds_on_another():
    class Other:
        label = "other"
        area = lambda self: 2.0  # noqa: E731

    Other.describe = probe.Shape.describe
    assert Other().describe() == "other with area 2.0"
    assert probe.Shape.describe(probe.Square(1.0)) == "square with area 1.0"
    assert probe.Shape.describe.__isabstractmethod__ is False and probe.Shape.area.__isabstractmethod__


def test_module_logger_is_looked_up_at_call_time(monkeypatch):
    records = []

    class Recorder:
        def debug(self, *args):
            records.append(args)

    monkeypatch.setattr(probe, "logger", Recorder())
    probe.log_area(probe.Square(2.0))
    assert records == [("area of %s is %.2f", "square", 4.0)]


def test_engine_exception_and_python_text_operations():
    from tarvelo.texceptions import TUserError

    with pytest.raises(TUserError, match="^boom$"):
        probe.raise_engine("boom")
    assert probe.texts(2.45) == ("  2.45|", "2.45", "2.45", round(2.45, 1))


@pytest.mark.parametrize("value,other,shown", [
    (98.2444, 98.2449, ("98.244", "98.245")),       # four figures would say "98.24 against 98.24"
    (79.99999, 80.0, ("79.99999", "80")),
    (0.1, 0.8, ("0.1", "0.8")),                     # no more figures than it takes
    (1 / 3, 1 / 3 + 1e-16, ("0.3333333333333333", "0.3333333333333334")),
    (98.5, 98.5, ("98.5", "98.5")),                 # equal: no figures to find
    (np.float32(0.25), 0.75, ("0.25", "0.75")),     # numpy's numbers are real numbers too
    (80, 79.99999, ("80", "79.99999")),             # an int as it is
    (None, 80.0, ("None", "80")),
])
def test_a_comparison_shows_the_figures_that_tell_its_numbers_apart(value, other, shown):
    assert (probe.figures_apart(value, other), probe.figures_apart(other, value)) == shown


@pytest.mark.parametrize("name,count,noun,plural,words", [
    ("OrderedDict", 1, "point", "", ("an OrderedDict", "1 point")),
    ("Tensor", 2, "point", "", ("a Tensor", "2 points")),
    ("LSTM", 1.0, "sample", "", ("an LSTM", "1 sample")),      # letters read out: "el"
    ("GRU", 0.5, "point", "", ("a GRU", "0.5 points")),
    ("uint8", 0, "batch", "batches", ("a uint8", "0 batches")),  # "you": a consonant's sound
    ("int", 3, "batch", "batches", ("an int", "3 batches")),
    ("UnicodeError", 1, "batch", "batches", ("a UnicodeError", "1 batch")),
])
def test_names_take_their_article_and_counts_their_plural(name, count, noun, plural, words):
    assert probe.words(name, count, noun, plural) == words


def test_enum_and_namedtuple_are_the_standard_kinds():
    import enum

    assert issubclass(probe.Colour, enum.Enum) and probe.Colour(2) is probe.Colour.BLUE
    assert probe.Pair(1, 2).right == 2 and probe.Pair._fields == ("left", "right")


def test_assertions_carry_their_message_and_vanish_under_O(tmp_path):
    with pytest.raises(AssertionError, match="^x must not be negative$"):
        probe.checked_sqrt(-1.0)
    with pytest.raises(AssertionError) as info:
        probe.checked_silent(0)
    assert info.value.args == ()
    code = "import toolkit_probe as p; print(p.checked_sqrt(-1.0), p.checked_silent(0))"
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         env={"TARVELO_HOME": str(tmp_path), "PATH": os.path.dirname(sys.executable), "PYTHONPATH": PROBE_DIR}, check=True)
    assert out.stdout.split() == ["0.0", "0"]


def test_member_type_cannot_be_built_empty_from_python():
    # An empty member would be called through a null callable.
    member_type = type(probe.Shape.__dict__["describe"])
    with pytest.raises(TypeError, match="cannot create"):
        member_type()


def test_abstract_class_and_static_members_keep_their_bodies():
    with pytest.raises(TypeError, match="parse"):
        probe.Codec()
    assert probe.Codec.__abstractmethods__ == frozenset({"unit", "parse"})
    assert probe.Codec.unit() == "Codec unit" and probe.Codec.parse(text="3") == 3

    class Partial(probe.Codec):
        @classmethod
        def unit(cls):
            return "my " + super().unit()

    with pytest.raises(TypeError, match="parse"):
        Partial()

    class Full(Partial):
        parse = staticmethod(lambda text: probe.Codec.parse(text) + 1)

    codec = Full()
    assert (codec.unit(), Full.unit(), codec.parse("4")) == ("my Full unit", "my Full unit", 5)


class Recording:
    def __init__(self, value, suppress=False):
        self.value, self.suppress, self.exits = value, suppress, []

    def __enter__(self):
        return self.value

    def __exit__(self, kind, error, trace):
        self.exits.append(kind)
        return self.suppress


def test_with_context_hands_cpp_errors_of_the_body_to_exit():
    assert probe.add_one_within(Recording(1)) == 2
    failing = Recording("x")
    with pytest.raises(RuntimeError):
        probe.add_one_within(failing)
    assert failing.exits == [RuntimeError]
    assert probe.add_one_within(Recording("x", suppress=True)) is None


@pytest.mark.parametrize("member,qualname", [
    (probe.Shape.__init__, "Shape.__init__"), (probe.Shape.describe, "Shape.describe"),
    (probe.Shape.area, "Shape.area"), (probe.Square.__init__, "Square.__init__"),
])
def test_methods_are_named_and_copied_like_functions(member, qualname):
    assert (member.__qualname__, member.__name__, member.__module__) == (
        qualname, qualname.split(".")[1], "toolkit_probe")
    assert pickle.loads(pickle.dumps(member)) is member
    assert copy.deepcopy({"f": member})["f"] is member


# ---------------------------------------------------------------- declarations: one signature per member
def test_declared_signatures_are_real_signatures():
    import inspect

    assert str(inspect.signature(probe.Tally)) == "(name, start=0, *, step=1)"
    assert str(inspect.signature(probe.Tally.add)) == "(self, count, /, *, label='item')"
    assert str(inspect.signature(probe.Tally("t").add)) == "(count, /, *, label='item')"
    assert str(inspect.signature(probe.total)) == "(*tallies, start=0)"
    assert probe.total.__doc__ == "The sum of the tallies' counts."
    assert str(inspect.signature(probe.Square)) == "(side, label='square')"
    assert str(inspect.signature(probe.Codec.parse)) == "(text)"
    assert str(inspect.signature(probe.halve)) == "(x)" and probe.halve.__doc__ == "Half of x."
    assert str(inspect.signature(probe.Square.resize)) == "(self, *factors, mode='fit', **extra)"
    assert probe.Square(1.0).resize(2, 3, mode="fill", k=1) == ((2, 3), "fill", {"k": 1})
    assert probe.Square(1.0).resize() == ((), "fit", {})
    pydoc = __import__("pydoc")
    assert "add(self, count, /, *, label='item')" in pydoc.render_doc(probe.Tally, renderer=pydoc.plaintext)
    # A stored-fields constructor says what it does in help().
    assert "Keeps each argument as the attribute of its name: `name`, `start`, `step`." in pydoc.render_doc(
        probe.Tally, renderer=pydoc.plaintext)


def test_fields_typed_arguments_and_zero_argument_super():
    tally = probe.Tally("t", 1, step=3)
    assert vars(tally) == {"name": "t", "start": 1, "step": 3}
    assert tally.add(2) == "item x2" and tally.start == 7
    assert tally.scaled(2) == 14.0 and tally.scaled(2.0, enabled=[]) == 7.0  # bool: Python's truth test
    assert tally.extend([1, 1]) == 2 and tally.start == 13

    double = probe.DoubleTally("d", start=1)  # super().__init__ and super().add from C++ bodies
    assert double.step == 2 and double.add(3) == "pair x3" and double.start == 7


def test_super_finds_the_class_that_defines_the_running_method():
    class Mixin(probe.Tally):
        def add(self, count, /, *, label="mixin"):
            return "mixin:" + super().add(count, label=label)

    class Diamond(probe.DoubleTally, Mixin):
        pass

    # DoubleTally.add's super() is the next class after DoubleTally in Diamond's MRO, not Tally.
    assert Diamond("x").add(1) == "mixin:pair x1"
    with pytest.raises(RuntimeError, match="no enclosing engine method"):
        probe.super_outside_a_method(1)


@pytest.mark.parametrize("declare,message", [
    (probe.declare_mismatched, "'f(self, a)' lists 2 parameters but its body takes 1"),
    (probe.declare_mismatched_setter, "Mismatched.p: 'fset(self, value)' lists 2 parameters but its body takes 1"),
    (probe.declare_bare_name, "'f': a declaration needs its parameter list"),
])
def test_a_declaration_whose_body_does_not_match_is_refused(declare, message):
    with pytest.raises(RuntimeError) as info:
        declare()
    assert str(info.value) == message


WRONG_CALLS = [
    (lambda: probe.Tally(), "Tally.__init__() missing 1 required positional argument: 'name'"),
    (lambda: probe.Tally("a", 1, 2), "Tally.__init__() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: probe.Tally("a", colour=1), "Tally.__init__() got an unexpected keyword argument 'colour'"),
    (lambda: probe.Tally("a", 1, 2, step=3),
     "Tally.__init__() takes from 2 to 3 positional arguments but 4 positional arguments "
     "(and 1 keyword-only argument) were given"),
    (lambda: probe.Tally("a", name="b"), "Tally.__init__() got multiple values for argument 'name'"),
    (lambda: probe.Tally("a").add(count=1),
     "Tally.add() got some positional-only arguments passed as keyword arguments: 'count'"),
    (lambda: probe.Tally("a").add("2"), "Tally.add() expected an int for 'count', got str"),
    (lambda: probe.Tally("a").add(1, label=2), "Tally.add() expected a str for 'label', got int"),
    (lambda: probe.Tally("a").scaled(None), "Tally.scaled() expected a float for 'factor', got NoneType"),
    (lambda: probe.Tally("a").extend((1,)), "Tally.extend() expected a list for 'values', got tuple"),
    (lambda: probe.Square(), "Square.__init__() missing 1 required positional argument: 'side'"),
    (lambda: probe.Square("big"), "Square.__init__() expected a float for 'side', got str"),
    (lambda: probe.Shape.scale(1, 2, 3), "Shape.scale() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: probe.checked_sqrt(), "checked_sqrt() missing 1 required positional argument: 'x'"),
    (lambda: probe.checked_sqrt("4"), "checked_sqrt() expected a float for 'x', got str"),
    (lambda: probe.halve(1, 2), "halve() takes 1 positional argument but 2 were given"),
    # property accessors: named after the property
    (lambda: setattr(probe.Square(1.0), "width", "wide"), "Square.width() expected a float for 'value', got str"),
    (lambda: probe.Square.width.fget(probe.Square(1.0), 2), "Square.width() takes 1 positional argument but 2 were given"),
]


@pytest.mark.parametrize("call,message", WRONG_CALLS)
def test_wrong_calls_get_the_interpreters_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_an_int_too_large_for_the_body_is_an_overflow():
    with pytest.raises(OverflowError):
        probe.Tally("a").add(2 ** 70)


def test_errors_through_a_member_carry_an_engine_frame():
    import traceback

    def raising(tally):
        raise KeyError("from python")

    with pytest.raises(KeyError) as info:
        probe.Tally("a").call_back(raising)
    frames = [(f.name, f.filename) for f in traceback.extract_tb(info.tb)]
    assert any(name == "Tally.call_back" and file.endswith("tests/toolkit_probe/toolkit_probe.cpp")
               for name, file in frames)
    assert frames[-1][0] == "raising"  # the Python frame below the engine frame stays
    entry = next(f for f in traceback.extract_tb(info.tb) if f.name == "Tally.call_back")
    assert entry.lineno > 0

    with pytest.raises(ValueError, match="^bad$") as info:
        probe.Tally("a").fail("bad")  # raised by the C++ body itself
    assert traceback.extract_tb(info.tb)[-1].name == "Tally.fail"

    with pytest.raises(TypeError) as info:  # a wrong call fails in the caller, as in Python
        probe.Tally("a").fail()
    assert all(f.name != "Tally.fail" for f in traceback.extract_tb(info.tb))


INTERRUPTED_AS_IT_FAILS = """
import sys, traceback
sys.path.insert(0, {probe_dir!r})
import toolkit_probe as probe
caught, interrupted = None, False
try:
    try:
        probe.fail_interrupted("bad")
    except ValueError as e:
        caught = e
    for _ in range(100):  # the interpreter looks for signals on the way
        pass
except KeyboardInterrupt:
    interrupted = True
print(traceback.extract_tb(caught.__traceback__)[-1].name, interrupted)
"""


def test_a_ctrl_c_arriving_as_an_error_leaves_a_member_is_raised_after_that_error():
    # A process of its own: the Ctrl-C's error once escaped the member as a C++ exception, through the
    # interpreter's frames, which ended the process or left it to crash later.
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_AS_IT_FAILS.format(probe_dir=PROBE_DIR)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["fail_interrupted", "True"]


def test_errors_through_a_property_or_a_function_carry_their_frames():
    import traceback

    square = probe.Square(1.0)
    del square.side
    with pytest.raises(AttributeError) as info:
        square.width
    entry = traceback.extract_tb(info.tb)[-1]
    assert entry.name == "Square.width" and entry.filename.endswith("tests/toolkit_probe/toolkit_probe.cpp")
    assert entry.lineno > 0

    with pytest.raises(AssertionError) as info:
        probe.checked_sqrt(-1.0)
    entry = traceback.extract_tb(info.tb)[-1]
    assert entry.name == "checked_sqrt" and entry.filename.endswith("tests/toolkit_probe/toolkit_probe.cpp")


PROBE_SOURCE = Path(__file__).parent / "toolkit_probe" / "toolkit_probe.cpp"
# The name tracebacks give it: its path from the repository's root, as the engine's sources are named.
PROBE_NAME = "tests/toolkit_probe/toolkit_probe.cpp"


def probe_line(text):
    """The number of the one line of the probe's source holding `text`."""
    found = [n for n, line in enumerate(PROBE_SOURCE.read_text().splitlines(), 1) if text in line]
    assert len(found) == 1, (text, found)
    return found[0]


def probe_frames(info):
    """(name, line) of the traceback entries in the probe's source, outermost first."""
    import traceback

    return [(f.name, f.lineno) for f in traceback.extract_tb(info.tb) if f.filename == PROBE_NAME]


def test_an_error_in_a_helper_names_the_statement_and_the_call_that_reached_it():
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'") as info:
        probe.Tally("a").setting(None, "lr")
    assert probe_frames(info) == [("Tally.setting", probe_line("return setting_of(config, key.c_str());")),
                                  ("setting_of", probe_line('return config.attr("get")(key);'))]


def _square_without_side():
    square = probe.Square(1.0)
    del square.side
    return square.width


@pytest.mark.parametrize("call,error,frames", [
    # tk::raise, a C++ standard exception, an assertion: the statement in the body
    (lambda: probe.Tally("a").fail("bad"), ValueError,
     [("Tally.fail", "tk::raise(tk::ValueError(), message);")]),
    (lambda: probe.throw_cpp("overflow"), OverflowError,
     [("throw_cpp", 'throw std::overflow_error("too big");')]),
    (lambda: probe.checked_sqrt(-1.0), AssertionError,
     [("checked_sqrt", 'TK_ASSERT(x >= 0, "x must not be negative");')]),
    # a property's getter: its statement, not the line declaring the property
    (_square_without_side, AttributeError,
     [("Square.width", '"width", [](py::object self) -> py::object { return self.attr("side"); },')]),
    # a member calling a member: the call in the outer one; the inner one refused its argument in the
    # toolkit's own code, so its entry names its declaration
    (lambda: probe.Tally("a").extend(["x"]), TypeError,
     [("Tally.extend", 'for (py::handle v : values) self.attr("add")(v);'),
      ("Tally.add", '.def("add(self, count, /, *, label=\'item\')"')]),
    # thrown inside the C++ library, where no throw is recorded: the declaration, not the line of the
    # error the body handled before it
    (lambda: probe.Tally("a").past_the_end(), IndexError,
     [("Tally.past_the_end", '.def("past_the_end(self)"')]),
])
def test_an_engine_frame_names_the_line_that_raised(call, error, frames):
    with pytest.raises(error) as info:
        call()
    assert probe_frames(info) == [(name, probe_line(text)) for name, text in frames]


FRAMES = """
import sys, traceback
sys.path.insert(0, sys.argv[1])
import toolkit_probe as probe
for call in (lambda: probe.Tally("a").setting(None, "lr"), lambda: probe.Tally("a").past_the_end()):
    try:
        call()
    except Exception as error:
        print([(f.name, f.filename) for f in traceback.extract_tb(error.__traceback__) if f.filename != "<string>"])
"""


def test_frames_name_their_sources_from_the_checkouts_root_wherever_it_lies(tmp_path):
    # A checkout under a folder named src, as many keep theirs (~/src/tarvelo), in a path holding a
    # space and a letter outside ASCII: its sources are named from its own root all the same, the
    # statements that raised (from the line tables) as the declarations (from the compile's paths).
    import shutil

    import pybind11
    from probe_build import _tool

    root = tmp_path / "src" / "tarvelo ü"
    shutil.copytree(Path(__file__).parents[1] / "src" / "toolkit", root / "src" / "toolkit")
    shutil.copytree(PROBE_SOURCE.parent, root / "tests" / "toolkit_probe",
                    ignore=shutil.ignore_patterns("__pycache__"))
    build, cmake = root / "build" / "toolkit_probe", _tool("cmake", "CMAKE_BIN_DIR", "cmake")
    subprocess.run([cmake, "-S", str(root / "tests" / "toolkit_probe"), "-B", str(build), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={_tool('ninja', 'BIN_DIR', 'ninja')}",
                    f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
                   check=True, capture_output=True, timeout=300)
    subprocess.run([cmake, "--build", str(build), "--target", "toolkit_probe", "--parallel", "2"],
                   check=True, capture_output=True, timeout=900)
    done = subprocess.run([sys.executable, "-c", FRAMES, str(build)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [
        str([("Tally.setting", PROBE_NAME), ("setting_of", PROBE_NAME)]),
        str([("Tally.past_the_end", PROBE_NAME)])]


def test_the_engines_own_modules_name_the_line_that_raised():
    # Built by the engine's build, not the probe's: its modules keep the line tables this reads.
    import io
    import traceback

    from tarvelo.core import tools

    with pytest.raises(tools.ConfigValueError) as info:
        tools.load_yaml(io.StringIO("a: &x [1, *x]\n"), "f")
    source = (Path(__file__).parents[1] / "src/tarvelo/core/tools.cpp").read_text().splitlines()
    frames = [(f.name, source[f.lineno - 1].strip()) for f in traceback.extract_tb(info.tb)
              if f.filename == "src/tarvelo/core/tools.cpp"]
    assert [name for name, _ in frames] == ["load_yaml", "checked_document"]
    assert frames[0][1] == "document = checked_document(loader, what, empty);"
    assert frames[1][1].startswith("tk::raise(")


@pytest.mark.parametrize("kind,error,message", [
    ("out_of_range", IndexError, "index past the end"),
    ("invalid_argument", ValueError, "not a number"),
    ("overflow", OverflowError, "too big"),
    ("logic", RuntimeError, "broken invariant"),
    ("other", RuntimeError, "unknown C++ exception in an engine method"),
])
def test_cpp_exceptions_of_a_body_become_python_errors(kind, error, message):
    with pytest.raises(error) as info:
        probe.throw_cpp(kind)
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize("a,b,expected", [
    (1, 2, (True, True, False, False, False)),
    (2**70, 2**70, (False, True, True, True, False)),
    (__import__("numpy").float32(0.5), 0.5, (False, True, True, True, False)),
    (float("nan"), float("nan"), (False, False, False, False, False)),
])
def test_comparisons_follow_python(a, b, expected):
    assert probe.comparisons(a, b) == expected


def test_comparison_errors_are_python_errors():
    with pytest.raises(TypeError, match="'<' not supported"):
        probe.comparisons("a", 1)
