// The Win32 shell: the notification-area icon (Shell_NotifyIcon on a hidden window of the
// class "KorvelPosTray", with the icon resource 1 of the executable) and its menu, the
// native status window, the main loop, and the POS in the default browser while no POS
// window exists (a WebView2 shell, docs/webview2-shell.md, would give it one).
#include "shell/browser.hpp"
#include "shell/shell.hpp"
#include "shell/status_window_win32.hpp"
#include "shell/window_proc_win32.hpp"

#include "platform/windows_text.hpp"
#include "shell/log_target.hpp"

#include <windows.h>

#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvel::shell {
namespace {

constexpr wchar_t k_class_name[] = L"KorvelPosTray";
constexpr int k_icon_resource = 1;
constexpr int k_trouble_icon_resource = 2;
constexpr UINT k_icon_message = WM_APP + 1;
constexpr UINT k_posted_message = WM_APP + 2;
constexpr UINT k_icon_id = 1;

class MenuHandle {
public:
    MenuHandle() : m_menu(CreatePopupMenu()) {}
    ~MenuHandle() {
        if (m_menu) DestroyMenu(m_menu);
    }
    MenuHandle(const MenuHandle&) = delete;
    MenuHandle& operator=(const MenuHandle&) = delete;
    HMENU get() const { return m_menu; }

private:
    HMENU m_menu;
};

// Copies text into one of the icon's fixed fields, cut to fit (never inside a surrogate pair).
template <size_t N>
void copy_field(const std::string& text, wchar_t (&field)[N]) {
    std::wstring wide = platform::to_wide(text);
    size_t length = std::min(wide.size(), N - 1);
    if (length < wide.size() && length > 0 && IS_HIGH_SURROGATE(wide[length - 1])) --length;
    std::copy_n(wide.begin(), length, field);
    field[length] = L'\0';
}

HICON load_small_icon(HINSTANCE instance, int resource) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(resource), IMAGE_ICON,
                                         GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
}

// Per-monitor DPI awareness, where the system has it (Windows 10 1703 on); older systems
// scale the window as a bitmap, which still works.
void become_dpi_aware() {
    using SetContextFn = BOOL(WINAPI*)(HANDLE);
    auto set_context = reinterpret_cast<SetContextFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
    if (set_context) set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));  // per monitor, v2
}

class Win32Shell final : public Shell {
public:
    explicit Win32Shell(ShellOptions options) : m_options(std::move(options)), m_pos_url(m_options.pos_url) {}

    ~Win32Shell() override {
        m_status.reset();
        if (m_window) {
            remove_icon();
            DestroyWindow(m_window);
        }
    }

    Status open() {
        become_dpi_aware();
        HINSTANCE instance = GetModuleHandleW(nullptr);
        m_icon = load_small_icon(instance, k_icon_resource);
        m_trouble_icon = load_small_icon(instance, k_trouble_icon_resource);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &owned_window_proc<Win32Shell>;
        window_class.hInstance = instance;
        window_class.hIcon = m_icon;
        window_class.lpszClassName = k_class_name;
        if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return fail("Cannot start the desktop shell: " + platform::win32_error(GetLastError()));
        }
        // A top-level window that is never shown, not a message-only one: only top-level
        // windows hear "TaskbarCreated" when the taskbar comes back, and log-off.
        m_window = CreateWindowExW(0, k_class_name, L"Korvel POS", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                   instance, this);
        if (!m_window) return fail("Cannot start the desktop shell: " + platform::win32_error(GetLastError()));
        m_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
        return {};
    }

