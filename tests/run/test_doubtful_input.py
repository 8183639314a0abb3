"""Input a run accepts but whose figures or trainings are doubtful is said once, before any work."""
import logging

import pytest

from tarvelo.conductor import Conductor
from tarvelo_torch import TorchFramework

from run_helpers import base_config, synthetic, tiny_cnn

FEW = "The evaluation split 'test' holds only"
BIG_BATCH = "is larger than the 'train' split"


@pytest.mark.parametrize("train,test,batch_size,said", [
    (48, 1, 8, {FEW: "The evaluation split 'test' holds only 1 sample: a metric over it takes only a few values "
                     "(an accuracy moves in steps of 100 %)"}),
    (48, 6, 8, {FEW: "holds only 6 samples: a metric over it takes only a few values (an accuracy moves in steps "
                     "of 16.7 %)"}),
    (48, 24, 64, {BIG_BATCH: "The batch size 64 is larger than the 'train' split (48 samples): every epoch is a "
                             "single batch"}),
    (48, 24, 48, {}),
])
def test_doubtful_data_is_warned_about_once_before_any_work(tmp_path, caplog, train, test, batch_size, said):
    data = {"train": synthetic(train, 0), "test": synthetic(test, 1)}
    conductor = Conductor(TorchFramework(batch_size=batch_size), data, tiny_cnn(), base_config(tmp_path))
    caplog.set_level(logging.INFO)
    model, splits = conductor.come_on_stage()
    conductor.sanity_check(model.clone(), splits)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    for key in (FEW, BIG_BATCH):
        found = [w for w in warnings if key in w]
        if key in said:
            assert len(found) == 1 and said[key] in found[0]
        else:
            assert found == []
