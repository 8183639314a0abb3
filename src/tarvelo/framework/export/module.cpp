#include "tarvelo/framework/export/export.hpp"

// What this module takes from the other engine modules (see tk::Imports).
// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.tools", {"file_size_limit_clause", "update_dict"}},
    {"tarvelo.framework.distributed", {"on_horovod_thread_code"}},
    {"tarvelo.framework.tessel", {"get_quantization_stub", "isquantized", "prepare_quantization_export"}},
    {"tarvelo.texceptions", {"ConfigValueError", "NotSupportedError", "TUserError"}},
};

PYBIND11_MODULE(export, m) {
    m.doc() = "Model files of the engine (plain data, rebuilt by replaying operations) and the runtime "
              "description directory.";
    tk::init_logger(m);
    exports::define_model_file(m);
    exports::define_export_root(m);
    exports::define_formats(m);
    exports::define_zorv(m);
}
