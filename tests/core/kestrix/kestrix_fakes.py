"""Small stand-ins for the layers, models, trainers and primitives the operation engine drives."""

from tarvelo.core.kestrix.primitives.base import Primitive, PrimitiveModelSideEffect
from tarvelo.training.training import TarveloTrainer


class Convolution2D:
    """A layer as far as the engine cares: a class name, a parameter count and a meta dict."""

    def __init__(self, num_parameters=100):
        self.num_parameters = num_parameters
        self.meta = {}


class FakeModel:
    """Replaces layers in a flat list; absorbing trained weights hands back a successor."""

    def __init__(self, layers=(), log=None):
        self.layers = list(layers)
        self.log = [] if log is None else log

    def replace_layer(self, layer, new_layers, operation):
        at = next(i for i, candidate in enumerate(self.layers) if candidate is layer)
        self.layers[at : at + 1] = list(new_layers)
        self.log.append(("replace", operation.name, layer))

    def absorb_native(self, trained):
        self.log.append(("absorb", trained))
        return FakeModel(self.layers, self.log)


class RecordingTrainer(TarveloTrainer):
    """Records what it is asked to train; the trained model is a fresh marker object."""

    def __init__(self):
        self.calls = []

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        trained = object()
        self.calls.append({"model": model, "epochs": epochs, "validation": validation, "trained": trained})
        return trained

    def time_train(self, model):
        return 0.0

    def mutate_for_finetuning(self, **settings):
        return self

    def clone(self):
        return self


class Effect(PrimitiveModelSideEffect):
    """A side effect whose error code is the primitive's `code` param."""

    def resolve(self, model):
        self.primitive.resolved_with = model
        return self.primitive.code


class Shrink(Primitive):
    """Replaces a layer by one of `factor` times its size; `code` adds a side effect; `refuse`
    answers no change. Every built primitive is kept in `built` for inspection."""

    NAME = "shrink"
    built = []

    def __init__(self, framework, factor=0.5, code=None, refuse=False, dryrun=False):
        super().__init__(framework, dryrun)
        self.factor, self.code, self.refuse = factor, code, refuse
        self.mutations = []
        Shrink.built.append(self)

    def _transform_layer(self, layer):
        if self.refuse:
            return None
        new = Convolution2D(int(layer.num_parameters * self.factor))
        return new if self.code is None else (new, Effect(self))

    def mutate_trainer(self, trainer, new_layers):
        self.mutations.append((trainer, new_layers))
