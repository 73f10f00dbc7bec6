/*
 * Builds a native window from child controls and paints the printer's dot and the QR code itself.
 * open() registers the class and creates the window, whose messages reach handle() through
 * window_proc and the object pointer kept in the window's user data. Facts flow in a circle:
 * show() and a timer call on_refresh, and update() takes the answer, fills the controls and
 * requests a repaint. Button presses leave through the other callbacks. Closing only hides the
 * window, so one object serves repeated showings until its destructor destroys the window.
 */
#include "tray/status_window.hpp"

#include "platform/windows_text.hpp"
#include "tray/tray.hpp"

#include <windows.h>

#include <qrencode.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace korvel::tray {
namespace {

constexpr wchar_t k_class_name[] = L"KorvelPosStatus";
constexpr UINT_PTR k_refresh_timer = 1;
constexpr UINT_PTR k_sync_text_timer = 2;
constexpr UINT k_refresh_ms = 5000;
constexpr UINT k_sync_text_ms = 3000;
constexpr int k_width = 360;
constexpr int k_margin = 20;
constexpr int k_qr_top = 190;
constexpr int k_qr_side = 150;

class Font {
public:
    // The negated height asks CreateFontW for a character height instead of a cell height, which
    // would include the internal leading.
    Font(int height, int weight)
        : m_font(CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI")) {}
    ~Font() {
        if (m_font) DeleteObject(m_font);
    }
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    HFONT get() const { return m_font; }

private:
    HFONT m_font;
};

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

class WindowsStatusWindow final : public StatusWindow {
public:
    explicit WindowsStatusWindow(StatusWindowOptions options) : m_options(std::move(options)) {}

    ~WindowsStatusWindow() override {
        // Runs before the members are destroyed, so the controls are gone before the fonts they
        // use, and messages sent during destruction still find a live object.
        if (m_window) DestroyWindow(m_window);
    }

    Status open() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &WindowsStatusWindow::window_proc;
        window_class.hInstance = instance;
        window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(k_icon_resource));
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // A system colour used as a class brush is given as its index plus one.
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        window_class.lpszClassName = k_class_name;
        // A class registered by an earlier window of this process is simply reused.
        if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return fail("Status window failed: " + platform::win32_error(GetLastError()));
        }
        const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
        // 360 by 560 is the client area in which the controls are placed; AdjustWindowRect adds
        // the borders and the caption.
        RECT frame{0, 0, k_width, 560};
        AdjustWindowRect(&frame, style, FALSE);
        m_window =
            CreateWindowExW(0, k_class_name, L"Korvel POS — Status", style, CW_USEDEFAULT, CW_USEDEFAULT,
                            frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, this);
        if (!m_window) return fail("Status window failed: " + platform::win32_error(GetLastError()));
        build_controls();
        return {};
    }

    void show() override {
        ShowWindow(m_window, SW_SHOWNORMAL);
        SetForegroundWindow(m_window);
        SetFocus(m_window);
        // Setting a timer under the same id replaces the running one, so repeated calls do not
        // pile up timers.
        SetTimer(m_window, k_refresh_timer, k_refresh_ms, nullptr);
        if (m_options.on_refresh) m_options.on_refresh();
    }

    void update(const StatusFacts& facts) override {
        set_text(k_printer_text, facts.printer);
        set_text(k_address_text, facts.address);
        set_text(k_last_sync_text, facts.last_sync);
        // BM_SETCHECK sends no BN_CLICKED, so displaying the state does not call on_autostart.
        SendDlgItemMessageW(m_window, k_autostart_box, BM_SETCHECK, facts.autostart ? BST_CHECKED : BST_UNCHECKED, 0);
        m_printer_connected = facts.printer_connected;
        // Facts arrive every few seconds while the window is open, so the QR code is built again
        // only when its text differs.
        if (facts.qr_text != m_qr_text) {
            m_qr_text = facts.qr_text;
            encode_qr();
        }
        // The dot and the QR code are not controls, so new values show only after a repaint; TRUE
        // erases the old picture first.
        InvalidateRect(m_window, nullptr, TRUE);
    }

    void show_sync_result(const std::string& text) override {
        set_text(k_sync_button, text);
        SetTimer(m_window, k_sync_text_timer, k_sync_text_ms, nullptr);
    }

