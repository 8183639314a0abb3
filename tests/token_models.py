"""A token classifier that checks its rows as T5 does (each must hold the end token), shared by the
model-file tests and the fresh processes that reload their files."""
import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.data import Dataset

END = 1


class EndTokenClassifier(nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.embed = nn.Embedding(40, 16)
        self.fc1, self.fc2, self.head = nn.Linear(16, 64), nn.Linear(64, 64), nn.Linear(64, 2)

    def forward(self, input_ids, attention_mask=None):
        if not bool((input_ids == END).any(dim=1).all()):
            raise ValueError("Each example must contain at least one end token.")
        x = self.embed(input_ids) * attention_mask.unsqueeze(-1)
        return self.head(F.relu(self.fc2(F.relu(self.fc1(x))))[:, 0])


class EndTokenRows(Dataset):
    """Rows of 12 token ids, the end token after the last one and padding after it."""

    def __init__(self, n, seed):
        g = torch.Generator().manual_seed(seed)
        self.ids = torch.randint(2, 40, (n, 12), generator=g)
        lengths = torch.randint(4, 13, (n,), generator=g)
        self.mask = (torch.arange(12) < lengths[:, None]).long()
        self.ids[torch.arange(n), lengths - 1] = END
        self.ids[self.mask == 0] = 0
        self.labels = (self.ids[:, 0] > 20).long()

    def __len__(self):
        return len(self.labels)

    def __getitem__(self, i):
        return {"input_ids": self.ids[i], "attention_mask": self.mask[i]}, self.labels[i]

    def inputs(self):
        return {"input_ids": self.ids, "attention_mask": self.mask}
