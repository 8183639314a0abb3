"""Training sources: the trainers that train and fine-tune a model."""

from tarvelo.training.training import (
    TarveloTrainer,
    TrainerFactory,
    is_internal,
    set_training_source_to_external,
    training_source_can_finetune,
    training_source_is_tarvelo,
)

__all__ = [
    "TrainerFactory",
    "is_internal",
    "set_training_source_to_external",
    "training_source_is_tarvelo",
    "training_source_can_finetune",
    "TarveloTrainer",
]
