// The module tarvelo.framework.tessel: classes in the order of the class tree, then the functions.
#include "tarvelo/framework/tessel/tessel.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.profiler.utils", {"Device"}},
    {"tarvelo.core.tools", {"int_to_tuple"}},
};

PYBIND11_MODULE(tessel, m) {
    m.doc() = "The layer model: framework-neutral layer kinds and the training-framework interfaces.";
    tessel::define_training(m);
    tessel::define_layers(m);
    tessel::define_quantization(m);
}