private:
    // For a child window the menu parameter carries the control id, by which set_text and
    // on_command find the control.
    HWND add(const wchar_t* kind, const wchar_t* text, DWORD style, int id, int y, int height, HFONT font,
             int width = k_width - 2 * k_margin) {
        HWND control =
            CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | style, k_margin, y, width, height, m_window,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        return control;
    }

    // Rows are placed by their top edge in client pixels. Those after the QR code follow its
    // square: 190 + 150 + 12 puts LAST SYNC at 352 and its value at 370.
    void build_controls() {
        add(L"STATIC", L"Korvel POS", SS_LEFT, 0, 16, 26, m_title_font.get());
        add(L"STATIC", L"PRINTER", SS_LEFT, 0, 52, 16, m_label_font.get());
        // Room on the right for the printer's dot.
        add(L"STATIC", L"Disconnected", SS_LEFT, k_printer_text, 70, 20, m_text_font.get(),
            k_width - 2 * k_margin - 20);
        add(L"STATIC", L"NETWORK", SS_LEFT, 0, 100, 16, m_label_font.get());
        add(L"STATIC", L"Loading...", SS_LEFT, k_address_text, 118, 20, m_text_font.get());
        add(L"STATIC", L"Port: 3977", SS_LEFT, 0, 140, 20, m_text_font.get());
        add(L"STATIC", L"PAIRING QR CODE", SS_LEFT, 0, 170, 16, m_label_font.get());
        add(L"STATIC", L"LAST SYNC", SS_LEFT, 0, k_qr_top + k_qr_side + 12, 16, m_label_font.get());
        add(L"STATIC", L"Never", SS_LEFT, k_last_sync_text, k_qr_top + k_qr_side + 30, 20, m_text_font.get());
        add(L"BUTTON", L"Auto-start on boot", BS_AUTOCHECKBOX | WS_TABSTOP, k_autostart_box, 420, 24,
            m_text_font.get());
        add(L"BUTTON", L"Open POS", BS_DEFPUSHBUTTON | WS_TABSTOP, k_open_pos_button, 460, 34, m_text_font.get());
        add(L"BUTTON", L"Sync Now", BS_PUSHBUTTON | WS_TABSTOP, k_sync_button, 504, 34, m_text_font.get());
    }

    void set_text(int id, const std::string& text) { SetDlgItemTextW(m_window, id, platform::to_wide(text).c_str()); }

    // Leaves the width at 0 when the text is empty or cannot be encoded, which paint() takes as no
    // code to draw. Version 0 lets the library pick the smallest symbol that fits.
    void encode_qr() {
        m_qr_width = 0;
        m_qr_modules.clear();
        if (m_qr_text.empty()) return;
        std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(m_qr_text.c_str(), 0, QR_ECLEVEL_M));
        if (!code) return;
        m_qr_width = code->width;
        m_qr_modules.resize(static_cast<size_t>(m_qr_width) * m_qr_width);
        // The lowest bit of a libqrencode byte is the colour, 1 for black; the other bits describe
        // the module's role.
        for (size_t i = 0; i < m_qr_modules.size(); ++i) m_qr_modules[i] = code->data[i] & 1;
    }

    void paint() {
        PAINTSTRUCT paint;
        // BeginPaint also validates the update region; without it Windows would keep sending
        // WM_PAINT.
        HDC dc = BeginPaint(m_window, &paint);
        // The printer's dot beside its text.
        HBRUSH dot = CreateSolidBrush(m_printer_connected ? RGB(0x34, 0xd3, 0x99) : RGB(0xf8, 0x71, 0x71));
        // Spans 330 to 340 across, clear of the printer text, which ends at 320, and is centred on
        // that text's row (70 to 90).
        RECT dot_rect{k_width - k_margin - 10, 75, k_width - k_margin, 85};
        FillRect(dc, &dot_rect, dot);
        DeleteObject(dot);
        if (m_qr_width > 0) {
            // A quiet zone of four modules, as readers expect.
            const int modules = m_qr_width + 8;
            // Whole pixels per module keep the cells equal. A code 21 modules wide makes 29 with
            // its margin, so 150 / 29 gives 5 pixels each, a side of 145 and a left edge of (360 -
            // 145) / 2 = 107.
            const int scale = std::max(1, k_qr_side / modules);
            const int side = modules * scale;
            const int left = (k_width - side) / 2;
            RECT back{left, k_qr_top, left + side, k_qr_top + side};
            FillRect(dc, &back, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
            HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
            for (int y = 0; y < m_qr_width; ++y) {
                for (int x = 0; x < m_qr_width; ++x) {
                    if (!m_qr_modules[static_cast<size_t>(y) * m_qr_width + x]) continue;
                    RECT cell{left + (x + 4) * scale, k_qr_top + (y + 4) * scale, left + (x + 5) * scale,
                              k_qr_top + (y + 5) * scale};
                    FillRect(dc, &cell, black);
                }
            }
        }
        EndPaint(m_window, &paint);
    }

    void on_command(int id, int code) {
        if (code != BN_CLICKED) return;
        if (id == k_autostart_box) {
            // The box has already toggled itself when it notifies, so this reads the new state.
            const bool checked = SendDlgItemMessageW(m_window, k_autostart_box, BM_GETCHECK, 0, 0) == BST_CHECKED;
            if (m_options.on_autostart) m_options.on_autostart(checked);
        } else if (id == k_sync_button) {
            set_text(k_sync_button, "Syncing...");
            if (m_options.on_sync) m_options.on_sync();
        } else if (id == k_open_pos_button) {
            if (m_options.on_open_pos) m_options.on_open_pos();
        }
    }

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            // Answering without DefWindowProcW keeps the window alive; the default would destroy
            // it and leave m_window naming a dead window.
            case WM_CLOSE:
                ShowWindow(m_window, SW_HIDE);
                KillTimer(m_window, k_refresh_timer);
                return 0;
            case WM_PAINT: paint(); return 0;
            case WM_CTLCOLORSTATIC:
                // Labels on the window's own background rather than the dialog grey.
                SetBkColor(reinterpret_cast<HDC>(wparam), GetSysColor(COLOR_WINDOW));
                return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
            case WM_COMMAND: on_command(LOWORD(wparam), HIWORD(wparam)); return 0;
            case WM_TIMER:
                // A tick already queued when the timer was killed can still arrive, so visibility
                // is checked too.
                if (wparam == k_refresh_timer && IsWindowVisible(m_window) && m_options.on_refresh) {
                    m_options.on_refresh();
                } else if (wparam == k_sync_text_timer) {
                    // Windows timers repeat, so this one is stopped at its first tick.
                    KillTimer(m_window, k_sync_text_timer);
                    set_text(k_sync_button, "Sync Now");
                }
                return 0;
            default: return DefWindowProcW(m_window, message, wparam, lparam);
        }
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        // CreateWindowExW sends this before it returns, so m_window is set here for the messages
        // handle() gets during creation. Anything earlier finds no pointer and takes the default
        // path.
        if (message == WM_NCCREATE) {
            auto* self = static_cast<WindowsStatusWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            self->m_window = window;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<WindowsStatusWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self) return DefWindowProcW(window, message, wparam, lparam);
        return self->handle(message, wparam, lparam);
    }

    StatusWindowOptions m_options;
    HWND m_window = nullptr;
    Font m_title_font{20, FW_BOLD};
    Font m_label_font{11, FW_BOLD};
    Font m_text_font{15, FW_NORMAL};
    bool m_printer_connected = false;
    std::string m_qr_text;
    int m_qr_width = 0;
    // Row by row, m_qr_width squared entries; true is black.
    std::vector<bool> m_qr_modules;
};

}  // namespace

Result<std::unique_ptr<StatusWindow>> StatusWindow::create(StatusWindowOptions options) {
    // The window keeps a raw pointer to this object, so it needs a fixed address; the conversion
    // below moves ownership, not the object.
    auto window = std::make_unique<WindowsStatusWindow>(std::move(options));
    if (auto opened = window->open(); !opened) return fail(opened.error());
    return std::unique_ptr<StatusWindow>(std::move(window));
}

}  // namespace korvel::tray
