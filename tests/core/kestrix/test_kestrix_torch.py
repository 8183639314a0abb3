"""The whole pipeline on a real torch model: getter, generator, registry, executor, policy, trainer."""

import pytest

torch = pytest.importorskip("torch")
import torch.nn.functional as F  # noqa: E402

from tarvelo.core.kestrix.kestrix import (  # noqa: E402
    Kestrix,
    KestrixApplicator,
    KestrixGenerator,
    LayerOperationFactory,
)
from tarvelo.core.kestrix.primitives.base import register  # noqa: E402
from fake_operators import ToIdentity  # noqa: E402
from tarvelo.core.kestrix.retune import LayerSizeRetune  # noqa: E402
from tarvelo.training.training import TarveloTrainer  # noqa: E402
from tarvelo_torch import TorchFramework  # noqa: E402

INPUTS = torch.randn(4, 3, 8, 8, generator=torch.Generator().manual_seed(1))
TARGETS = torch.tensor([0, 3, 5, 9])


class IdentityOperation(LayerOperationFactory):
    def _make_layer_op(self, layer):
        return ToIdentity.NAME, {}

    @staticmethod
    def make_from_args(layer):
        return IdentityOperation().make_layer_op(layer)


class IdentityGenerator(KestrixGenerator):
    def generate_operations(self, layers):
        return [IdentityOperation().make_layer_op(layer) for layer in layers]


class IdentityApplicator(KestrixApplicator):
    def build_generator(self):
        return IdentityGenerator(self.layer_getter)

    def _log_operations(self, operations):
        self.operations = operations  # the live list the executor runs


class OneStepTrainer(TarveloTrainer):
    """Trains a clone of the model for one SGD step on a fixed batch."""

    def __init__(self):
        self.trained = []

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        trained = model.clone()
        net = trained.native_model.train()
        optimizer = torch.optim.SGD(net.parameters(), lr=0.5)
        optimizer.zero_grad()
        F.cross_entropy(net(INPUTS), TARGETS).backward()
        optimizer.step()
        self.trained.append((model, trained, validation))
        return trained

    time_train = mutate_for_finetuning = clone = None  # never used by these tests


@pytest.fixture
def identity_operator():
    saved = dict(Kestrix.OPERATORS)
    register(ToIdentity)
    yield
    Kestrix.OPERATORS.clear()
    Kestrix.OPERATORS.update(saved)


def weights(native):
    return {name: tensor.detach().clone() for name, tensor in native.state_dict().items()}


def test_applicator_replaces_fine_tunes_and_leaves_refused_layers_alone(identity_operator, sequential_cnn):
    framework = TorchFramework()
    model = framework.parse_model(sequential_cnn, {})
    before = weights(sequential_cnn)
    conv_in, pointwise, strided = (layer.native_layer for layer in model.flat_view()[:3])
    trainer = OneStepTrainer()
    applicator = IdentityApplicator(Kestrix(framework), retune=LayerSizeRetune(trainer))

    result = applicator.apply(model, verbose=True)

    assert result is model and result.native_model is sequential_cnn
    ops = applicator.operations
    assert ops[0] is None and ops[2] is None and ops[1].name == "to_identity_test"
    assert ops[1].params == {"dryrun": False}
    assert isinstance(sequential_cnn[2], torch.nn.Identity)
    assert sequential_cnn[0] is conv_in and sequential_cnn[4] is strided and pointwise not in sequential_cnn
    assert type(model.flat_view()[1]).__name__ == "IdentityLayer"

    # One fine-tuning, after the accepted operation; its weights were taken over by the model.
    ((handed, trained, validation),) = trainer.trained
    assert handed is model and validation is False and trained is not model
    after = weights(sequential_cnn)
    assert all(torch.equal(after[name], tensor) for name, tensor in weights(trained.native_model).items())
    assert not torch.equal(after["0.weight"], before["0.weight"])
    assert sequential_cnn(INPUTS).shape == (4, 10)


def test_refused_operations_change_nothing(identity_operator, sequential_cnn):
    framework = TorchFramework()
    model = framework.parse_model(sequential_cnn, {})
    before, modules = weights(sequential_cnn), list(sequential_cnn)
    trainer = OneStepTrainer()
    retune = LayerSizeRetune(trainer)
    applicator = IdentityApplicator(Kestrix(framework), layer_getter="ep", retune=retune, dryrun=True)

    assert applicator.apply(model, verbose=True) is model

    assert applicator.operations == [None, None]  # the getter excluded the pointwise conv
    assert list(sequential_cnn) == modules and trainer.trained == []
    assert all(torch.equal(tensor, before[name]) for name, tensor in weights(sequential_cnn).items())


def test_a_graph_getter_pattern_needs_a_getter_object():
    message = "'LayersGetter' factory asked for 'GraphGetter' but 'forward_pass' is None"
    with pytest.raises(AssertionError, match=message):
        IdentityApplicator(Kestrix(TorchFramework()), layer_getter="g_il")
