import copy
import logging

import pytest
import torch
from torch import nn

from tarvelo.core.gatherum import FixedGetter
from tarvelo.core.transmutation.fusion import bn_fuse
from tarvelo.core.transmutation.precision import KESTRIX_MAP, Quantizer


def with_statistics(native, *shape):
    """Gives the batch norms non-trivial running statistics and affine parameters, then evaluates."""
    torch.manual_seed(3)
    for module in native.modules():
        if isinstance(module, nn.modules.batchnorm._BatchNorm):
            nn.init.uniform_(module.weight, 0.5, 1.5)
            nn.init.uniform_(module.bias, -0.5, 0.5)
    native.train()
    with torch.no_grad():
        for _ in range(3):
            native(torch.randn(8, *shape) * 2 + 1)
    return native.eval()


class Mixed(nn.Module):
    """A batch norm after an add (two producers), a conv feeding a batch norm and a skip, a transposed
    conv and a Linear each with their own batch norm, then a classifier."""

    def __init__(self):
        super().__init__()
        self.a, self.b, self.bn_add = nn.Conv2d(3, 4, 3, padding=1), nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4)
        self.c, self.bn_skip = nn.Conv2d(4, 4, 3, padding=1, bias=False), nn.BatchNorm2d(4)
        self.t, self.bn_t = nn.ConvTranspose2d(4, 6, 2, stride=2), nn.BatchNorm2d(6)
        self.fc, self.bn_fc = nn.Linear(6, 5), nn.BatchNorm1d(5)
        self.head = nn.Linear(5, 2)  # the getters leave a model's last Linear out

    def forward(self, x):
        x = self.bn_add(self.a(x) + self.b(x))
        y = self.c(x)
        x = self.bn_skip(y) + y
        x = self.bn_t(self.t(x))
        return self.head(self.bn_fc(self.fc(x.mean((2, 3)))))


@pytest.mark.parametrize("net, getter, fused", [
    ("tiny_resnet", "il", 4),  # the depthwise convs are not in "il": their batch norms stay
    ("mobilenet_like", "il", 3),
    ("mixed", "il", 2),
])
def test_fusion_keeps_eval_outputs(request, kestrix, parse, net, getter, fused, caplog):
    native = Mixed() if net == "mixed" else request.getfixturevalue(net)
    native = with_statistics(native, 3, 8, 8)
    x = torch.randn(4, 3, 8, 8)
    reference = native(x)
    model = parse(copy.deepcopy(native))
    bns = sum(isinstance(m, nn.modules.batchnorm._BatchNorm) for m in model.native_model.modules())
    caplog.set_level(logging.DEBUG)
    assert bn_fuse(kestrix, model, getter, verbose=True) is model
    left = sum(isinstance(m, nn.modules.batchnorm._BatchNorm) for m in model.native_model.modules())
    assert bns - left == fused
    assert torch.allclose(model.native_model(x), reference, atol=1e-5)
    assert f"Fused {fused} batch norm layers" in caplog.messages


def test_only_sole_consumers_are_fused(kestrix, parse):
    model = parse(with_statistics(Mixed(), 3, 8, 8))
    bn_fuse(kestrix, model, "il")
    native = model.native_model
    assert isinstance(native.bn_add, nn.BatchNorm2d) and isinstance(native.bn_skip, nn.BatchNorm2d)
    assert isinstance(native.bn_t, nn.Identity) and isinstance(native.bn_fc, nn.Identity)


def test_quantized_and_untraceable_models_are_left_alone(kestrix, parse, untraceable_net, caplog):
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4))
    model = Quantizer(kestrix, q_params=KESTRIX_MAP["lsq_8"]).quantize(parse(native))
    bn_fuse(kestrix, model, "il")
    assert isinstance(model.native_model[1], nn.BatchNorm2d)
    untraceable = parse(untraceable_net)
    assert bn_fuse(kestrix, untraceable, None) is untraceable
    assert any("cannot be parsed" in m for m in caplog.messages)


def test_a_grouped_transposed_convolution_keeps_its_batch_norm(kestrix, parse):
    native = with_statistics(nn.Sequential(nn.ConvTranspose2d(4, 6, 2, groups=2), nn.BatchNorm2d(6), nn.Flatten(),
                                           nn.Linear(6 * 9 * 9, 2)), 4, 8, 8)
    model = parse(native)
    bn_fuse(kestrix, model, FixedGetter(model.flat_view()[:1]))
    assert isinstance(model.native_model[1], nn.BatchNorm2d)
