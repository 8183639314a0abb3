// Where engine code threw (see throw_sites.hpp).
#include "toolkit/throw_sites.hpp"

#include <cxxabi.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#ifdef TK_HAVE_BACKTRACE
#include <backtrace.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tk::detail {

namespace {

constexpr int kMaxFrames = 48;

// The last throw on this thread while a member of this module ran: the object, its type and the
// return addresses from the throw up to the member, innermost first.
struct Throw {
    const void* object = nullptr;
    const std::type_info* type = nullptr;
    int count = 0;
    std::uintptr_t pcs[kMaxFrames];
};
thread_local Throw last_throw;
// The innermost running member's place on the stack (an address in its frame); null outside members.
thread_local const void* member_frame = nullptr;

_Unwind_Reason_Code collect(struct _Unwind_Context* context, void* arg) {
    auto* t = static_cast<Throw*>(arg);
    // Frames at or above the member's are its callers': the interpreter's and the outer members'.
    if (_Unwind_GetCFA(context) > reinterpret_cast<std::uintptr_t>(member_frame)) return _URC_END_OF_STACK;
    int before = 0;
    std::uintptr_t pc = _Unwind_GetIPInfo(context, &before);
    if (pc == 0) return _URC_END_OF_STACK;
    // A return address is the instruction after the call; the call's line is the one before.
    t->pcs[t->count++] = before ? pc : pc - 1;
    return t->count == kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

void record_throw(const void* object, const std::type_info* type) {
    if (!member_frame) return;  // no member of this module runs: no traceback entry will use it
    last_throw.object = object;
    last_throw.type = type;
    last_throw.count = 0;
    _Unwind_Backtrace(collect, &last_throw);
}

// Frames of files under the repository's root (but not the toolkit's) are the engine's.
bool engine_source(const char* file) {
    const std::string& root = source_root();
    if (!file || root.empty() || std::strncmp(file, root.c_str(), root.size()) != 0) return false;
    const char* rest = file + root.size();
    return (std::strncmp(rest, "src/", 4) == 0 && std::strncmp(rest, "src/toolkit/", 12) != 0) ||
           std::strncmp(rest, "tests/", 6) == 0;
}

// A frame's name as Python names one: "report" for `(anonymous namespace)::report(pybind11::object)`,
// "define_tally.<lambda>" for a lambda within define_tally.
std::string frame_name(const char* symbol) {
    if (!symbol) return "<C++>";
    int status = 0;
    char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    std::string full = status == 0 && demangled ? demangled : symbol;
    std::free(demangled);
    // Split at "::" outside brackets, dropping parameter lists, template arguments and return types.
    static const std::string anonymous = "(anonymous namespace)";
    std::vector<std::string> parts(1);
    bool params_done = false;
    int depth = 0;
    for (size_t i = 0; i < full.size(); ++i) {
        char ch = full[i];
        if (depth == 0 && full.compare(i, anonymous.size(), anonymous) == 0) {
            i += anonymous.size() - 1;
        } else if (depth == 0 && parts.back() == "operator" && full.compare(i, 2, "()") == 0) {
            parts.back() += "()";
            ++i;
        } else if (ch == '(' || ch == '<' || ch == '{' || ch == '[') {
            if (depth == 0 && ch == '{') parts.back() += "<lambda>";
            if (depth == 0 && ch == '(') params_done = true;
            ++depth;
        } else if (ch == ')' || ch == '>' || ch == '}' || ch == ']') {
            --depth;
        } else if (depth == 0 && ch == ':' && i + 1 < full.size() && full[i + 1] == ':') {
            parts.emplace_back();
            params_done = false;
            ++i;
        } else if (depth == 0 && ch == ' ') {
            if (params_done) break;  // " const" and the like after the parameter list
            parts.assign(1, std::string());  // what came before was the return type
        } else if (depth == 0) {
            parts.back() += ch;
        }
    }
    std::string name, lambda;
    for (const auto& p : parts) {
        if (p.empty() || p.rfind("operator", 0) == 0) continue;
        if (p.rfind("<lambda>", 0) == 0) {
            lambda = ".<lambda>";
        } else {
            name = p;
            lambda.clear();
        }
    }
    return name.empty() ? "<lambda>" : name + lambda;
}

struct Site {
    std::string file;
    int line;
    std::string name;
};

#ifdef TK_HAVE_BACKTRACE
// The path of the module this copy of the toolkit is linked into.
const std::string& own_object() {
    static const std::string path = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void*>(&own_object), &info) && info.dli_fname ? std::string(info.dli_fname)
                                                                                        : std::string();
    }();
    return path;
}

