"""A tour of what the engine does today on a real torch network: the framed run header, the parsed
model, and which layers the plans' layer-selection patterns would touch."""
import torch
from torch import nn

import tarvelo.logdesk as logdesk
from tarvelo.core.gatherum import LayersGetter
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
        self.layer1 = Block(16, 16, 1)
        self.layer2 = Block(16, 32, 2)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(32, classes)

    def forward(self, x):
        return self.fc(torch.flatten(self.pool(self.layer2(self.layer1(self.stem(x)))), 1))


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
    logger.userinfo("Job with ID %s: log file %s", logdesk.JOB_ID, logdesk.LOCAL_FILE_PATH)


if __name__ == "__main__":
    main()
