"""What reading a configuration or recipe file costs beyond PyYAML's own safe loader: the engine's
reader also bounds its nesting and aliases and refuses a key written twice in one mapping. Run by hand:

    python bench/yaml_load.py [--entries 5000]

It writes a recipe of that many layer entries (about 4 lines each) and prints the median of 7 loads
with `yaml.safe_load` and with `tarvelo.core.tools.load_yaml`, and their ratio.

Measured on 8 shared cores (load average 15-24): 15,004 lines, safe_load 1.1-1.2 s, ratio 1.16 (1.12
before the check of keys written twice); 604 lines, about 45 ms, ratio 1.15-1.18 either way (noise).
Since the reader takes tabs as YAML 1.2 does (its scanner's blank skipping runs in the engine, a call
per character) and checks explicit tags: 15,004 lines, safe_load 1.3 s, load_yaml 2.2 s, ratio 1.69;
454 lines, 48 ms against 75 ms, ratio 1.55 (6 other cores busy); with its standard-library names
cached, on an idle machine: 15,004 lines 1.57 s against 2.29 s, ratio 1.46."""
import argparse
import io
import statistics
import time

import yaml

from tarvelo.core.tools import load_yaml


def recipe(entries):
    lines = ["optimization: custom", "delta: 1.0", "custom_compression:", "  layers:"]
    for i in range(entries):
        lines += [f"    block{i}.conv:", "      operator: tucker", "      params: {rank: [8, 8]}"]
    return "\n".join(lines) + "\n"


def median_seconds(load, text, rounds=7):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        load(io.StringIO(text))
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--entries", type=int, default=5000)
    text = recipe(parser.parse_args().entries)
    plain = median_seconds(yaml.safe_load, text)
    engine = median_seconds(lambda stream: load_yaml(stream, "The recipe"), text)
    assert load_yaml(io.StringIO(text), "The recipe") == yaml.safe_load(text)
    print(f"{len(text.splitlines())} lines: yaml.safe_load {plain * 1000:.1f} ms, load_yaml {engine * 1000:.1f} ms, "
          f"ratio {engine / plain:.2f}")


if __name__ == "__main__":
    main()
