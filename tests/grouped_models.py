"""Small models whose prunes couple channels across groups and inputs, shared by the model-file tests."""
import torch
from torch import nn


def grouped_cnn(seed=0, in_channels=1):
    """Depthwise, pointwise and 4-group convolutions: a prune is refused unless the channels it
    removes suit every group coupled to them, so some choices of channels are refused."""
    torch.manual_seed(seed)
    return nn.Sequential(nn.Conv2d(in_channels, 16, 3, padding=1), nn.ReLU(),
                         nn.Conv2d(16, 16, 3, padding=1, groups=16), nn.ReLU(),
                         nn.Conv2d(16, 16, 1), nn.ReLU(),
                         nn.Conv2d(16, 16, 3, padding=1, groups=4), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 2))


class ThreeInputs(nn.Module):
    """forward(image, table, cat): grouped convolutions over the image, a table row, categorical ids."""

    def __init__(self, seed=0):
        super().__init__()
        torch.manual_seed(seed)
        self.image = nn.Sequential(nn.Conv2d(1, 16, 3, padding=1), nn.ReLU(),
                                   nn.Conv2d(16, 16, 3, padding=1, groups=16), nn.Conv2d(16, 16, 1), nn.ReLU(),
                                   nn.Conv2d(16, 16, 3, padding=1, groups=4))
        self.table, self.cat, self.head = nn.Linear(4, 16), nn.Embedding(5, 16), nn.Linear(16, 2)

    def forward(self, image, table, cat):
        return self.head(self.image(image).mean((2, 3)) + self.table(table) + self.cat(cat).mean(1))
