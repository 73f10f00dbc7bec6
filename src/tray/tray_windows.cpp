/*
 * Keeps an icon in the notification area and runs the message loop of the thread that created it.
 * One hidden window receives icon events, menu commands, posted work and the taskbar's restart
 * notice, and handle() sorts them. open() must succeed before run(), and it creates the window
 * before the icon because the icon reports to that window. Work from other threads enters through
 * m_posted, a locked queue that post() fills and run_posted() empties; quit() travels the same
 * way.
 */
#include "tray/tray.hpp"

#include "platform/windows_text.hpp"
#include "runtime/log.hpp"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace korvel::tray {
namespace {

constexpr wchar_t k_class_name[] = L"KorvelPosTray";
// Private messages from WM_APP up clash neither with system messages nor with registered ones such
// as TaskbarCreated, which start at 0xC000.
constexpr UINT k_icon_message = WM_APP + 1;
constexpr UINT k_posted_message = WM_APP + 2;
constexpr UINT k_icon_id = 1;

// The menu is not attached to a window, so Windows would not free it along with one; this frees it
// when show_menu() returns.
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

class WindowsTray final : public Tray {
public:
    explicit WindowsTray(TrayOptions options) : m_options(std::move(options)) {}

    ~WindowsTray() override {
        if (m_window) {
            // The icon is identified by its window and id, so it is removed while the window still
            // exists.
            remove_icon();
            DestroyWindow(m_window);
        }
    }

    Status open() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        m_icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(k_icon_resource), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
        if (!m_icon) return fail("Tray icon failed: no icon resource: " + platform::win32_error(GetLastError()));

        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &WindowsTray::window_proc;
        window_class.hInstance = instance;
        window_class.hIcon = m_icon;
        window_class.lpszClassName = k_class_name;
        if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return fail("Tray icon failed: " + platform::win32_error(GetLastError()));
        }
        // A top-level window that is never shown, not a message-only one: only top-level
        // windows hear "TaskbarCreated" when the taskbar comes back.
        m_window = CreateWindowExW(0, k_class_name, L"Korvel POS", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                   instance, this);
        if (!m_window) return fail("Tray icon failed: " + platform::win32_error(GetLastError()));
        m_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
        if (!add_icon()) return fail("Tray icon failed: the notification area refused the icon");
        return {};
    }

    int run() override {
        MSG message;
        // The null window takes messages for every window of this thread. The test ends the loop
        // on WM_QUIT (0) and on an error (-1).
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return m_exit_code;
    }

    void quit(int code) override {
        // PostQuitMessage acts on the calling thread's queue, so it has to run on the loop's
        // thread; m_exit_code then needs no lock.
        post([this, code] {
            m_exit_code = code;
            PostQuitMessage(code);
        });
    }

    void post(std::function<void()> fn) override {
        {
            std::lock_guard lock(m_posted_mutex);
            m_posted.push_back(std::move(fn));
        }
        // Addressed to the window instead of the thread, so that a modal loop, such as an open
        // menu's, still dispatches it.
        PostMessageW(m_window, k_posted_message, 0, 0);
    }

private:
    NOTIFYICONDATAW icon_data() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = m_window;
        data.uID = k_icon_id;
        return data;
    }

    bool add_icon() {
        NOTIFYICONDATAW data = icon_data();
        // Under version 4 the standard tooltip appears only with NIF_SHOWTIP.
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data.uCallbackMessage = k_icon_message;
        data.hIcon = m_icon;
        std::wstring tip = platform::to_wide(m_options.tooltip);
        // Leaves the last element of szTip as the terminating zero that data{} put there.
        tip.resize(std::min<size_t>(tip.size(), std::size(data.szTip) - 1));
        std::copy(tip.begin(), tip.end(), data.szTip);
        if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
        // Version 4: the icon's messages name the event in the low word and the menu key works.
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);
        return true;
    }

    void remove_icon() {
        NOTIFYICONDATAW data = icon_data();
        Shell_NotifyIconW(NIM_DELETE, &data);
    }

    void show_menu() {
        MenuHandle menu;
        if (!menu.get()) return;
        // Separators use up a number too, so on_command can index the items directly: after
        // show_pos, show_status and a separator, sync_now is command 4 and items[3].
        UINT command = 1;
        for (const auto& item : m_options.items) {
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
        // Returns once the menu has closed; without TPM_RETURNCMD the choice arrives as
        // WM_COMMAND.
        TrackPopupMenuEx(menu.get(), TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, m_window, nullptr);
        PostMessageW(m_window, WM_NULL, 0, 0);
    }

    void on_command(UINT command) {
        // Command 0 has to be stopped here because command - 1 would wrap round.
        if (command < 1 || command > m_options.items.size()) return;
        const auto& item = m_options.items[command - 1];
        if (!item.id.empty() && m_options.on_menu) m_options.on_menu(item.id);
    }

    void on_icon_event(UINT event) {
        switch (event) {
            // Version 4 reports a click as NIN_SELECT, Enter or the space bar as NIN_KEYSELECT,
            // and the right button or the menu key as WM_CONTEXTMENU.
            case NIN_SELECT:
            case NIN_KEYSELECT:
            case WM_CONTEXTMENU: show_menu(); break;
            case WM_LBUTTONDBLCLK:
            case WM_RBUTTONDBLCLK:
            case WM_MBUTTONDBLCLK:
                if (m_options.on_double_click) m_options.on_double_click();
                break;
            default: break;
        }
    }

    void run_posted() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(m_posted_mutex);
            // Swapping under the lock lets the functions run without it, so one of them may call
            // post() without a deadlock; that work waits for a later message. One message may take
            // the work of several posts, and the messages left over find an empty queue.
            batch.swap(m_posted);
        }
        for (auto& fn : batch) fn();
    }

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
        // RegisterWindowMessageW gives 0 on failure, which equals WM_NULL, the message show_menu()
        // posts; the first test keeps that from being read as a taskbar restart.
        if (m_taskbar_created && message == m_taskbar_created) {
            // The taskbar was restarted and forgot its icons.
            if (!add_icon()) log::error(log::Target::tray, "Tray icon could not be added again");
            return 0;
        }
        return DefWindowProcW(m_window, message, wparam, lparam);
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* self = static_cast<WindowsTray*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            // Set here because handle() already uses m_window for messages sent before
            // CreateWindowExW returns.
            self->m_window = window;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self) return DefWindowProcW(window, message, wparam, lparam);
        return self->handle(message, wparam, lparam);
    }

    TrayOptions m_options;
    HWND m_window = nullptr;
    HICON m_icon = nullptr;
    UINT m_taskbar_created = 0;
    int m_exit_code = 0;
    std::mutex m_posted_mutex;
    std::deque<std::function<void()>> m_posted;
};

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    auto tray = std::make_unique<WindowsTray>(std::move(options));
    // On failure the unique_ptr destroys the partly opened tray, whose destructor releases the
    // window if there is one.
    if (auto opened = tray->open(); !opened) return fail(opened.error());
    return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace korvel::tray