void ignore_error(void*, const char*, int) {}

// Each module reads its own line tables, when an error first passes through one of its members (it is
// loaded by then; a reader made earlier by another module would not know it), and no other object's:
// libbacktrace opens files through backtrace_open, which refuses all but the executable and this module.
int symbolize(std::uintptr_t pc, backtrace_full_callback callback, void* data) {
    static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
    return state ? backtrace_pcinfo(state, pc, callback, ignore_error, data) : -1;
}

int take_site(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    if (engine_source(file)) static_cast<std::vector<Site>*>(data)->push_back({file, line, frame_name(function)});
    return 0;
}

std::vector<Site> engine_sites(const Throw& t) {
    // Read once per address: an error raised in a loop costs the unwinding alone after the first time.
    static std::unordered_map<std::uintptr_t, std::vector<Site>> known;
    std::vector<Site> sites;
    for (int i = 0; i < t.count; ++i) {
        auto it = known.find(t.pcs[i]);
        if (it == known.end()) {
            std::vector<Site> here;
            symbolize(t.pcs[i], take_site, &here);
            it = known.emplace(t.pcs[i], std::move(here)).first;
        }
        sites.insert(sites.end(), it->second.begin(), it->second.end());
    }
    return sites;
}
#else
std::vector<Site> engine_sites(const Throw&) { return {}; }
#endif

}  // namespace

MemberFrame::MemberFrame() : outer_(member_frame) { member_frame = this; }
MemberFrame::~MemberFrame() { member_frame = outer_; }

bool add_throw_frames(const void* thrown, const std::type_info* type, const std::string& member) {
    // The object alone could be a later one allocated where a handled one was.
    if (!thrown || thrown != last_throw.object || !type || *type != *last_throw.type) return false;
    std::vector<Site> sites = engine_sites(last_throw);
    last_throw.object = nullptr;  // a frame names each throw once
    if (sites.empty()) return false;
    // The outermost engine frame is the member's body (a lambda, or a function given as the body).
    sites.back().name = member;
    // Innermost first: each entry goes on top of those added before, as the error rises.
    for (const Site& s : sites) _PyTraceback_Add(s.name.c_str(), source_path(s.file.c_str()).c_str(), s.line);
    return true;
}

}  // namespace tk::detail

// Every C++ throw in a module's own code comes here first (the module links with --wrap=__cxa_throw).
extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));
[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    tk::detail::record_throw(object, type);
    __real___cxa_throw(object, type, destroy);
}
}

#ifdef TK_HAVE_BACKTRACE
// libbacktrace's file access (its own, posix.o, stays out of the link): it would otherwise read the
// symbol tables of every object in the process, torch's too (a third of a second and 85 MB, in each
// module that reads its lines).
extern "C" {
int backtrace_open(const char* filename, backtrace_error_callback, void*, int* does_not_exist) {
    bool wanted = filename && (std::strcmp(filename, "/proc/self/exe") == 0 || tk::detail::own_object() == filename);
    int descriptor = wanted ? open(filename, O_RDONLY | O_CLOEXEC) : -1;
    if (does_not_exist) *does_not_exist = descriptor < 0;
    return descriptor;
}
int backtrace_close(int descriptor, backtrace_error_callback, void*) { return close(descriptor) == 0; }
}
#endif
