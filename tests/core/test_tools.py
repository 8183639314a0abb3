import collections
import io
import math
import re

import numpy as np
import pytest

from tarvelo.core import tools


@pytest.mark.parametrize("value,expected", [
    (None, ()), ([1, 2], (1, 2)), ((3,), (3,)), ("ab", ("ab",)), (5, (5,)), ({"a": 1}, ({"a": 1},)),
])
def test_cast_tuple(value, expected):
    assert tools.cast_tuple(value) == expected


@pytest.mark.parametrize("fn,value,expected", [
    (tools.ceil, 2.1, 3), (tools.ceil, np.float32(-2.5), -2), (tools.floor, 2.9, 2), (tools.floor, -0.5, -1),
])
def test_ceil_floor_give_python_ints(fn, value, expected):
    result = fn(value)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("value,m,expected", [
    (12, 8, 16), (11, 8, 8), (3, 8, 8), (0, 8, 0), (20, 8, 24), ((12, 3), 8, (16, 8)), ([12, 30], 4, [12, 32]),
    (np.int64(13), 4, 12), (13.7, 4, 16), (np.float64(13.7), 4, 16), (-5, 8, -8), (2**62 + 3, 8, 2**62),
    (10**30 + 5, 8, 10**30 + 8),
])
def test_multiple_of(value, m, expected):
    result = tools.multiple_of(value, m)
    assert result == expected and type(result) is type(expected)


def test_multiple_of_one_returns_the_value_itself():
    value = [7, 9]
    assert tools.multiple_of(value, 1) is value


class Layer:
    def __init__(self, shape, bias):
        self.weights = np.zeros(shape)
        self.bias = None if bias is None else np.zeros(bias)


class Group(list):
    meta = {}


def test_get_layer_size():
    conv = Layer((8, 3, 3, 3), 8)
    assert tools.get_layer_size(conv) == 224
    assert tools.get_layer_size(Layer((10, 4), None)) == 40
    assert tools.get_layer_size(object()) == 0
    assert tools.get_layer_size(Group([conv, Group([Layer((2, 2), None)])])) == 228


@pytest.mark.parametrize("value,n,expected", [((1, 3), 2, (1, 3)), (3, 2, (3, 3)), (1, 3, (1, 1, 1)), ([2, 2], 2, (2, 2))])
def test_int_to_tuple(value, n, expected):
    assert tools.int_to_tuple(value, n=n) == expected


@pytest.mark.parametrize("keys,expected", [
    (("a", "b"), (None, True)), (("a",), ({"b": None, "c": 1}, True)), (("a", "x"), (None, False)),
    (("a", "c", "d"), (None, False)), ((), ({"a": {"b": None, "c": 1}}, True)),
])
def test_nested_dict_get(keys, expected):
    assert tools.nested_dict_get({"a": {"b": None, "c": 1}}, keys) == expected


def test_update_dict_merges_in_place_and_never_aliases_containers():
    leaf = object()
    base = {"a": {"x": 1, "y": 2}, "keep": 1}
    override = {"a": {"y": None, "z": [1, {"q": 2}]}, "new": {"n": leaf}}
    result = tools.update_dict(base, override.copy())
    assert result is base
    assert base == {"a": {"x": 1, "y": None, "z": [1, {"q": 2}]}, "keep": 1, "new": {"n": leaf}}
    base["new"]["n2"] = 1
    base["a"]["z"][1]["q"] = 3
    assert override == {"a": {"y": None, "z": [1, {"q": 2}]}, "new": {"n": leaf}}
    assert base["new"]["n"] is leaf


def test_nullcontext():
    with tools.nullcontext() as value:
        assert value is None


def self_containing_dict():
    d = {}
    d["self"] = d
    return d


def self_containing_group():
    group = Group()
    group.append(group)
    return group


@pytest.mark.parametrize("call", [
    lambda: tools.update_dict({}, {"a": self_containing_dict()}),
    lambda: tools.update_dict(self_containing_dict(), self_containing_dict()),
    lambda: tools.get_layer_size(self_containing_group()),
], ids=["copy", "merge", "group"])
def test_self_containing_input_raises_recursion_error(call):
    with pytest.raises(RecursionError):
        call()


def test_update_dict_copies_container_subclasses_keeping_their_type():
    nested = collections.defaultdict(list, {"a": [1]})
    ordered = collections.OrderedDict(z={"q": 1})
    base = tools.update_dict({}, {"d": nested, "o": ordered})
    assert type(base["d"]) is collections.defaultdict and base["d"]["missing"] == []
    assert type(base["o"]) is collections.OrderedDict and base["o"] == ordered
    base["d"]["a"].append(2)
    base["o"]["z"]["q"] = 2
    assert nested == {"a": [1]} and ordered == {"z": {"q": 1}}


def alias_bomb(levels, key="bomb"):
    """Each level refers nine times to the one below: nine to the power `levels` strings."""
    lines = [f"{key}:", '  l0: &l0 ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]']
    lines += [f"  l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 9) + "]" for i in range(1, levels)]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("text,message", [
    (alias_bomb(9), "would expand to more than 100000 entries"),
    (alias_bomb(6), "would expand to more than 100000 entries"),
    ("a: &x [1, *x]\n", "refers to the part that holds it"),
    ("a: &x {b: *x}\n", "refers to the part that holds it"),
])
def test_load_yaml_refuses_a_document_its_aliases_blow_up(text, message):
    from tarvelo.texceptions import ConfigValueError
    with pytest.raises(ConfigValueError, match=message) as refused:
        tools.load_yaml(io.StringIO(text), "The file 'x.yaml'")
    assert str(refused.value).startswith("The file 'x.yaml' is refused: ")


