"""Small models that reshape their channels: a channel shuffle and an attention's heads, shared by the
surgeon's tests and the whole runs."""
import torch
from torch import nn


def channel_shuffle(x, groups=2):
    n, c, h, w = x.shape
    return x.view(n, groups, c // groups, h, w).transpose(1, 2).contiguous().view(n, c, h, w)


class ShuffleUnit(nn.Module):
    """Half the channels go through a branch, the other half around it; the halves are joined and
    shuffled. At stride 2 both branches take every channel."""

    def __init__(self, channels, stride=1, cin=None):
        super().__init__()
        half, cin = channels // 2, cin or channels
        if stride == 2:
            self.left = nn.Sequential(nn.Conv2d(cin, cin, 3, 2, 1, groups=cin), nn.BatchNorm2d(cin),
                                      nn.Conv2d(cin, half, 1), nn.BatchNorm2d(half), nn.ReLU())
        self.stride = stride
        branch_in = cin if stride == 2 else half
        self.branch = nn.Sequential(nn.Conv2d(branch_in, half, 1), nn.BatchNorm2d(half), nn.ReLU(),
                                    nn.Conv2d(half, half, 3, stride, 1, groups=half), nn.BatchNorm2d(half),
                                    nn.Conv2d(half, half, 1), nn.BatchNorm2d(half), nn.ReLU())

    def forward(self, x):
        if self.stride == 2:
            joined = torch.cat((self.left(x), self.branch(x)), 1)
        else:
            kept, through = x.chunk(2, dim=1)
            joined = torch.cat((kept, self.branch(through)), 1)
        return channel_shuffle(joined)


class ShuffleNet(nn.Module):
    """Two stride-1 units in a row: the dependency graph infers a width of 0 behind the second
    shuffle and divides by it."""

    def __init__(self, cin=3, classes=4):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(cin, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU())
        self.stage = nn.Sequential(ShuffleUnit(16, 2, cin=8), ShuffleUnit(16), ShuffleUnit(16))
        self.last = nn.Sequential(nn.Conv2d(16, 32, 1), nn.BatchNorm2d(32), nn.ReLU())
        self.head = nn.Linear(32, classes)

    def forward(self, x):
        return self.head(self.last(self.stage(self.stem(x))).mean((2, 3)))


class GroupedShuffle(nn.Module):
    """Six convolutions, a grouped one among them, and a channel shuffle: pruning the convolution
    before the grouped one is refused at each ratio with its own channel counts (it would break the
    groups), and the one before the shuffle cannot be pruned at all."""

    def __init__(self, width=16):
        super().__init__()
        torch.manual_seed(0)
        self.c1 = nn.Conv2d(1, width, 3, padding=1)
        self.c2 = nn.Conv2d(width, width, 1)
        self.c3 = nn.Conv2d(width, width, 3, padding=1, groups=4)
        self.c4 = nn.Conv2d(width, width, 1)
        self.c5 = nn.Conv2d(width, width, 3, padding=1)
        self.c6 = nn.Conv2d(width, width, 1)
        self.head = nn.Linear(width, 2)

    def forward(self, x):
        x = torch.relu(self.c2(torch.relu(self.c1(x))))
        x = channel_shuffle(torch.relu(self.c4(torch.relu(self.c3(x)))))
        x = torch.relu(self.c6(torch.relu(self.c5(x))))
        return self.head(x.mean((2, 3)))


class HeadsAttention(nn.Module):
    """Self-attention that views its projections as heads of a fixed size (the number of heads
    follows from the width)."""

    def __init__(self, width=64, head_size=32):
        super().__init__()
        self.num_attention_heads, self.attention_head_size = width // head_size, head_size
        self.query, self.key, self.value = (nn.Linear(width, width) for _ in range(3))

    def heads(self, x):
        return x.view(x.shape[0], x.shape[1], -1, self.attention_head_size).transpose(1, 2)

    def forward(self, x):
        q, k, v = self.heads(self.query(x)), self.heads(self.key(x)), self.heads(self.value(x))
        weights = (q @ k.transpose(-1, -2) / self.attention_head_size ** 0.5).softmax(-1)
        return (weights @ v).transpose(1, 2).reshape(x.shape[0], x.shape[1], -1)


class TokenEncoder(nn.Module):
    """An encoder layer over tokens (an image of one channel: its rows): attention, then a feed-forward
    block, each added to the residual stream and normalized."""

    def __init__(self, features=8, width=64, classes=2):
        super().__init__()
        self.embed = nn.Linear(features, width)
        self.attention = HeadsAttention(width)
        self.output = nn.Linear(width, width)
        self.norm = nn.LayerNorm(width)
        self.ff = nn.Sequential(nn.Linear(width, 2 * width), nn.GELU(), nn.Linear(2 * width, width))
        self.norm2 = nn.LayerNorm(width)
        self.classifier = nn.Linear(width, classes)

    def forward(self, x):
        x = self.embed(x.squeeze(1) if x.dim() == 4 else x)
        x = self.norm(x + self.output(self.attention(x)))
        x = self.norm2(x + self.ff(x))
        return self.classifier(x.mean(1))



class Tokens(nn.Module):
    """Convolution features read as tokens by a Linear layer and folded back: the channels come out
    of every reshape whole and in order."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 16, 3, padding=1)
        self.mix = nn.Linear(16, 16)
        self.head = nn.Conv2d(16, 4, 1)

    def forward(self, x):
        n, _, h, w = x.shape
        tokens = self.mix(self.conv(x).flatten(2).transpose(1, 2))
        return self.head(tokens.transpose(1, 2).reshape(n, -1, h, w)).mean((2, 3))
