"""What drawing a training's seed from what it computes costs. Each training of the engine's loop hashes
its model and its distillation teacher: before, by `checkpoint_hash()` (the modules with their hooks and
plain attributes, every weight), which both seeded it and named its loop checkpoint; now by
`architecture_hash()` (the same without the hooks and plain attributes) for its seed, and by
`checkpoint_hash()` only where the training keeps checkpoints (the cache on). Measured on the
BERT-base-sized encoder of `bench/estimates.py` (12 x 768, 434 MB of weights) against the plain PyTorch
training it seeds: one batch (forward, backward, Adam step) and one epoch of that bench's training split
(256 token sequences of 32 in batches of 16), the least a search step trains.

    python bench/training_seed.py [--threads 2] [--repeat 5]

Run it by hand on a quiet machine (`taskset -c 0,1` gives it two cores of its own)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from caller_watch import encoder_bench, timed, training_batch  # noqa: E402

from tarvelo_torch import TorchModel  # noqa: E402


def main():
    args, native, weights = encoder_bench(__doc__)
    model = TorchModel(native)
    by_checkpoint = timed(model.checkpoint_hash, args.repeat)
    by_architecture = timed(model.architecture_hash, args.repeat)

    one_batch = timed(training_batch(native), args.repeat)
    epoch = one_batch * 256 / 16
    before = 2 * by_checkpoint  # the model and its teacher, once per training
    cache_off = 2 * by_architecture
    cache_on = 2 * (by_architecture + by_checkpoint)

    print(f"encoder: {weights / 1e6:.0f} MB of parameters and buffers, {args.threads} threads, median of {args.repeat}")
    print(f"checkpoint_hash:                     {by_checkpoint * 1e3:8.1f} ms")
    print(f"architecture_hash:                   {by_architecture * 1e3:8.1f} ms")
    print(f"one training batch (16 x 32):        {one_batch * 1e3:8.1f} ms")
    print(f"one epoch of 16 batches:             {epoch * 1e3:8.1f} ms")
    print(f"hashing per training, before:        {before * 1e3:8.1f} ms   / epoch = {before / epoch:.4f}")
    print(f"hashing per training, cache off:     {cache_off * 1e3:8.1f} ms   / epoch = {cache_off / epoch:.4f}")
    print(f"hashing per training, cache on:      {cache_on * 1e3:8.1f} ms   / epoch = {cache_on / epoch:.4f}")

if __name__ == "__main__":
    main()