@pytest.mark.parametrize("text,expected", [
    ("", None),
    ("a: 1\nb: [x, {c: 2}]\n", {"a": 1, "b": ["x", {"c": 2}]}),
    ("base: &b {lr: 0.1, name: SGD}\none: *b\ntwo: *b\n", {"base": {"lr": 0.1, "name": "SGD"},
                                                        "one": {"lr": 0.1, "name": "SGD"},
                                                        "two": {"lr": 0.1, "name": "SGD"}}),
    (alias_bomb(5), None),    # 9**5 = 59049 entries: a large but bounded repetition is still read
])
def test_load_yaml_reads_what_safe_load_reads(text, expected):
    import yaml
    loaded = tools.load_yaml(io.StringIO(text), "f")
    assert loaded == yaml.safe_load(text)
    if expected is not None:
        assert loaded == expected


# Plain scalars as YAML 1.2's core schema reads them, where PyYAML (YAML 1.1) read them otherwise.
YAML_12 = {
    "lr: 1e-3": 0.001, "lr: 1E+2": 100.0, "lr: -.5": -0.5, "lr: 1.": 1.0, "lr: .inf": math.inf, "lr: -.Inf": -math.inf,
    "epochs: 010": 10, "epochs: 0o17": 15, "epochs: 0x1F": 31, "epochs: +12": 12, "epochs: -0": 0,
    "epochs: 1:30": "1:30", "epochs: 1_000": "1_000", "epochs: 0b101": "0b101",
    "flag: true": True, "flag: FALSE": False, "flag: yes": "yes", "flag: off": "off", "flag: y": "y",
    "flag: ~": None, "flag: null": None, "flag: !!int '010'": 10, "lr: !!float 1": 1.0,
    # YAML 1.1's dates and "=" are texts in YAML 1.2
    "model_name: 2026-12-15": "2026-12-15", "model_name: 2026-12-15 10:30:00": "2026-12-15 10:30:00",
    "model_name: =": "=",
    # a tab separates as a space does
    "lr:\t2.0": 2.0, "optimizer: {name: Adam, lr:\t0.002}": {"name": "Adam", "lr": 0.002}, "lr: 2.0\t": 2.0,
    "lr: 2.0\t# comment": 2.0, "name: my\tmodel": "my\tmodel", "name: my \t\n  model": "my model",
    "layers:\n-\t0\n- 1": [0, 1], "layers:\n\t# a comment indented by a tab\n  a: 1": {"a": 1},
}


@pytest.mark.parametrize("text,value", YAML_12.items(), ids=YAML_12.keys())
def test_load_yaml_reads_booleans_and_numbers_as_yaml_1_2(text, value):
    (read,) = tools.load_yaml(io.StringIO(text), "f").values()
    assert read == value and type(read) is type(value)


# An explicit tag YAML 1.2 reads no value of (PyYAML reads it as YAML 1.1 does), named by its place; a
# tab that indents a line.
YAML_12_REFUSED = {
    "seed: !!int '1_000'": "is refused: 'seed' is written !!int '1_000' (line 1), which YAML 1.2 does not read as "
                           "an integer; write an integer as 10, 0x1F or 0o17",
    "a:\n  flag: !!bool no": "'a.flag' is written !!bool 'no' (line 2), which YAML 1.2 does not read as a boolean",
    "layers: [1, !!int 0b101]": "'layers[1]' is written !!int '0b101'",
    "a: !!null x": "'a' is written !!null 'x'",
    "!!float 1_0: a": "a top-level key is written !!float '1_0'",
    "a:\n\tb: 1": "a tab stands where a space belongs: YAML indents lines with spaces only",
}


@pytest.mark.parametrize("text,message", YAML_12_REFUSED.items(), ids=YAML_12_REFUSED.keys())
def test_load_yaml_refuses_what_yaml_1_2_does_not_read(text, message):
    import yaml
    from tarvelo.texceptions import ConfigValueError
    with pytest.raises((ConfigValueError, yaml.YAMLError), match=re.escape(message)):
        tools.load_yaml(io.StringIO(text), "f")


def test_load_yaml_reads_nan_and_names_an_integer_python_cannot_read():
    assert math.isnan(tools.load_yaml(io.StringIO("a: .NaN"), "f")["a"])
    import yaml
    with pytest.raises(yaml.YAMLError, match=r"the integer written here has 5000 digits, more than Python reads"):
        tools.load_yaml(io.StringIO("a: " + "1" * 5000), "f")


def test_the_yaml_writer_quotes_what_the_reader_would_read_as_another_value():
    import yaml
    values = {"a": "1e-3", "b": "010", "c": "true", "d": "yes", "e": "1:30", "f": 1e-05, "g": math.inf, "h": False,
              "i": "2026-12-15", "j": "="}
    text = yaml.dump(values, Dumper=tools.yaml_dumper())
    # dates and "=" quoted still, for a YAML 1.1 reader of the file
    assert "a: '1e-3'" in text and "d: yes" in text and "i: '2026-12-15'" in text and "j: '='" in text
    assert tools.load_yaml(io.StringIO(text), "f") == values
