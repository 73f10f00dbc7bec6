// The desktop webview shell: windows by label, the page bridge's command registry,
// the tray, the main loop. One implementation per platform: GTK 3 + WebKitGTK on Linux,
// loaded as a module so that headless mode never maps GTK; Win32 on Windows, with the
// tray, a native status window that calls the same commands as the status page, and
// the POS in the default browser (no POS window until a WebView2 shell exists). The
// registry and the argument checks live once, in this base.
//
// Threads: everything here runs on the main thread (the one that calls run()),
// except dispatch() and the Reply handed to a command, which any thread may call;
// both hop to the main thread.
#pragma once

#include "runtime/expected.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace korvel::shell {

using Json = nlohmann::ordered_json;

// How a command's JSON argument is checked before the command runs.
enum class ArgType {
    string,            // a JSON string
    optional_string,   // a JSON string, null or missing (absent)
    boolean,           // true or false
    u32,               // an integer from 0 to 4294967295
    optional_boolean,  // true, false, null or missing (absent)
    optional_u32,      // an integer from 0 to 4294967295, null or missing (absent)
};

struct Param {
    std::string name;
    ArgType type;
};

// Settles the page's promise: the value resolves it, the error text rejects it.
// Callable once, from any thread.
using Reply = std::function<void(Result<Json>)>;

// Receives the checked arguments: every declared parameter is present in args with
// its declared type (optional ones as null when absent).
using Handler = std::function<void(const Json& args, Reply reply)>;

// Typed arguments: the C++ type of each declared argument gives its check, and the
// handler receives the checked values, in declaration order, before the reply:
//   shell.add_command("cmd_pair", args(arg<std::string>("token"), arg<std::string>("shopId")),
//                     [](std::string token, std::string shop_id, Reply reply) { ... });
template <class T>
struct Arg {
    std::string name;
};

template <class T>
Arg<T> arg(std::string name) {
    return {std::move(name)};
}

template <class... T>
struct Args {
    std::tuple<Arg<T>...> list;
};

template <class... T>
Args<T...> args(Arg<T>... list) {
    return {{std::move(list)...}};
}

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
constexpr ArgType arg_type() {
    if constexpr (std::same_as<T, std::string>) return ArgType::string;
    else if constexpr (std::same_as<T, std::optional<std::string>>) return ArgType::optional_string;
    else if constexpr (std::same_as<T, bool>) return ArgType::boolean;
    else if constexpr (std::same_as<T, std::optional<bool>>) return ArgType::optional_boolean;
    else if constexpr (std::same_as<T, uint32_t>) return ArgType::u32;
    else if constexpr (std::same_as<T, std::optional<uint32_t>>) return ArgType::optional_u32;
    else static_assert(sizeof(T) == 0, "no argument type for this C++ type");
}

// A value that check_arguments has let through, in its C++ type.
template <class T>
T arg_value(const Json& checked) {
    if constexpr (is_optional<T>) {
        if (checked.is_null()) return std::nullopt;
        return checked.get<typename T::value_type>();
    } else {
        return checked.get<T>();
    }
}

}  // namespace detail

enum class TrayEvent { click, double_click };

// A tray menu entry; an empty id is a separator.
struct MenuItem {
    std::string id;
    std::string label;
};

// How the tray icon looks: the program's icon, or the same with a trouble badge.
enum class TrayIcon { normal, trouble };

struct TrayConfig {
    std::string tooltip;
    std::vector<MenuItem> items;
    std::function<void(std::string_view id)> on_menu;
    std::function<void(TrayEvent event)> on_icon;
};

// Why the POS window could not load its page.
enum class OutageReason {
    offline,       // this computer has no network
    unreachable,   // the POS address does not answer (refused, unknown host, timed out, TLS)
    server_error,  // the POS server answered with a 5xx status
};

struct PosOutage {
    OutageReason reason = OutageReason::unreachable;
    std::string url;     // the address that failed, tried again by the offline page
    std::string detail;  // the engine's words, such as "Could not connect to localhost: Connection refused"
};

std::string_view outage_reason_name(OutageReason reason);  // "offline", "unreachable", "server-error"

// What an implementation needs to know when it is created.
struct ShellOptions {
    std::string local_ip;    // the LAN address the status page's QR image comes from
    std::string pos_origin;  // the hosted POS's origin, admitted to the bridge
    std::string data_dir;    // where the webviews keep cookies and storage
    // The POS address: a shell without a POS window opens it in the default browser
    // when the POS window is asked to show.
    std::string pos_url;
};

class Shell {
public:
    virtual ~Shell() = default;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Registers a command under its exact name; a second registration replaces the first.
    void add_command(std::string name, std::vector<Param> params, Handler handler);

    // The same with typed arguments (see Args above).
    template <class... T, class F>
    requires std::invocable<F&, T..., Reply>
    void add_command(std::string name, Args<T...> declared, F handler) {
        std::vector<Param> params;
        std::apply(
            [&](const Arg<T>&... each) {
                (params.push_back({each.name, detail::arg_type<T>()}), ...);
            },
            declared.list);
        std::vector<std::string> names;
        for (const auto& param : params) names.push_back(param.name);
        add_command(std::move(name), std::move(params),
                    [names = std::move(names), handler = std::move(handler)](const Json& checked, Reply reply) mutable {
                        [&]<size_t... I>(std::index_sequence<I...>) {
                            handler(detail::arg_value<T>(checked.at(names[I]))..., std::move(reply));
                        }
                        (std::index_sequence_for<T...>{});
                    });
    }

