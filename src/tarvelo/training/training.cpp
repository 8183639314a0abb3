// Training sources. For now only the trainer interface the fine-tuning policies train through;
// the engine's internal and external trainers come with the training subsystem.
#include "toolkit/toolkit.hpp"

namespace {

void define_tarvelo_trainer(py::module_& m) {
    tk::ClassBuilder b(m, "TarveloTrainer", tk::Meta::ABC);
    b.doc("Trains a model and returns the trained model.")
        .def_abstract(
            "train",
            [](py::object, py::object, py::object, py::object, py::object) -> py::object {
                tk::raise(tk::NotImplementedError());
            },
            py::arg("model"), py::arg("epochs") = py::none(), py::arg("validation") = true,
            py::arg("verbosity") = "low")
        .finish();
}

}  // namespace

PYBIND11_MODULE(training, m) {
    tk::init_logger(m);
    define_tarvelo_trainer(m);
}
