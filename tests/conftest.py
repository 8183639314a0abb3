import os
import tempfile

# The engine writes its log under TARVELO_HOME when logdesk loads; never let a test run touch the
# real home.
if not os.environ.get("TARVELO_HOME"):
    os.environ["TARVELO_HOME"] = tempfile.mkdtemp(prefix="tarvelo-test-home-")
# Under pytest-xdist each worker gets a home of its own below it: a test may read back what the engine
# wrote there, and another worker's runs must not be mixed in.
if os.environ.get("PYTEST_XDIST_WORKER"):
    os.environ["TARVELO_HOME"] = os.path.join(os.environ["TARVELO_HOME"], os.environ["PYTEST_XDIST_WORKER"])
    os.makedirs(os.environ["TARVELO_HOME"], mode=0o700, exist_ok=True)


def pytest_configure(config):
    # The test models are tiny: torch's thread pool only adds contention (on a busy machine a
    # small step ran hundreds of times slower on eight threads than on one).
    import torch

    torch.set_num_threads(1)
    config.addinivalue_line("markers", "writes_own_weights: the test's model's forward writes its own weights, "
                            "so the run's reference may change them (the caller's module still may not)")
    config.addinivalue_line("markers", "writes_callers_weights: the test's own code writes the caller's module in a "
                            "way no copy of it can be pointed away from, which the run must stop at")
    config.addinivalue_line("markers", "counts_what_outlives_runs: the test counts what of its runs is still alive "
                            "after them, which the check that their references stay as they are would hold")


def pytest_collection_modifyitems(config, items):
    # Under pytest-xdist (`--dist loadgroup`), the tests that share a fixture of a wider scope than one
    # test (a whole Job run, a configured build tree) go to one worker: spread over several, each
    # worker would make it again.
    if not config.pluginmanager.hasplugin("xdist"):
        return
    for item in items:
        info = getattr(item, "_fixtureinfo", None)
        scopes = {defs[-1].scope for defs in (info.name2fixturedefs.values() if info else ()) if defs}
        path = item.nodeid.split("::")[0]
        if "package" in scopes:
            item.add_marker(pytest.mark.xdist_group(os.path.dirname(path)))
        elif scopes & {"class", "module"}:
            item.add_marker(pytest.mark.xdist_group(path))


# ---------------------------------------------------------------- tiny torch models
import pytest  # noqa: E402


def _torch_nets():
    import torch
    from torch import nn

    class Block(nn.Module):
        """A residual block: 3x3 conv, depthwise 3x3 conv, skip (a 1x1 downsample when the shape changes)."""

        def __init__(self, cin, cout, stride):
            super().__init__()
            self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
            self.bn1 = nn.BatchNorm2d(cout)
            self.relu = nn.ReLU()
            self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, groups=cout, bias=False)
            self.bn2 = nn.BatchNorm2d(cout)
            self.downsample = None
            if stride != 1 or cin != cout:
                self.downsample = nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))

        def forward(self, x):
            identity = x if self.downsample is None else self.downsample(x)
            out = self.relu(self.bn1(self.conv1(x)))
            out = self.bn2(self.conv2(out))
            return self.relu(out + identity)

    class TinyResNet(nn.Module):
        """Stem, two residual blocks (the second downsamples), pooling, Linear. `fc` is registered
        first: the flat order must follow the data, not the registration."""

        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(16, 10)
            self.conv1 = nn.Conv2d(3, 8, 3, 1, 1, bias=False)
            self.bn1 = nn.BatchNorm2d(8)
            self.relu = nn.ReLU()
            self.layer1 = Block(8, 8, 1)
            self.layer2 = Block(8, 16, 2)
            self.pool = nn.AdaptiveAvgPool2d(1)

        def forward(self, x):
            x = self.relu(self.bn1(self.conv1(x)))
            x = self.layer2(self.layer1(x))
            return self.fc(torch.flatten(self.pool(x), 1))

    class DataDependent(nn.Module):
        """Control flow on tensor values: torch.fx cannot trace it."""

        def __init__(self):
            super().__init__()
            self.conv1 = nn.Conv2d(3, 4, 3, padding=1)
            self.conv2 = nn.Conv2d(4, 4, 1)
            self.fc = nn.Linear(4, 2)

        def forward(self, x):
            x = self.conv1(x)
            if x.sum() > 0:
                x = self.conv2(x)
            return self.fc(x.mean((2, 3)))

    def sequential_cnn():
        return nn.Sequential(
            nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 1), nn.ReLU(),
            nn.Conv2d(8, 16, 3, stride=2, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
            nn.Linear(16, 10))

    class MobileNetLike(nn.Module):
        """Stem, two depthwise-separable blocks (depthwise 3x3 + BN + ReLU6, pointwise 1x1 + BN +
        ReLU6), pooling and a classifier."""

        def __init__(self):
            super().__init__()

            def separable(cin, cout, stride):
                return nn.Sequential(
                    nn.Conv2d(cin, cin, 3, stride, 1, groups=cin, bias=False), nn.BatchNorm2d(cin), nn.ReLU6(),
                    nn.Conv2d(cin, cout, 1, bias=False), nn.BatchNorm2d(cout), nn.ReLU6())

            self.stem = nn.Sequential(nn.Conv2d(3, 16, 3, 1, 1, bias=False), nn.BatchNorm2d(16), nn.ReLU6())
            self.block1 = separable(16, 24, 1)
            self.block2 = separable(24, 32, 2)
            self.pool = nn.AdaptiveAvgPool2d(1)
            self.fc = nn.Linear(32, 10)

        def forward(self, x):
            x = self.block2(self.block1(self.stem(x)))
            return self.fc(torch.flatten(self.pool(x), 1))

    return TinyResNet, DataDependent, sequential_cnn, MobileNetLike


