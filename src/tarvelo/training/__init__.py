"""Training sources: the trainers that train and fine-tune a model."""
