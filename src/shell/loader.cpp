// Finds and loads the GTK shell module: beside the executable (the build tree), or
// in ../lib/korvel-pos/ (the installed layout). The module is never unloaded.
#include "shell/shell.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace korvel::shell {
namespace {

constexpr const char* k_module = "korvel-shell-gtk.so";
constexpr const char* k_entry = "korvel_create_gtk_shell";

using CreateFn = Shell* (*)(const ShellOptions*, std::string*);

}  // namespace

Result<std::unique_ptr<Shell>> create_shell(const ShellOptions& options) {
    std::error_code ec;
    auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) return fail("Cannot find the desktop shell: " + ec.message());
    std::string load_error;
    void* module = nullptr;
    for (const auto& candidate : {exe_dir / k_module, exe_dir / ".." / "lib" / "korvel-pos" / k_module}) {
        if (!std::filesystem::exists(candidate, ec)) continue;
        module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module) break;
        if (const char* text = dlerror()) load_error = text;
    }
    if (!module) {
        return fail("Cannot load the desktop shell: " +
                    (load_error.empty() ? std::string(k_module) + " not found beside " + exe_dir.string() : load_error));
    }
    auto create = reinterpret_cast<CreateFn>(dlsym(module, k_entry));
    if (!create) return fail(std::string("Cannot load the desktop shell: ") + k_entry + " missing");
    std::string error;
    Shell* shell = create(&options, &error);
    if (!shell) return fail("Cannot start the desktop shell: " + error);
    return std::unique_ptr<Shell>(shell);
}

}  // namespace korvel::shell
