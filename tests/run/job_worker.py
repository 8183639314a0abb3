"""One process of a whole Job run data-parallel, started by torchrun:

    torchrun --nproc-per-node 2 ... job_worker.py OUT_DIR [CONFIG_JSON]

Every process runs the same script, as a caller's would: the same data, the same model, the same
configuration exporting to OUT_DIR/exports. Each writes what it saw to OUT_DIR/rank<r>.json (its role,
whether Job.run returned a model, the files its model exports wrote) and the returned model's weights
to OUT_DIR/rank<r>.npz. CONFIG_JSON, when given, holds top-level configuration entries set over the
usual ones.
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from run_helpers import base_config, synthetic, tiny_cnn  # noqa: E402


def main(out, extra="{}"):
    from tarvelo.framework.distributed import get_horovod_thread_code
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework
    from tarvelo_torch.model import TorchModel

    torch.set_num_threads(1)
    saved = []
    plain_save = TorchModel.save_as

    def recording_save(self, fmt, **kwargs):
        saved.append(os.path.basename(kwargs["path"]))
        return plain_save(self, fmt, **kwargs)

    TorchModel.save_as = recording_save
    data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
    config = base_config(os.path.join(out, "exports"), delta=40.0)
    config.update(json.loads(extra))
    result = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run()

    rank = int(os.environ["RANK"])
    report = {"role": get_horovod_thread_code().value, "returned": isinstance(result, torch.nn.Module),
              "saved": saved}
    with open(os.path.join(out, f"rank{rank}.json"), "w") as f:
        json.dump(report, f)
    if result is not None:
        np.savez(os.path.join(out, f"rank{rank}.npz"),
                 **{k: v.detach().numpy() for k, v in result.state_dict().items()})
    if torch.distributed.is_initialized():
        torch.distributed.destroy_process_group()


if __name__ == "__main__":
    main(*sys.argv[1:])
