"""Training sources: the trainers that train and fine-tune a model."""

from tarvelo.training.training import TarveloTrainer

__all__ = ["TarveloTrainer"]
