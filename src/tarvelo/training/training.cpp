// Training sources. For now only the trainer interface the fine-tuning policies train through;
// the engine's internal and external trainers come with the training subsystem.
#include "toolkit/toolkit.hpp"

namespace {

void define_tarvelo_trainer(py::module_& m) {
    tk::ClassBuilder(m, "TarveloTrainer", tk::Meta::ABC)
        .doc("Trains a model and returns the trained model.")
        .def_abstract("train(self, model, epochs=None, validation=True, verbosity='low')",
                      [](py::object, py::object, py::object, py::object, py::object) -> py::object {
                          tk::raise(tk::NotImplementedError());
                      })
        .finish();
}

}  // namespace

PYBIND11_MODULE(training, m) {
    tk::init_logger(m);
    define_tarvelo_trainer(m);
}