protected:
    bool show_impl(std::string_view label) override {
        if (label == "pos") return show_pos();
        if (label != "status" || !m_status) return false;
        m_status->show();
        return true;
    }

    bool hide_impl(std::string_view label) override {
        if (label != "status" || !m_status) return false;
        m_status->hide();
        return true;
    }

    bool focus_impl(std::string_view label) override {
        // The browser brings itself to the front.
        if (label == "pos") return true;
        if (label != "status" || !m_status) return false;
        m_status->focus();
        return true;
    }

    // No POS window to navigate: the address is kept for show("pos"), which opens it in the
    // browser (so a changed POS address counts at once), and the answer is false.
    bool navigate_impl(std::string_view label, const std::string& url) override {
        if (label == "pos") m_pos_url = url;
        return false;
    }

    void dispatch_impl(std::function<void()> fn) override {
        if (GetCurrentThreadId() == m_main_thread) {
            fn();
            return;
        }
        post(std::move(fn));
    }

    // Runs fn on the main thread from its message loop, even when called there.
    void post(std::function<void()> fn) {
        bool was_empty = false;
        {
            std::lock_guard lock(m_posted_mutex);
            was_empty = m_posted.empty();
            m_posted.push_back(std::move(fn));
        }
        // One message drains the whole queue: a burst of replies never meets the
        // thread's limit of posted messages.
        if (was_empty) PostMessageW(m_window, k_posted_message, 0, 0);
    }

    Status open_folder_impl(const std::string& path) override {
        const std::wstring folder = platform::to_wide(path);
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"explore", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (result > 32) return {};
        return fail("Cannot open " + path + ": error " + std::to_string(result));
    }

    // The dialog runs its own loop, which goes on dispatching this thread's messages; it is
    // started from a posted message so that it never runs inside the button's click.
    void choose_save_path_impl(const std::string& suggested_name,
                               std::function<void(std::optional<std::string>)> chosen) override {
        auto ask = [this, suggested_name, chosen = std::move(chosen)] {
            std::wstring name = platform::to_wide(suggested_name);
            std::vector<wchar_t> buffer(MAX_PATH * 4, L'\0');
            std::copy(name.begin(), name.begin() + std::min(name.size(), buffer.size() - 1), buffer.begin());
            OPENFILENAMEW dialog{};
            dialog.lStructSize = sizeof(dialog);
            dialog.hwndOwner = m_status && IsWindowVisible(m_status->handle()) ? m_status->handle() : nullptr;
            dialog.lpstrFilter = L"Zip files (*.zip)\0*.zip\0All files\0*.*\0";
            dialog.lpstrFile = buffer.data();
            dialog.nMaxFile = static_cast<DWORD>(buffer.size());
            dialog.lpstrTitle = L"Save support file";
            dialog.lpstrDefExt = L"zip";
            dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
            if (!GetSaveFileNameW(&dialog)) {
                chosen(std::nullopt);
                return;
            }
            chosen(platform::to_utf8(buffer.data()));
        };
        post(std::move(ask));
    }

    Status build_tray_impl(TrayConfig tray) override {
        if (m_tray) return fail("the tray exists already");
        if (!m_icon) return fail("Tray icon failed: no icon resource");
        m_tray = std::move(tray);
        if (!add_icon()) {
            m_tray.reset();
            return fail("Tray icon failed: the notification area refused the icon");
        }
        return {};
    }

    void set_tray_state_impl(TrayIcon icon, const std::string& tooltip) override {
        if (!m_tray) return;
        m_shown = icon;
        m_tray->tooltip = tooltip;
        NOTIFYICONDATAW data = icon_data();
        data.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data.hIcon = shown_icon();
        copy_field(tooltip, data.szTip);
        Shell_NotifyIconW(NIM_MODIFY, &data);
    }

    // A balloon on the icon (a toast on Windows 10 and later).
    bool notify_impl(const std::string& title, const std::string& text) override {
        if (!m_tray) return false;
        NOTIFYICONDATAW data = icon_data();
        data.uFlags = NIF_INFO;
        data.dwInfoFlags = NIIF_WARNING;
        copy_field(title, data.szInfoTitle);
        copy_field(text, data.szInfo);
        return Shell_NotifyIconW(NIM_MODIFY, &data);
    }

    void exit_impl(int code) override {
        dispatch_impl([this, code] {
            m_exit_code = code;
            PostQuitMessage(code);
        });
    }

    int run_impl(std::function<void()> on_started) override {
        StatusWindowOptions status;
        status.call = [this](std::string_view command, const Json& args, Reply reply) {
            invoke(command, args, std::move(reply));
        };
        status.on_close = [this] {
            if (!close_requested("status") && m_status) m_status->hide();
        };
        auto created = StatusWindow::create(std::move(status));
        if (created) {
            m_status = std::move(*created);
        } else {
            log::error(k_log, "{}", created.error());
        }
        if (on_started) on_started();
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (m_status && m_status->dialog_message(message)) continue;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return m_exit_code;
    }