    // The registered names, in order.
    std::vector<std::string> command_names() const;

    // Dispatches one bridge call: checks the name and the arguments, then runs the
    // handler; on a check failure the reply is the error and nothing runs.
    void invoke(std::string_view name, const Json& args, Reply reply);

    // The window-event handler: called for a user's close request; true stops the
    // close (the window stays), false lets the window close.
    void set_close_handler(std::function<bool(std::string_view label)> handler) {
        m_close_handler = std::move(handler);
    }

    // The POS window's outage: began is called when its page first fails to load (the
    // window then shows the offline page, which tries again by itself), ended when a
    // page of the POS has loaded again. Once each per outage, however many tries.
    void set_pos_outage_handlers(std::function<void(const PosOutage&)> began, std::function<void()> ended) {
        m_outage_began = std::move(began);
        m_outage_ended = std::move(ended);
    }

    // Window operations by label; false when no such window exists. Where the shell has
    // no POS window, show("pos") opens the POS address in the default browser
    // (ShellOptions::pos_url, or the last navigate("pos", ...), which answers false).
    bool show(std::string_view label) { return show_impl(label); }
    bool hide(std::string_view label) { return hide_impl(label); }
    bool focus(std::string_view label) { return focus_impl(label); }
    bool navigate(std::string_view label, const std::string& url) { return navigate_impl(label, url); }

    // Runs fn on the main thread (at once when already there).
    void dispatch(std::function<void()> fn) { dispatch_impl(std::move(fn)); }

    // Opens a folder in the desktop's file manager; the failure's text. Main thread.
    [[nodiscard]] Status open_folder(const std::string& path) { return open_folder_impl(path); }

    // Asks the user where to save a file (a save dialog, suggested_name filled in) and
    // calls chosen on the main thread with the path, or nothing when the user cancelled.
    void choose_save_path(const std::string& suggested_name, std::function<void(std::optional<std::string>)> chosen) {
        choose_save_path_impl(suggested_name, std::move(chosen));
    }

    // Creates the tray icon and its menu, with the default window icon.
    [[nodiscard]] Status build_tray(TrayConfig tray) { return build_tray_impl(std::move(tray)); }

    // Changes the tray icon and its tooltip (no-op before build_tray). Main thread.
    void set_tray_state(TrayIcon icon, const std::string& tooltip) { set_tray_state_impl(icon, tooltip); }

    // A short notification from the tray (a desktop notification, a balloon on the icon);
    // false when this desktop has no way to show one. Main thread.
    bool notify(const std::string& title, const std::string& text) { return notify_impl(title, text); }

    // Ends the main loop; run() then returns code.
    void exit(int code) { exit_impl(code); }

    // Creates the windows hidden, calls on_started once, then runs the main loop
    // until exit(); returns the exit code.
    int run(std::function<void()> on_started) { return run_impl(std::move(on_started)); }

protected:
    Shell() = default;

    // For implementations: a user asked to close the window; true means keep it.
    bool close_requested(std::string_view label) { return m_close_handler && m_close_handler(label); }
    void pos_outage_began(const PosOutage& outage) {
        if (m_outage_began) m_outage_began(outage);
    }
    void pos_outage_ended() {
        if (m_outage_ended) m_outage_ended();
    }

    virtual bool show_impl(std::string_view label) = 0;
    virtual bool hide_impl(std::string_view label) = 0;
    virtual bool focus_impl(std::string_view label) = 0;
    virtual bool navigate_impl(std::string_view label, const std::string& url) = 0;
    virtual void dispatch_impl(std::function<void()> fn) = 0;
    // A shell without a file manager or dialogs says so.
    [[nodiscard]] virtual Status open_folder_impl(const std::string&) {
        return fail("This desktop cannot open folders");
    }
    virtual void choose_save_path_impl(const std::string&, std::function<void(std::optional<std::string>)> chosen) {
        chosen(std::nullopt);
    }
    [[nodiscard]] virtual Status build_tray_impl(TrayConfig tray) = 0;
    // A shell without a tray shows neither.
    virtual void set_tray_state_impl(TrayIcon, const std::string&) {}
    virtual bool notify_impl(const std::string&, const std::string&) { return false; }
    virtual void exit_impl(int code) = 0;
    virtual int run_impl(std::function<void()> on_started) = 0;

private:
    struct Command {
        std::vector<Param> params;
        Handler handler;
    };

    std::map<std::string, Command, std::less<>> m_commands;
    std::function<bool(std::string_view)> m_close_handler;
    std::function<void(const PosOutage&)> m_outage_began;
    std::function<void()> m_outage_ended;
};

// Checks args against params (the bridge's rules); the checked arguments, or the
// error that names the argument and the command.
[[nodiscard]] Result<Json> check_arguments(std::string_view command, const std::vector<Param>& params,
                                           const Json& args);

// Creates the platform's shell: on Linux it loads the GTK module beside the executable
// and fails when the module cannot be loaded or there is no display; on Windows it
// fails when the shell's hidden window cannot be made.
[[nodiscard]] Result<std::unique_ptr<Shell>> create_shell(const ShellOptions& options);

}  // namespace korvel::shell