@pytest.fixture
def tiny_resnet():
    import torch
    torch.manual_seed(0)
    return _torch_nets()[0]()


@pytest.fixture
def untraceable_net():
    import torch
    torch.manual_seed(0)
    return _torch_nets()[1]()


@pytest.fixture
def mobilenet_like():
    import torch
    torch.manual_seed(0)
    return _torch_nets()[3]()


@pytest.fixture
def sequential_cnn():
    import torch
    torch.manual_seed(0)
    return _torch_nets()[2]()


# ---------------------------------------------------------------- each test counts forward calls afresh
@pytest.fixture(autouse=True)
def forward_calls_afresh():
    """The adaptor counts a model's forward calls from its initialization in a run; tests calling the
    checks without a run would otherwise count the calls of earlier tests of their process (by model class)."""
    try:
        from tarvelo_torch.data import forget_forward_calls
    except ImportError:  # a test of the build itself, before the package is built
        yield
        return
    forget_forward_calls()
    yield


# ---------------------------------------------------------------- the run's reference stays as it is
@pytest.fixture(autouse=True)
def reference_untouched(monkeypatch, request):
    """A run's reference (its own copy of the caller's module, the teacher of every training) keeps its
    parameters whatever the run does: its search base shares them; every test that runs a Job checks
    that nothing wrote through them, nor the caller's module's. A model whose forward writes its own weights may change the reference's
    (marker `writes_own_weights`), never the caller's."""
    try:
        from tarvelo_torch import TorchFramework
    except ImportError:  # a test of the build itself, before the package is built
        yield
        return
    if request.node.get_closest_marker("counts_what_outlives_runs") is not None:
        yield
        return
    import torch

    references, class_held, callers = [], [], []
    parse_copy = TorchFramework.parse_copy

    def recorded(self, native_model, config):
        if isinstance(native_model, torch.nn.Module):
            class_held.extend(_class_held_state(native_model))
            callers.append((native_model, [(name, p.detach().clone()) for name, p in native_model.named_parameters()]))
        model = parse_copy(self, native_model, config)
        native = getattr(model, "native_model", None)
        if isinstance(native, torch.nn.Module):
            references.append((native, [(name, p.detach().clone()) for name, p in native.named_parameters()]))
        return model

    monkeypatch.setattr(TorchFramework, "parse_copy", recorded)
    yield
    checked = [] if request.node.get_closest_marker("writes_callers_weights") else [
        ("the caller's module", c) for c in callers]
    if request.node.get_closest_marker("writes_own_weights") is None:
        checked += [("the run's reference", r) for r in references]
    for whose, (native, kept) in checked:
        now = dict(native.named_parameters())
        changed = [name for name, value in kept if name not in now or not torch.equal(now[name].detach(), value)]
        assert not changed, f"{whose} changed its parameters {changed}"
    # What the caller's classes hold is every instance's, the caller's too: no run may change it.
    for where, obj, kept in class_held:
        assert _state_of(obj) == kept, f"the run changed {where}, which the caller's model's class holds"


def _class_held_state(native):
    """(where, object, state) of each module and tensor that a class of ``native``'s modules holds."""
    import torch

    found = {}
    for module in native.modules():
        for cls in type(module).__mro__:
            for name, value in vars(cls).items():
                if isinstance(value, (torch.nn.Module, torch.Tensor)):
                    found.setdefault(id(value), (f"{cls.__qualname__}.{name}", value))
    return [(where, obj, _state_of(obj)) for where, obj in found.values()]


def _state_of(obj):
    """Values, gradients and modes, as plain data."""
    import torch

    tensors = [obj] if isinstance(obj, torch.Tensor) else [*obj.parameters(), *obj.buffers()]
    values = [(t.detach().tolist(), None if t.grad is None else t.grad.tolist()) for t in tensors]
    return values, [m.training for m in obj.modules()] if isinstance(obj, torch.nn.Module) else None
