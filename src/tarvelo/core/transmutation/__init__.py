"""Model transforms built on the operation engine: quantization, channel pruning, low-rank
decomposition and rank cooking, with the pivot/bin machinery they share."""
