import pytest

import tarvelo.texceptions as texceptions

KINDS = [
    ("NotSupportedError", RuntimeError),
    ("CheckpointExtensionLoadError", RuntimeError),
    ("UnrecognizedInputError", ValueError),
    ("HorovodImportError", ImportError),
    ("TUserError", Exception),
    ("GraphParsingError", Exception),
]


@pytest.mark.parametrize("name,base", KINDS)
def test_each_kind_is_a_plain_subclass_of_one_builtin(name, base):
    cls = getattr(texceptions, name)
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "tarvelo.texceptions" and cls.__doc__
    assert str(cls()) == "" and str(cls("bad value 3")) == "bad value 3"
    with pytest.raises(base):
        raise cls("x")


def test_handlers_for_builtins_let_user_errors_through():
    assert not issubclass(texceptions.NotSupportedError, NotImplementedError)
    assert not issubclass(texceptions.TUserError, (RuntimeError, ValueError))
    engine_kinds = [getattr(texceptions, name) for name, _ in KINDS]
    assert not any(issubclass(a, b) for a in engine_kinds for b in engine_kinds if a is not b)
