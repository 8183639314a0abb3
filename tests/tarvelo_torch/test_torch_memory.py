"""The memory a batch needs and the memory this process may still take: a batch of a size the caller set
is weighed on two small batches, and refused before it is made where the memory cannot hold it."""
import resource

import pytest
import torch

from tarvelo_torch import memory
from tarvelo_torch.memory import BatchMemoryError, LivePeak, Room, check_batch, forward_cost, memory_room

GiB, MiB = 2**30, 2**20
# What cgroup v1 writes for a group without a limit.
V1_UNLIMITED = "9223372036854771712"
UNLIMITED = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)


@pytest.fixture
def system(tmp_path, monkeypatch):
    """A made-up /proc and cgroup mount: ``system(files, rlimits)`` lays out ``files`` (paths under "proc/"
    and "cgroup/" with their text) and sets the process's soft limits (``{resource.RLIMIT_AS: bytes}``)."""
    monkeypatch.setattr(memory, "PROC", str(tmp_path / "proc"))
    monkeypatch.setattr(memory, "CGROUP_ROOT", str(tmp_path / "cgroup"))
    monkeypatch.delenv("LOCAL_WORLD_SIZE", raising=False)

    def lay_out(files, rlimits=None, env=None):
        for path, text in files.items():
            (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / path).write_text(text)
        monkeypatch.setattr(resource, "getrlimit", lambda which: ((rlimits or {}).get(which, UNLIMITED[0]), UNLIMITED[1]))
        for key, value in (env or {}).items():
            monkeypatch.setenv(key, value)
    return lay_out


def meminfo(available):
    return {"proc/meminfo": f"MemTotal:       99999999 kB\nMemAvailable:   {available // 1024} kB\n"}


def v2(path, groups, under="cgroup"):
    """A cgroup v2 mount at ``under`` with the process at ``path``; ``groups``: {group path: (memory.max,
    memory.current, inactive_file)}."""
    files = {"proc/self/cgroup": f"0::{path}\n", f"{under}/cgroup.controllers": "cpu memory\n"}
    for group, (limit, current, inactive) in groups.items():
        files[f"{under}/{group}/memory.max".replace("//", "/")] = f"{limit}\n"
        files[f"{under}/{group}/memory.current".replace("//", "/")] = f"{current}\n"
        files[f"{under}/{group}/memory.stat".replace("//", "/")] = f"anon 1\nfile 2\ninactive_file {inactive}\n"
    return files


def v1(path, groups):
    """A cgroup v1 memory controller with the process at ``path``; ``groups`` as in ``v2``."""
    files = {"proc/self/cgroup": f"5:cpu,cpuacct:/\n4:memory:{path}\n0::/\n"}
    for group, (limit, usage, inactive) in groups.items():
        base = f"cgroup/memory/{group}".rstrip("/")
        files.update({f"{base}/memory.limit_in_bytes": f"{limit}\n", f"{base}/memory.usage_in_bytes": f"{usage}\n",
                      f"{base}/memory.stat": f"cache 5\ninactive_file 7\ntotal_inactive_file {inactive}\n"})
    return files


THE_GROUP = "its control group's memory limit of {} leaves it"

