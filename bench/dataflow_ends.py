"""What reading the ends of a model torch.fx cannot trace off one forward's data flow costs
(`TorchModel.dataflow_ends`: a forward in evaluation mode that records its autograd graph, then a walk
back over it), against the plain forward of the same batch and against the failed torch.fx trace that
comes before it, on transformers' BERT-base (random weights, one sequence of 64 tokens). transformers
needs a torch newer than the project's: run it in the venv of `bench/stock_models.py`.

    .venv-tv/bin/python bench/dataflow_ends.py [--threads 2] [--repeat 5]"""
import argparse
import os
import sys

import torch

import tarvelo.framework.tessel as tessel
from tarvelo_torch import TorchModel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from caller_watch import timed as median_seconds  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    from transformers import BertConfig, BertForSequenceClassification

    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    native = BertForSequenceClassification(BertConfig()).eval()
    model = TorchModel(native)
    layers = [layer for layer in model.flat_view() if isinstance(layer, (tessel.Linear, tessel.BaseConvolution))]
    inputs = {"input_ids": torch.randint(0, 30000, (1, 64))}

    def trace():
        try:
            model.parse_into_graph(inputs)
        except Exception:  # the failure is the point: what the fallback follows
            pass

    plain = median_seconds(lambda: native(**inputs), args.repeat)
    ends = median_seconds(lambda: model.dataflow_ends(layers, inputs), args.repeat)
    failed = median_seconds(trace, args.repeat)
    print(f"BERT-base, 1 x 64 tokens, {args.threads} threads, median of {args.repeat}: forward {plain * 1e3:.0f} ms; "
          f"dataflow_ends {ends * 1e3:.0f} ms ({ends / plain:.2f}x the forward); the failed torch.fx trace "
          f"{failed * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
