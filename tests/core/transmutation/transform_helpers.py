"""Small helpers shared by the transform tests."""


def params_count(native):
    """The number of parameters of a torch module."""
    return sum(p.numel() for p in native.parameters())