private:
    bool show_pos() {
        if (auto opened = open_in_browser(m_pos_url); !opened) {
            log::error(k_log, "{}", opened.error());
            return false;
        }
        return true;
    }

    NOTIFYICONDATAW icon_data() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = m_window;
        data.uID = k_icon_id;
        return data;
    }

    bool add_icon() {
        NOTIFYICONDATAW data = icon_data();
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data.uCallbackMessage = k_icon_message;
        data.hIcon = shown_icon();
        copy_field(m_tray->tooltip, data.szTip);
        if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
        // Version 4: the icon's messages name the event in the low word and the menu key works.
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);
        return true;
    }

    HICON shown_icon() const { return m_shown == TrayIcon::trouble && m_trouble_icon ? m_trouble_icon : m_icon; }

    void remove_icon() {
        if (!m_tray) return;
        NOTIFYICONDATAW data = icon_data();
        Shell_NotifyIconW(NIM_DELETE, &data);
    }

    // Menu command 1 + i is the entry at position i (separators counted).
    void show_menu() {
        MenuHandle menu;
        if (!menu.get()) return;
        UINT command = 1;
        for (const auto& item : m_tray->items) {
            if (item.id.empty()) {
                AppendMenuW(menu.get(), MF_SEPARATOR, command, nullptr);
            } else {
                AppendMenuW(menu.get(), MF_STRING, command, platform::to_wide(item.label).c_str());
            }
            ++command;
        }
        POINT at;
        GetCursorPos(&at);
        // Without the foreground the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(m_window);
        TrackPopupMenuEx(menu.get(), TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, m_window, nullptr);
        PostMessageW(m_window, WM_NULL, 0, 0);
    }

    void on_command(UINT command) {
        if (!m_tray || command < 1 || command > m_tray->items.size()) return;
        const auto& item = m_tray->items[command - 1];
        if (!item.id.empty() && m_tray->on_menu) m_tray->on_menu(item.id);
    }

    void on_icon_event(UINT event) {
        if (!m_tray) return;
        switch (event) {
            case NIN_SELECT:
            case NIN_KEYSELECT:
            case WM_CONTEXTMENU:
                show_menu();
                if (m_tray->on_icon) m_tray->on_icon(TrayEvent::click);
                break;
            case WM_LBUTTONDBLCLK:
            case WM_RBUTTONDBLCLK:
            case WM_MBUTTONDBLCLK:
                if (m_tray->on_icon) m_tray->on_icon(TrayEvent::double_click);
                break;
            default: break;
        }
    }

    void run_posted() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(m_posted_mutex);
            batch.swap(m_posted);
        }
        for (auto& fn : batch) fn();
    }

public:
    void attach(HWND window) { m_window = window; }

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == k_icon_message) {
            on_icon_event(LOWORD(lparam));
            return 0;
        }
        if (message == k_posted_message) {
            run_posted();
            return 0;
        }
        if (message == WM_COMMAND) {
            on_command(LOWORD(wparam));
            return 0;
        }
        if (message == WM_ENDSESSION && wparam) {
            // Log-off or shut-down: every setting was saved when it changed.
            exit_impl(0);
            return 0;
        }
        if (m_taskbar_created && message == m_taskbar_created) {
            // The taskbar was restarted and forgot its icons.
            if (m_tray && !add_icon()) log::error(k_tray_log, "Tray icon could not be added again");
            return 0;
        }
        return DefWindowProcW(m_window, message, wparam, lparam);
    }

private:
    ShellOptions m_options;
    std::string m_pos_url;  // the POS address the browser is given
    DWORD m_main_thread = GetCurrentThreadId();
    HWND m_window = nullptr;
    HICON m_icon = nullptr;
    HICON m_trouble_icon = nullptr;
    TrayIcon m_shown = TrayIcon::normal;  // m_tray->tooltip is the tooltip shown
    UINT m_taskbar_created = 0;
    std::optional<TrayConfig> m_tray;
    std::unique_ptr<StatusWindow> m_status;
    int m_exit_code = 0;
    std::mutex m_posted_mutex;
    std::deque<std::function<void()>> m_posted;
};

}  // namespace

Result<std::unique_ptr<Shell>> create_shell(const ShellOptions& options) {
    auto shell = std::make_unique<Win32Shell>(options);
    if (auto opened = shell->open(); !opened) return fail(opened.error());
    return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace korvel::shell
