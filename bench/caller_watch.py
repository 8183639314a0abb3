"""What the run's check of the caller's module costs (its checksums of every parameter and buffer, taken
after the run's checks, after each search step and final training, and before the closing lines), on
the BERT-base-sized encoder of `bench/estimates.py` (12 x 768, 434 MB of weights), against the plain
PyTorch training it follows: one batch (forward, backward, Adam step) and one epoch of that bench's
training split (256 token sequences of 32 in batches of 16), the least a search step trains. Also the
look for views of the weights (`.data`, `.numpy()` ...) and for parameters and buffers reading one memory
that every copy of a model now takes, against the copy (`TorchModel.clone`) they are part of; and what a
replacement of a layer adds to the walk that points the model's references at the new layer, to look for
views of the tensors it replaced and follow them (`replacing.follow` with `tensors`), against that walk.
The same looks on the encoder with its weights loaded as views of one flat tensor (`--flat`), where every
tensor reads one storage and the looks tell views apart by the bytes each reads, against those on the
encoder as it is.

    python bench/caller_watch.py [--threads 2] [--repeat 5] [--flat]

Run it by hand on a quiet machine (`taskset -c 0,1` gives it two cores of its own)."""
import argparse
import os
import statistics
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import estimates  # noqa: E402

from tarvelo_torch import TorchFramework, TorchModel, replacing  # noqa: E402
from tarvelo_torch.copying import _state_views, storage_shares  # noqa: E402


def encoder():
    # The bench's own model definition: its script up to its data, which the script then runs a Job on.
    source = estimates.BIG["encoder"]
    source = source[:source.index("\ndef split(")]
    namespace = {}
    exec(source, namespace)
    return namespace["Encoder"]()


def training_batch(model):
    """One batch of the bench's training (16 token sequences of 32: forward, backward, Adam step), its
    optimizer's state made once, as in a training."""
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-4)
    ids = torch.randint(0, 30522, (16, 32), generator=torch.Generator().manual_seed(0))
    labels = (ids[:, 0] % 2).long()

    def batch():
        optimizer.zero_grad()
        torch.nn.functional.cross_entropy(model(ids), labels).backward()
        optimizer.step()

    batch()
    return batch


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def flat_views(model):
    """``model`` with its floating parameters and buffers loaded as views of one flat tensor, as a
    flat-buffer checkpoint or optimizer keeps them."""
    state = {k: t for k, t in model.state_dict().items() if t.is_floating_point()}
    flat = torch.cat([t.reshape(-1) for t in state.values()])
    views = dict(zip(state, flat.split([t.numel() for t in state.values()])))
    model.load_state_dict({k: views[k].view_as(t) for k, t in state.items()}, strict=False, assign=True)
    return model


def encoder_bench(doc, *options):
    """The command line of a bench on the encoder (`doc` its description, `options` flags of its own),
    torch's threads set from it, and the encoder: (the arguments, the encoder, its bytes of parameters
    and buffers)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=5)
    for option, text in options:
        parser.add_argument(option, action="store_true", help=text)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    model = encoder()
    return args, model, sum(t.numel() * t.element_size() for t in (*model.parameters(), *model.buffers()))


def looks(model, repeat):
    """(the clone, the look for views in it, a replacement's walk over its modules, the same walk with its
    tensors' views) of ``model``, in seconds."""
    parsed = TorchModel(model)
    clone = timed(parsed.clone, repeat)
    views = timed(lambda: _state_views(model, ()), repeat)
    # One Linear of the copy in the place of another, as a replacement puts it; the walks repeated over it.
    native = parsed.clone().native_model
    path, old = next((path, m) for path, m in native.named_modules() if isinstance(m, torch.nn.Linear))
    parent, _, name = path.rpartition(".")
    new = torch.nn.Linear(old.in_features, old.out_features)
    setattr(native.get_submodule(parent), name, new)
    modules = timed(lambda: replacing.follow(native, [(old, new)]), repeat)
    tensors = timed(lambda: replacing.follow(native, [(old, new)], tensors=replacing.replaced_tensors(
        native, old, new, path), carried=replacing.carried_hooks(new, path)), repeat)
    return clone, views, modules, tensors


def main():
    args, model, weights = encoder_bench(__doc__, ("--flat", "also time the looks on the encoder's weights "
                                                             "loaded as views of one flat tensor"))
    watch = TorchFramework.watch_model(model)
    check = timed(lambda: watch(), args.repeat)
    start = timed(lambda: TorchFramework.watch_model(model), args.repeat)

    one_batch = timed(training_batch(model), args.repeat)
    epoch = one_batch * 256 / 16
    clone, views, modules, tensors = looks(model, args.repeat)
    shares = timed(lambda: storage_shares(model), args.repeat)

    print(f"encoder: {weights / 1e6:.0f} MB of parameters and buffers, {args.threads} threads, median of {args.repeat}")
    print(f"the check (checksums compared):  {check * 1e3:8.1f} ms")
    print(f"the watch taken (checksums):     {start * 1e3:8.1f} ms")
    print(f"one training batch (16 x 32):    {one_batch * 1e3:8.1f} ms   check / batch = {check / one_batch:.3f}")
    print(f"one epoch of 16 batches:         {epoch * 1e3:8.1f} ms   check / epoch = {check / epoch:.4f}")
    print(f"a clone of the model:            {clone * 1e3:8.1f} ms")
    print(f"the look for views in it:        {views * 1e3:8.1f} ms   look / clone  = {views / clone:.3f}")
    print(f"the look for shared memory:      {shares * 1e3:8.1f} ms   look / clone  = {shares / clone:.3f}")
    print(f"a replacement's walk (modules):  {modules * 1e3:8.1f} ms")
    print(f"  with its tensors' views:       {tensors * 1e3:8.1f} ms   with / without = {tensors / modules:.2f}")
    if not args.flat:
        return
    flat = looks(flat_views(model), args.repeat)
    print("the weights as views of one flat tensor, against the encoder as it is:")
    for what, time, plain in zip(("a clone of the model:", "the look for views in it:", "a replacement's walk (modules):",
                                  "  with its tensors' views:"), flat, (clone, views, modules, tensors)):
        print(f"{what:<33}{time * 1e3:8.1f} ms   flat / plain  = {time / plain:.2f}")
    print(f"the walk with its tensors' views against the walk alone, flat: {flat[3] / flat[2]:.2f}")


if __name__ == "__main__":
    main()
