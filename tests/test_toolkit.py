"""The class toolkit: C++-bodied classes behave like Python classes in every way callers rely on."""
import copy
import pickle
import subprocess
import sys

import pytest

import tarvelo._toolkit_probe as probe


def test_classes_are_real_python_classes():
    assert probe.Shape.__module__ == "tarvelo._toolkit_probe"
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
    square.tag, square.colour = "t", "green"
    assert (square.tag, square.colour) == ("t", "green")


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
    code = "import tarvelo._toolkit_probe as p; print(p.checked_sqrt(-1.0), p.checked_silent(0))"
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         env={"TARVELO_HOME": str(tmp_path), "PATH": ""}, check=True)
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
        qualname, qualname.split(".")[1], "tarvelo._toolkit_probe")
    assert pickle.loads(pickle.dumps(member)) is member
    assert copy.deepcopy({"f": member})["f"] is member
