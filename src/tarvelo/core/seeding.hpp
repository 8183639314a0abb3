// Trainings seeded from what they are: the random-state pair of tarvelo.core.seeding around a body.
#pragma once

#include "toolkit/toolkit.hpp"

namespace seeding {

// Runs `body` and then puts back the process-wide random states `before` holds (what
// seed_training returned), also when the body raises: a training draws nothing from what runs
// after it.
template <typename Body>
py::object restoring(py::object framework, py::object before, Body body) {
    py::object result;
    try {
        result = body();
    } catch (...) {
        tk::call("tarvelo.core.seeding", "set_process_random_state", framework, before);
        throw;
    }
    tk::call("tarvelo.core.seeding", "set_process_random_state", framework, before);
    return result;
}

}  // namespace seeding
