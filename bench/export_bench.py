"""Times each export format of ``Model.save_as`` against the plain torch call that writes the same
kind of file, and reloading a model file against ``torch.load`` of a pickled module.

    TARVELO_HOME=$(mktemp -d) python bench/export_bench.py [--repeat 3]

The engine's exports do more than the plain calls: onnx and TorchScript files are run and compared
with PyTorch before they are kept, and a model file is rebuilt by replaying its operations.
"""
import argparse
import os
import statistics
import tempfile
import time

import torch
from torch import nn

from brenholt.profiler.utils import Device
from tarvelo.core.kestrix.kestrix import Kestrix
from tarvelo_torch import TorchFramework, export


def vgg_like(width=32):
    layers, cin = [], 3
    for cout, stride in ((width, 1), (width, 2), (2 * width, 1), (2 * width, 2), (4 * width, 1), (4 * width, 2)):
        layers += [nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout), nn.ReLU()]
        cin = cout
    return nn.Sequential(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(cin, 10))


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def decomposed(framework, net):
    """The network with every 3x3 convolution but the first Tucker-decomposed, as a search leaves it."""
    model = framework.parse_model(net, {})
    kestrix = Kestrix(framework)
    for layer in [l for l in model.flat_view() if getattr(l, "kernel_size", None) == (3, 3)][1:]:
        rank = (max(1, layer.out_channels // 4), max(1, layer.in_channels // 4))
        operation = kestrix.make_operator("tucker", layer, {"rank": rank, "init_method": "svd", "dryrun": False})
        model.replace_layer(layer, kestrix.execute(operation, model=model), operation)
    return model


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--width", type=int, default=32)
    args = parser.parse_args()
    torch.manual_seed(0)
    framework = TorchFramework()
    batch = torch.randn(8, 3, 32, 32)
    loader = [(batch, torch.zeros(8, dtype=torch.long))]
    model = decomposed(framework, vgg_like(args.width).eval())
    native = model.native_model
    sample = batch[:2]
    out = tempfile.mkdtemp(prefix="tarvelo-export-bench-")
    path = lambda name: os.path.join(out, name)  # noqa: E731

    def plain_onnx():
        with export._quiet_exporter():  # the same console silencing as the engine's export
            torch.onnx.export(native, (sample,), path("plain.onnx"), dynamo=True, verbose=False, external_data=False,
                              dynamic_shapes=({0: torch.export.Dim.AUTO, 2: torch.export.Dim.AUTO,
                                               3: torch.export.Dim.AUTO},))

    def plain_jit():
        torch.jit.save(torch.jit.trace(native, (batch[:1],)), path("plain.pt"))

    onnx_options = dict(device=Device.CPU, dataloader=loader, dynamic_input="bchw", batch_size=1)
    cases = [
        ("onnx", lambda: model.save_as("onnx", path=path("m.onnx"), **onnx_options), plain_onnx),
        ("jit", lambda: model.save_as("jit", path=path("m.pt"), device=Device.CPU, dataloader=loader),
         plain_jit),
        ("native", lambda: model.save_as("native", path=path("m.h5")),
         lambda: torch.save(native.state_dict(), path("plain.h5"))),
        ("zorv", lambda: model.save_as("zorv", path=path("m"), dataloader=loader, dynamic_input="bchw"),
         lambda: torch.save(native.state_dict(), path("plain.zorv"))),
        ("pkl", lambda: model.save_as("pkl", path=path("m.pkl")), lambda: torch.save(native, path("plain.pkl"))),
    ]
    plain_onnx()  # the first export in a process pays for importing the exporter
    params = sum(p.numel() for p in native.parameters())
    print(f"model: {len(model.flat_view())} layers, {params} parameters, {len(model._changelog)} recorded "
          f"operations; median of {args.repeat}")
    print(f"{'format':<16}{'engine s':>10}{'plain torch s':>15}{'ratio':>8}")
    for name, engine, plain in cases:
        engine_s, plain_s = median_time(engine, args.repeat), median_time(plain, args.repeat)
        print(f"{name:<16}{engine_s:>10.3f}{plain_s:>15.3f}{engine_s / plain_s:>8.1f}")

    kestrix = Kestrix(framework)
    load_engine = median_time(lambda: framework.parse_model(vgg_like(args.width), {}).clone().load_from_pkl(
        path("m.pkl"), kestrix), args.repeat)
    load_plain = median_time(lambda: torch.load(path("plain.pkl"), weights_only=False), args.repeat)
    print(f"{'pkl reload':<16}{load_engine:>10.3f}{load_plain:>15.3f}{load_engine / load_plain:>8.1f}")


if __name__ == "__main__":
    main()
