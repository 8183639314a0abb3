# The toolkit's static library and what every module linking it needs, for the engine's build and the
# toolkit's test modules (tests/toolkit_probe) alike: tarvelo_toolkit(<target> <repository root>).
#
# A traceback through the engine names the statement that raised (src/toolkit/throw_sites.cpp): every
# C++ throw of a module first records where it is (the link wraps __cxa_throw), and the addresses are
# read back as source lines through gcc's libbacktrace from the modules' line tables. So every compile
# keeps line tables (-g1, set by the caller for all its targets) and no module is stripped (callers
# set CMAKE_STRIP empty). Without libbacktrace (another compiler) the entries name the line that
# declares the method, as before.
#
# A traceback names a source by its path from the repository's root ("src/tarvelo/core/tools.cpp"),
# which the build passes in: wherever the checkout lies (under a folder named src, say), the root is
# no guess made from the path's folder names.
include(CheckCXXSourceCompiles)

function(tarvelo_toolkit target root)
  set(src ${root}/src)
  add_library(${target} STATIC ${src}/toolkit/toolkit.cpp ${src}/toolkit/members.cpp ${src}/toolkit/files.cpp
              ${src}/toolkit/numbers.cpp ${src}/toolkit/std_classes.cpp ${src}/toolkit/throw_sites.cpp
              ${src}/toolkit/words.cpp)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PUBLIC ${src})
  # A C string literal of the root, with the separator the sources' paths continue it with.
  string(REPLACE "\\" "\\\\" quoted "${root}/")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  target_compile_definitions(${target} PRIVATE "TK_SOURCE_ROOT=\"${quoted}\"")
  target_link_libraries(${target} PUBLIC pybind11::headers Python::Module)
  target_link_options(${target} INTERFACE "LINKER:--wrap=__cxa_throw")
  set(CMAKE_REQUIRED_LIBRARIES backtrace)
  # throw_sites.cpp gives libbacktrace its own file access (backtrace_open, backtrace_close).
  check_cxx_source_compiles([=[
    #include <backtrace.h>
    extern "C" int backtrace_open(const char*, backtrace_error_callback, void*, int*) { return -1; }
    extern "C" int backtrace_close(int, backtrace_error_callback, void*) { return 1; }
    int main() { return backtrace_create_state(nullptr, 1, nullptr, nullptr) != nullptr; }
  ]=] TK_HAVE_BACKTRACE)
  if(TK_HAVE_BACKTRACE)
    target_compile_definitions(${target} PRIVATE TK_HAVE_BACKTRACE)
    target_link_libraries(${target} PUBLIC backtrace)
  else()
    message(STATUS "No libbacktrace: engine tracebacks name the line that declares a method")
  endif()
endfunction()