ROOMS = {
    "the-machine-alone": (meminfo(4 * GiB), {}, {}, 4 * GiB, "this machine has available"),
    "v2-the-process's-group": (
        {**meminfo(4 * GiB), **v2("/job", {"job": (2 * GiB, GiB, 256 * MiB)})}, {}, {},
        2 * GiB - (GiB - 256 * MiB), THE_GROUP.format("2.0 GiB")),
    # a group without a limit of its own is held by the one above it
    "v2-a-group-above": (
        {**meminfo(4 * GiB), **v2("/slice/job", {"slice/job": ("max", GiB, 0), "slice": (GiB, GiB // 2, 0)})},
        {}, {}, GiB // 2, THE_GROUP.format("1.0 GiB")),
    "v2-beside-v1-controllers": (
        {**meminfo(4 * GiB), **v2("/job", {"job": (3 * GiB, GiB, 0)}, under="cgroup/unified")}, {}, {},
        2 * GiB, THE_GROUP.format("3.0 GiB")),
    "v1-the-process's-group": (
        {**meminfo(4 * GiB), **v1("/docker/abc", {"": (V1_UNLIMITED, 9 * GiB, 0), "docker/abc": (3 * GiB, GiB, 0)})},
        {}, {}, 2 * GiB, THE_GROUP.format("3.0 GiB")),
    # a container sees its own group as the mount's root, under a path only the host has
    "v1-a-container's-own-group": (
        {**meminfo(4 * GiB), **v1("/docker/abc", {"": (GiB, GiB // 4, 0)})}, {}, {}, 3 * GiB // 4,
        THE_GROUP.format("1.0 GiB")),
    # the page cache counted in the usage is given back before the kernel kills: its inactive part is room
    "v1-inactive-page-cache": (
        {**meminfo(4 * GiB), **v1("/job", {"job": (3 * GiB, 5 * GiB // 2, GiB)})}, {}, {}, 3 * GiB // 2,
        THE_GROUP.format("3.0 GiB")),
    "v1-unlimited": ({**meminfo(4 * GiB), **v1("/job", {"job": (V1_UNLIMITED, GiB, 0)})}, {}, {}, 4 * GiB,
                     "this machine has available"),
    "address-space-limit": (
        {**meminfo(4 * GiB), "proc/self/status": "Name:\tpython\nVmSize:\t 2097152 kB\nVmData:\t 1048576 kB\n"},
        {resource.RLIMIT_AS: 3 * GiB}, {}, GiB, "its address-space limit (ulimit -v) of 3.0 GiB leaves it"),
    "data-limit": (
        {**meminfo(4 * GiB), "proc/self/status": "Name:\tpython\nVmSize:\t 2097152 kB\nVmData:\t 1048576 kB\n"},
        {resource.RLIMIT_DATA: 2 * GiB}, {}, GiB, "its data-segment limit (ulimit -d) of 2.0 GiB leaves it"),
    # the processes of a torchrun run on one machine make their batches together: each takes a share
    "shared-by-the-run's-processes": (
        {**meminfo(4 * GiB), **v1("/job", {"job": (3 * GiB, GiB, 0)}),
         "proc/self/status": "VmSize:\t 1048576 kB\nVmData:\t 1048576 kB\n"},
        {resource.RLIMIT_AS: 3 * GiB}, {"LOCAL_WORLD_SIZE": "4"}, GiB // 2,
        THE_GROUP.format("3.0 GiB") + " for each of the run's 4 processes on this machine"),
}


@pytest.mark.parametrize("files, rlimits, env, room, bound", ROOMS.values(), ids=ROOMS.keys())
def test_the_room_is_the_least_any_limit_leaves(system, files, rlimits, env, room, bound):
    system(files, rlimits, env)
    assert memory_room() == Room(room, bound)


def test_a_system_that_says_nothing_gives_no_room(system):
    system({})
    assert memory_room() is None


def _two_alive():
    a, b = torch.ones(1000), torch.ones(1000)
    return a, b


def _each_released_before_the_next():
    torch.ones(1000)
    torch.ones(1000)


WEIGHT = torch.ones(1000)


def _views_and_writes_in_place():
    a = torch.ones(1000)
    a.view(10, 100).add_(1)
    b = a * WEIGHT  # the weight was made before: not counted
    del a
    return b.t_()


def _elementwise_chain():
    x = torch.ones(1000)
    y = x * 2  # element by element: no working copy
    del x
    return y + 1


def _matrix_product():
    x = torch.ones(100, 100)
    return x @ x  # a working copy of the larger of what it reads and makes


# (program, the peak it makes: 4000 bytes per 1000 floats)
PROGRAMS = {
    "two-alive-at-once": (_two_alive, 8000),
    "each-released-before-the-next": (_each_released_before_the_next, 4000),
    "views-and-in-place-writes-make-nothing": (_views_and_writes_in_place, 8000),
    "an-elementwise-chain": (_elementwise_chain, 8000),
    "a-matrix-product's-working-copy": (_matrix_product, 3 * 40000),
}


@pytest.mark.parametrize("program, peak", PROGRAMS.values(), ids=PROGRAMS.keys())
def test_the_peak_is_the_memory_made_and_alive_at_once(program, peak):
    with LivePeak() as watch:
        program()
    assert watch.peak == peak and watch.now == 0


def test_a_need_splits_into_a_fixed_part_and_one_per_sample():
    table = torch.zeros(1000)

    def forward(n):
        x = torch.ones(n, 1000)  # the inputs: 4000 bytes per sample
        fixed = table.repeat(250)  # 1 MB whatever the batch
        y = x * 2
        return y + fixed[:1000]  # y alive while the output is made: 3 x 4000 per sample

    assert forward_cost(forward, (4, 8)) == (1_000_000, 12000)


@pytest.fixture
def room(monkeypatch):
    def set_room(n):
        monkeypatch.setattr(memory, "memory_room", lambda: Room(n, "this machine has available"))
    return set_room


# (size asked, the data's largest batch, room, refused, the sizes the forward ran at)
WEIGHED = {
    "refused-having-run-two-small-batches": (10**6, 8, 100 * MiB, True, [4, 8]),
    "a-batch-that-fits-runs": (1000, 8, 100 * MiB, False, [4, 8]),
    "at-most-32-samples-weigh-a-larger-batch": (10**6, 256, 100 * MiB, True, [16, 32]),
    "a-batch-of-one-weighs-on-one-and-two": (10**6, 1, 100 * MiB, True, [1, 2]),
    "no-larger-than-the-data's-batches-is-not-weighed": (256, 256, 1, False, []),
    "no-larger-than-the-larger-trial-is-not-weighed": (2, 1, 1, False, []),
}


@pytest.mark.parametrize("size, largest, space, refused, ran", WEIGHED.values(), ids=WEIGHED.keys())
def test_a_batch_is_weighed_on_small_ones_and_refused_before_it_is_made(room, size, largest, space, refused, ran):
    room(space)
    seen = []

    def forward(n):
        seen.append(n)
        return torch.ones(n, 1000) * 2  # 12000 bytes per sample at its peak, 16 GiB for a million

    if refused:
        with pytest.raises(BatchMemoryError, match=rf"^a batch of {size} samples needs up to about [\d.]+ GiB for the "
                                                   r"model's forward, more than the 0\.1 GiB this machine has available$"):
            check_batch(forward, size, largest)
    else:
        check_batch(forward, size, largest)
    assert seen == ran


def test_a_refusal_names_the_setting_and_tells_close_figures_apart():
    error = BatchMemoryError(26000, int(2.714 * GiB), Room(int(2.68 * GiB), "this machine has available"))
    assert error.named("profiler_batch_size", "the latency measurements' batch of that many made-up samples").args == (
        "'profiler_batch_size' is 26000: the latency measurements' batch of that many made-up samples needs up to "
        "about 2.71 GiB for the model's forward, more than the 2.68 GiB this machine has available",)
    assert isinstance(error, MemoryError)


def test_inputs_alone_beyond_the_room_are_refused_before_they_are_made(room):
    from tarvelo_torch.inputs import InputLayout

    room(GiB)
    with pytest.raises(BatchMemoryError, match=r"^a batch of 1000000 samples needs 3\.7 GiB for its inputs alone, "
                                               r"more than the 1\.0 GiB this machine has available$"):
        InputLayout.of_sample((1000,)).random(10**6)
