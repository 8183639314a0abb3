// Where engine code threw: the members' traceback entries name the statement that raised, and the
// engine functions between it and the member, rather than the line that declares the member.
//
// Every module links with `--wrap=__cxa_throw`, so each C++ throw in engine code (pybind11's
// error_already_set, tk::raise, a standard exception) first records the return addresses from the
// throw up to the running member; an exception that leaves the member's body is then turned into
// traceback entries from the line tables of the modules (they build with -g1 and are not stripped).
// Internal to the toolkit: only members.cpp and throw_sites.cpp include this header.
#pragma once

#include <string>
#include <typeinfo>

#include <Python.h>

namespace tk::detail {

// Marks the running member's place on the stack for the length of a call: a throw records the
// frames below it only.
class MemberFrame {
   public:
    MemberFrame();
    ~MemberFrame();
    MemberFrame(const MemberFrame&) = delete;
    MemberFrame& operator=(const MemberFrame&) = delete;

   private:
    const void* outer_;
};

// Adds to the Python error being raised one traceback entry per engine function between the throw of
// `thrown` (the exception object the member caught, of dynamic type `type`) and the member, innermost
// first; the member's own body is named `member`. False, adding nothing, when the throw was not recorded (it came from code
// linked without the wrap) or nothing maps to an engine source line: the caller then adds the entry
// of the member's declaration.
bool add_throw_frames(const void* thrown, const std::type_info* type, const std::string& member);

// The repository's root the build was made from, ending in "/".
const std::string& source_root();

// "src/tarvelo/conductor.cpp" for an engine source: its path from the repository's root, as a user
// finds it; a file outside the root keeps its whole path.
std::string source_path(const char* file);

}  // namespace tk::detail
