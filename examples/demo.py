"""A tour of what the engine does today on a real torch network: the framed run header, the parsed
model, and which layers the plans' layer-selection patterns would touch."""
import time

import torch
import torch.nn.functional as F
from torch import nn

import tarvelo.logdesk as logdesk
from tarvelo.core.gatherum import LayersGetter
from tarvelo.core.kestrix.kestrix import Kestrix, KestrixApplicator, KestrixGenerator, LayerOperationFactory
from tarvelo.core.kestrix.primitives.base import Primitive, register
from tarvelo.core.kestrix.retune import LayerSizeRetune
from tarvelo.core.tools import get_layer_size
from tarvelo.training.training import TarveloTrainer
from tarvelo_torch import TorchForwardPass, TorchFramework

logger = logdesk.getLogger("demo")
formatter = logdesk.console_out_formatter


class Block(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn = nn.BatchNorm2d(cout)
        self.depthwise = nn.Conv2d(cout, cout, 3, 1, 1, groups=cout)
        self.skip = nn.Conv2d(cin, cout, 1, stride) if (stride, cin) != (1, cout) else nn.Identity()

    def forward(self, x):
        return torch.relu(self.depthwise(torch.relu(self.bn(self.conv(x)))) + self.skip(x))


class SmallResNet(nn.Module):
    def __init__(self, classes=10):
        super().__init__()
        self.stem = nn.Conv2d(3, 16, 3, 1, 1)
        self.mix = nn.Conv2d(16, 16, 1)
        self.layer1 = Block(16, 16, 1)
        self.layer2 = Block(16, 32, 2)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(32, classes)

    def forward(self, x):
        return self.fc(torch.flatten(self.pool(self.layer2(self.layer1(self.mix(self.stem(x))))), 1))


# ---------------------------------------------------------------- a custom operator through the pipeline
@register
class DropPointwiseMixing(Primitive):
    """Replaces a 1x1 convolution that keeps the channel count by the identity."""

    NAME = "drop_pointwise_mixing"

    def _transform_layer(self, layer):
        keeps_shape = layer.in_channels == layer.out_channels and layer.is_fully_pointwise()
        return self.framework.identity_layer_cls.build() if keeps_shape else None


class DropOperation(LayerOperationFactory):
    def _make_layer_op(self, layer):
        return DropPointwiseMixing.NAME, {}

    @staticmethod
    def make_from_args(layer):
        return DropOperation().make_layer_op(layer)


class DropGenerator(KestrixGenerator):
    def generate_operations(self, layers):
        return [DropOperation().make_layer_op(layer) for layer in layers]


class DropApplicator(KestrixApplicator):
    def build_generator(self):
        return DropGenerator(self.layer_getter)


class SyntheticTrainer(TarveloTrainer):
    """Fine-tunes a clone for a few steps on a fixed synthetic batch."""

    def __init__(self, steps=5):
        self.steps = steps
        generator = torch.Generator().manual_seed(0)
        self.inputs = torch.randn(16, 3, 32, 32, generator=generator)
        self.targets = torch.randint(0, 10, (16,), generator=generator)

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        trained = model.clone()
        net = trained.native_model.train()
        optimizer = torch.optim.SGD(net.parameters(), lr=0.05)
        for _ in range(self.steps):
            optimizer.zero_grad()
            loss = F.cross_entropy(net(self.inputs), self.targets)
            loss.backward()
            optimizer.step()
        logger.userinfo("Fine-tuned %d steps, loss %.3f", self.steps, loss.item())
        return trained

    # A trainer also times, copies and makes its fine-tuning variant.
    def time_train(self, model):
        start = time.time()
        self.train(model)
        return time.time() - start

    def mutate_for_finetuning(self, **settings):
        return SyntheticTrainer(settings.get("steps", self.steps))

    def clone(self):
        return SyntheticTrainer(self.steps)


def model_size(model):
    return sum(get_layer_size(layer) for layer in model.flat_view())


def describe(selection, path_of):
    """Layer paths; depth-grouped selections come as lists of layers."""
    return ", ".join(
        "[" + describe(item, path_of) + "]" if isinstance(item, list) else path_of[id(item.native_layer)]
        for item in selection)


def main():
    torch.manual_seed(0)
    logger.info(formatter.get_program_args())
    logger.info(formatter.make_header())

    framework = TorchFramework()
    model = framework.parse_model(SmallResNet(), {})
    forward_pass = TorchForwardPass(input_shape=(3, 32, 32))
    logger.userinfo("Parsed %r: %d layers, checkpoint hash %s", model.name, len(list(model.flat_view())),
                    model.checkpoint_hash())
    path_of = {id(native): path for path, native in model.flat_native_dict_view().items()}

    for pattern, meaning in [
        ("il", "flat order"),
        ("g_il", "graph order"),
        ("g_ig", "graph order with grouped convolutions"),
        ("g_il_dfo", "graph order, by distance from the outputs"),
    ]:
        getter = LayersGetter.factory(pattern, forward_pass)
        logger.info("%-9s %-42s %s", pattern, meaning, describe(getter.get_from_model(model), path_of))

    clone = model.clone()
    inputs = forward_pass.create_random_model_inputs(2)
    same = torch.equal(model.native_model(inputs), clone.native_model(inputs))
    logger.userinfo("A clone computes the same outputs: %s", same)
    candidate = model.clone()
    applicator = DropApplicator(Kestrix(framework), retune=LayerSizeRetune(SyntheticTrainer()))
    applicator.apply(candidate)
    logger.userinfo("Operation engine: %d -> %d parameters; the candidate still runs: %s",
                    model_size(model), model_size(candidate),
                    tuple(candidate.native_model(inputs).shape) == (2, 10))
    logger.userinfo("Job with ID %s: log file %s", logdesk.JOB_ID, logdesk.LOCAL_FILE_PATH)


if __name__ == "__main__":
    main()
