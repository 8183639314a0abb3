"""help() on the transforms, trainers, plans and graph views shows what each public member does."""
import importlib
import inspect
import pydoc

import pytest

OWNED = {
    "tarvelo.core.transmutation.precision": ["QuantizationOperation", "Quantizer", "ABQuantizer",
                                             "quantize", "log_op"],
    "tarvelo.core.transmutation.surgery": ["LayersToRatioFunction", "UniformRatios", "LinearRatios", "LambdaRatios",
                                           "RatioGenerator", "RatioBasedChannelPruner", "ABRatioBasedPruner",
                                           "prune", "log_op"],
    "tarvelo.core.kestrix.primitives._primitives": [
        "ChannelPruning", "ChannelPruningSideEffect", "RatioBasedChannelPrunning", "SlicePruning",
        "RandomChannelPruning", "L1ChannelPruning", "L2ChannelPruning", "RankBasedPrimitive", "Tucker", "CP",
        "SVDLinear", "partial_tucker", "parafac", "partial_svd"],
    "tarvelo.training.training": ["Singleton", "TarveloTrainer", "InternalTrainer", "ExternalTrainer",
                                  "TrainerFactory", "is_internal", "set_training_source_to_external",
                                  "training_source_is_tarvelo", "training_source_can_finetune"],
    "tarvelo.plans.decompose_search_plan": ["BsdCheckpoint", "DecomposeSearchPlan"],
    "tarvelo.validation.loop_probe": ["EngineLoopHelper", "SimpleEval", "probe_settings", "validate_interface"],
    "tarvelo.framework.model": ["GraphNode", "NodeView", "ModelGraph", "Model"],
    "tarvelo.framework.adaptor": ["Framework"],
    "tarvelo.core.transmutation.fusion": ["bn_fuse"],
    "tarvelo.job": ["Job", "Tarvelo"],
    "tarvelo.core.loop.checkpoint": ["TrainingLoopPickler", "TrainingLoopUnpickler", "CheckpointManager"],
    "tarvelo.framework.distributed": ["HorovodManager", "get_horovod_thread_code", "on_horovod_thread_code",
                                      "hvd_eval_wrap"],
    "brenholt.profiler.profiler": ["ComputeEvalMetric", "Profiler"],
    "tarvelo.plans.plan": ["PlanCheckpoint", "NoneCheckpoint", "SimpleCheckpoint", "Plan", "SearchBasedPlan",
                           "SecondBestSolutionTracker"],
    "tarvelo.plans.prune_search_plan": ["ModelRejectionError", "BspUniformPlan", "BsgPlan"],
    "tarvelo.core.transmutation.cooking": ["TensorSlicingGenerator", "DecompositionBasedGenerator",
                                           "TemperatureScale", "FixedTemperatures", "EVBMFScale", "UniformScale",
                                           "LinearScale", "ExponentialScale", "SigmoidScale", "RankCooking",
                                           "scale_rank"],
    "tarvelo.core.transmutation.fission": ["RankEstimator", "FixedRank", "ScaledRank", "AlphaSizeRank", "EVBMFRank",
                                           "MaxEVBMFRank", "Decomposer", "SVDTwoLayers", "decompose", "log_op"],
    "tarvelo.core.loop.helper": ["LastValueAggregator", "LoopState", "TrainingLoop", "ParsedLoopSettings",
                                 "LoopSettingsParser", "SimpleLoop", "Trainer"],
    "tarvelo.core.loop.extension": ["Tracking", "Monitoring", "SplitEval", "TrainingLossMonitoring", "FlagPubSub",
                                    "BestValue", "PatienceCounter", "MaxSteps", "ComparingValue", "VanishingValue",
                                    "MainLoopFinisher", "Checkpoint", "BestModelSelector", "PrettyLogging",
                                    "AbstractLRScheduler", "IterateAndBreak", "LoopTimer", "TimeBatchesAndBreak",
                                    "NaNBreaker", "CheckpointLoadCallbacks", "EvalModelTrainer", "str_to_operator",
                                    "checkpoint_load_decorator"],
}


# Constructors that only store their arguments: the class docstring says what those are.
FIELD_CONSTRUCTORS = {"LayersToRatioFunction.__init__", "RatioGenerator.__init__", "RankBasedPrimitive.__init__",
                      "ChannelPruningSideEffect.__init__", "GraphNode.__init__"}


def public_members(obj):
    """(name, member) of the class and what it defines itself, or of the function."""
    if not inspect.isclass(obj):
        yield obj.__name__, obj
        return
    yield obj.__name__, obj
    for name, member in vars(obj).items():
        if name.startswith("_") and name not in ("__init__", "__call__"):
            continue
        func = member.__func__ if isinstance(member, (staticmethod, classmethod)) else member
        if isinstance(member, property) or callable(func):
            yield f"{obj.__name__}.{name}", member


CASES = [(module, name) for module, names in OWNED.items() for name in names]


@pytest.mark.parametrize("module, name", CASES, ids=[f"{m.rsplit('.', 1)[-1]}.{n}" for m, n in CASES])
def test_public_members_document_themselves(module, name):
    obj = getattr(importlib.import_module(module), name)
    undocumented = []
    for qualname, member in public_members(obj):
        doc = (member.__doc__ or "").strip()
        if not doc and qualname not in FIELD_CONSTRUCTORS:
            undocumented.append(qualname)
    assert not undocumented, f"no docstring: {undocumented}"
    # What help() prints is the docstring under the declared signature.
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert (obj.__doc__ or "").strip().splitlines()[0] in text
