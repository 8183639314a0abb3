"""Operators the tests of several directories register."""
from tarvelo.core.kestrix.primitives.base import Primitive


class ToIdentity(Primitive):
    """Replaces a shape-keeping pointwise convolution by the adaptor's identity layer; refuses others."""

    NAME = "to_identity_test"

    def _transform_layer(self, layer):
        same_shape = layer.in_channels == layer.out_channels and layer.is_fully_pointwise()
        return self.framework.identity_layer_cls.build() if same_shape else None
