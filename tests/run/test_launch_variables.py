"""A Job script started without a launcher but with launch variables set by hand: each value the run
cannot use is refused before any work, in one line naming the variable and what to give, and a wait
for the other processes says what it waits for and ends at the timeout with one line."""
import os
import socket
import subprocess
import sys

import pytest

HERE = os.path.dirname(__file__)
SCRIPT = f"""
import sys
sys.path.insert(0, {HERE!r})
from run_helpers import base_config, synthetic, tiny_cnn
from tarvelo.job import Job
from tarvelo_torch import TorchFramework
data = {{"train": synthetic(32, 0), "test": synthetic(16, 1)}}
result = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(sys.argv[1])).run()
print("returned", result)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# (variables set over a valid single-process launch, None removing one; the line that must be said once)
CASES = {
    "rank-abc": ({"RANK": "abc"}, "The launch variable RANK is 'abc': give this process's rank, an integer from 0 to 0"),
    "rank-negative": ({"RANK": "-1"}, "The launch variable RANK is '-1': give"),
    "rank-past-world": ({"RANK": "1"}, "The launch variable RANK is '1': give this process's rank, an integer from 0 "
                                       "to 0 (WORLD_SIZE is 1"),
    "world-negative": ({"WORLD_SIZE": "-1"}, "The launch variable WORLD_SIZE is '-1': give the number of processes"),
    "world-0": ({"WORLD_SIZE": "0"}, "The launch variable WORLD_SIZE is '0': give"),
    "world-abc": ({"WORLD_SIZE": "abc"}, "The launch variable WORLD_SIZE is 'abc': give"),
    "port-70000": ({"MASTER_PORT": "70000"}, "The launch variable MASTER_PORT is '70000': give a free TCP port"),
    "port-abc": ({"MASTER_PORT": "abc"}, "The launch variable MASTER_PORT is 'abc': give"),
    "local-rank-abc": ({"LOCAL_RANK": "abc"}, "The launch variable LOCAL_RANK is 'abc': give"),
    "timeout-abc": ({"TARVELO_DIST_TIMEOUT": "abc"}, "TARVELO_DIST_TIMEOUT is 'abc': give the collective timeout, a "
                                                     "positive number of seconds"),
    "no-master-addr": ({"MASTER_ADDR": None}, "The launch variable MASTER_ADDR is not set: give the address"),
    # a process other than the master, with a console of its own: no launcher's console shows the master's line
    "no-master-addr-on-rank-1": ({"WORLD_SIZE": "2", "RANK": "1", "LOCAL_RANK": "1", "MASTER_ADDR": None},
                                 "The launch variable MASTER_ADDR is not set: give the address"),
    # The master waits for a second process that never comes; a second process, for a master that never listens.
    "master-alone": ({"WORLD_SIZE": "2", "TARVELO_DIST_TIMEOUT": "3"},
                     "The 2 processes of the run (WORLD_SIZE) did not all join at 127.0.0.1:{port} within 3 s"),
    "no-master": ({"WORLD_SIZE": "2", "RANK": "1", "LOCAL_RANK": "1", "TARVELO_DIST_TIMEOUT": "3"},
                  "Nothing listened at 127.0.0.1:{port} (MASTER_ADDR:MASTER_PORT) within 3 s"),
}
WAITS = {
    "master-alone": "Waiting up to 3 s (TARVELO_DIST_TIMEOUT) for the other 1 process of the run (WORLD_SIZE is 2) "
                    "to join at 127.0.0.1:{port}",
    "no-master": "Waiting up to 3 s (TARVELO_DIST_TIMEOUT) for the master process (RANK 0) to listen at "
                 "127.0.0.1:{port}",
}


@pytest.mark.parametrize("case", CASES)
def test_a_launch_variable_the_run_cannot_use_is_refused_in_one_line(tmp_path, case):
    variables, refusal = CASES[case]
    port = free_port()
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), OMP_NUM_THREADS="1", WORLD_SIZE="1", RANK="0",
               LOCAL_RANK="0", MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port))
    for key in ("TORCHELASTIC_RUN_ID", "TORCHELASTIC_USE_AGENT_STORE", "TARVELO_DIST_TIMEOUT"):
        env.pop(key, None)
    for key, value in variables.items():
        if value is None:
            env.pop(key)
        else:
            env[key] = value
    # Unchecked, these ended in a traceback, hung, or waited out the collective timeout.
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path / "exports")], env=env, capture_output=True,
                         text=True, timeout=90)
    output = run.stdout + run.stderr
    assert run.returncode == 0 and "returned None" in output, output[-3000:]
    lines = output.splitlines()
    assert sum(refusal.format(port=port) in line for line in lines) == 1, output[-3000:]
    assert "Traceback" not in output and "Ooops" not in output and "c10d" not in output, output[-3000:]
    if case in WAITS:
        assert sum(WAITS[case].format(port=port) in line for line in lines) == 1, output[-3000:]
    assert not (tmp_path / "exports").exists()


# The README's pattern: the script joins the run itself before its Job. A refused launch variable raised
# a traceback through the caller's call, and the Job's own call warned "Initializing torch.distributed
# again" in every run that joined.
CALLERS_SCRIPT = SCRIPT.replace("result = Job(TorchFramework(batch_size=16)", """\
framework = TorchFramework(batch_size=16)
framework.initialize(base_config(sys.argv[1]))
print("initialized")
result = Job(framework""")


@pytest.mark.parametrize("variables, status, said", [
    ({"WORLD_SIZE": "abc"}, 1, "The launch variable WORLD_SIZE is 'abc': give the number of processes of the run"),
    ({}, 0, "returned Sequential"),
], ids=["world-abc", "launched-alone"])
def test_the_readmes_own_initialize_refuses_in_one_line_and_is_not_warned_of_again(tmp_path, variables, status,
                                                                                  said):
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), OMP_NUM_THREADS="1", WORLD_SIZE="1", RANK="0",
               LOCAL_RANK="0", MASTER_ADDR="127.0.0.1", MASTER_PORT=str(free_port()))
    for key in ("TORCHELASTIC_RUN_ID", "TORCHELASTIC_USE_AGENT_STORE", "TARVELO_DIST_TIMEOUT"):
        env.pop(key, None)
    env.update(variables)
    run = subprocess.run([sys.executable, "-c", CALLERS_SCRIPT, str(tmp_path / "exports")], env=env,
                         capture_output=True, text=True, timeout=90)
    output = run.stdout + run.stderr
    assert run.returncode == status and output.count(said) == 1, output[-3000:]
    assert ("initialized" in output) == (status == 0), output[-3000:]
    for noise in ("Traceback", "again could lead", "Ooops"):
        assert noise not in output, (noise, output[-3000:])
