"""Times each decomposition through the engine against the same factorization called directly.

Run by hand (not part of the tests):  python bench/bench_decompositions.py [--quick]

For every layer shape it prints the direct tensorly time with the BLAS thread count tensorly gets by
default, the direct time with the thread cap the engine applies, the engine time (primitive built
from the registry, weights read from torch, factorization, new torch layers built and filled), and
the engine's overhead over the capped direct call.
"""
import argparse
import os
import time

os.environ.setdefault("TARVELO_HOME", "/tmp/tarvelo-bench-home")

import numpy as np  # noqa: E402
import tensorly.decomposition as tld  # noqa: E402
import torch  # noqa: E402
from tensorly.tenalg import svd_interface  # noqa: E402
from threadpoolctl import ThreadpoolController  # noqa: E402
from torch import nn  # noqa: E402

from tarvelo.core.kestrix.kestrix import Kestrix, LayerOperation  # noqa: E402
from tarvelo.core.kestrix.primitives import _primitives as P  # noqa: E402
from tarvelo_torch import TorchFramework  # noqa: E402
from tarvelo_torch import layers as L  # noqa: E402

KESTRIX = Kestrix(TorchFramework())
THREADS = ThreadpoolController()


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def capped(weights, fn):
    """The direct call under the same thread rule as the engine."""
    if weights.size > P.SMALL_LAYER_ELEMENTS:
        return fn
    def run():
        with THREADS.limit(limits=1, user_api="blas"):
            fn()
    return run


def cases(quick):
    torch.manual_seed(0)
    convs = [(64, 64), (256, 256)] if quick else [(64, 64), (256, 256), (512, 512)]
    for cout, cin in convs:
        native = nn.Conv2d(cin, cout, 3, padding=1, bias=False)
        w = native.weight.detach().numpy().copy()
        r = cout // 4
        yield (f"tucker {cout}x{cin}x3x3 r={r}", native, {"rank": r, "strictly_size_decreasing": False}, "tucker",
               w, lambda w=w, r=r: tld.partial_tucker(w, rank=(r, r), modes=[0, 1], init="svd"))
    for cout, cin in convs[:2]:
        native = nn.Conv2d(cin, cout, 3, padding=1, bias=False)
        w = native.weight.detach().numpy().copy()
        r = cout // 4
        params = {"rank": r, "strictly_size_decreasing": False, "n_iter_max": 50}
        yield (f"cp {cout}x{cin}x3x3 r={r} (50 iterations)", native, params, "cp", w,
               lambda w=w, r=r: tld.parafac(w, rank=r, init="svd", n_iter_max=50, tol=1e-6))
    for out, inp, r in [(1000, 512, 64)] + ([] if quick else [(1000, 4096, 100), (4096, 4096, 256)]):
        native = nn.Linear(inp, out)
        m = native.weight.detach().numpy().T.copy()
        randomized = min(m.shape) >= 1024 and 10 * r <= min(m.shape)
        if randomized:
            direct = lambda m=m, r=r: svd_interface(m, method="randomized_svd", n_eigenvecs=r, n_oversamples=10,
                                                    n_iter=7, random_state=0)
        else:
            direct = lambda m=m, r=r: svd_interface(m, method="truncated_svd", n_eigenvecs=r)
        kind = "randomized" if randomized else "exact"
        yield (f"svd linear {inp}->{out} r={r} ({kind})", native, {"rank": r, "strictly_size_decreasing": False},
               "svd", m, direct)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="skip the largest layers")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--torch-threads", type=int, default=1,
                        help="torch intra-op threads (its tensor copies thrash on a busy machine)")
    parser.add_argument("--skip-uncapped", action="store_true", help="do not time tensorly on every BLAS thread")
    parser.add_argument("--cap-elements", type=int, help="cap BLAS threads up to this many elements instead")
    parser.add_argument("--only", help="run the cases whose name contains this text")
    args = parser.parse_args()
    if args.cap_elements is not None:
        P.SMALL_LAYER_ELEMENTS = args.cap_elements
    torch.set_num_threads(args.torch_threads)
    print(f"BLAS threads by default: {max(i['num_threads'] for i in THREADS.info() if i['user_api'] == 'blas')}, "
          f"cap up to {P.SMALL_LAYER_ELEMENTS} elements: 1 thread; torch threads: {args.torch_threads}")
    header = f"{'case':44} {'direct':>9} {'capped':>9} {'engine':>9} {'engine/capped':>14}"
    print(header)
    print("-" * len(header))
    for name, native, params, op_name, weights, direct in cases(args.quick):
        if args.only and args.only not in name:
            continue
        layer = L.wrap(native)
        engine = lambda: KESTRIX.execute(LayerOperation(op_name, layer, dict(params)))
        repeats = args.repeats if weights.size <= P.SMALL_LAYER_ELEMENTS // 4 else 2
        # Interleaved, best of each: a busy machine's drift hits both alike.
        t_capped = t_engine = float("inf")
        for _ in range(repeats):
            t_capped = min(t_capped, best_of(1, capped(weights, direct)))
            t_engine = min(t_engine, best_of(1, engine))
        if weights.size > P.SMALL_LAYER_ELEMENTS:
            t_direct = t_capped  # no cap applies: the same call
        else:
            t_direct = float("nan") if args.skip_uncapped else best_of(1, direct)
        print(f"{name:44} {t_direct * 1e3:8.1f}ms {t_capped * 1e3:8.1f}ms {t_engine * 1e3:8.1f}ms "
              f"{t_engine / t_capped:13.2f}x")


if __name__ == "__main__":
    np.random.seed(0)
    main()
