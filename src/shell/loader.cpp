// Finds and loads the GTK shell module: beside the executable (the build tree), or
// in ../lib/korvel-pos/ (the installed layout). The module is never unloaded.
#include "shell/shell.hpp"

#include "platform/process.hpp"
#include "platform/shared_library.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

namespace korvel::shell {
namespace {

constexpr const char* k_module = "korvel-shell-gtk.so";
constexpr const char* k_entry = "korvel_create_gtk_shell";

using CreateFn = Shell* (*)(const ShellOptions*, std::string*);

}  // namespace

// Nothing is thrown on purpose here: each step that fails returns its reason as the error text.
Result<std::unique_ptr<Shell>> create_shell(const ShellOptions& options) {
    auto exe = platform::executable_path();
    if (!exe) return fail("Cannot find the desktop shell: " + exe.error());
    const auto exe_dir = exe->parent_path();
    std::error_code ec;
    std::string load_error;
    std::optional<platform::SharedLibrary> module;
    // The copy beside the executable wins over the installed one. For /opt/x/bin/app the second
    // candidate is /opt/x/bin/../lib/korvel-pos/korvel-shell-gtk.so. A lookup error goes into ec
    // and counts as absent.
    for (const auto& candidate : {exe_dir / k_module, exe_dir / ".." / "lib" / "korvel-pos" / k_module}) {
        if (!std::filesystem::exists(candidate, ec)) continue;
        auto loaded = platform::load_library(candidate.string());
        if (loaded) {
            module = *loaded;
            break;
        }
        // The search goes on after a failed load, so a later good copy still wins; if both fail,
        // the second reason is reported.
        load_error = loaded.error();
    }
    if (!module) {
        return fail(
            "Cannot load the desktop shell: " +
            (load_error.empty() ? std::string(k_module) + " not found beside " + exe_dir.string() : load_error));
    }
    // The symbol carries no type, so CreateFn has to match the module's function exactly.
    auto create = reinterpret_cast<CreateFn>(platform::find_symbol(*module, k_entry));
    if (!create) return fail(std::string("Cannot load the desktop shell: ") + k_entry + " missing");
    std::string error;
    Shell* shell = create(&options, &error);
    if (!shell) return fail("Cannot start the desktop shell: " + error);
    // The module must stay mapped until this pointer has deleted the shell, whose code lives
    // there.
    return std::unique_ptr<Shell>(shell);
}

}  // namespace korvel::shell
