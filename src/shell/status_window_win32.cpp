/*
 * Runs the native status window: an overview with printer state, address, pairing code and sync,
 * and a set of settings pages. The controls of all views are created once, then shown or hidden by
 * the current view, while the printer's dot and the pairing code are painted straight onto the
 * window. Facts and actions go out as named commands through the call option, and the reply
 * handlers write the answers back into controls and members. A settings page shows, fills and
 * saves just the fields whose load command has a reply in the shared reply map. Controls must
 * exist before they are laid out, and the window's scale must be known before fonts and places are
 * worked out.
 */
#include "shell/status_window_win32.hpp"
#include "shell/window_proc_win32.hpp"

#include "commands/status.hpp"
#include "http_server/qr_png.hpp"
#include "platform/windows_text.hpp"
#include "shell/log_target.hpp"
#include "shell/config.hpp"
#include "shell/settings_fields.hpp"

#include <qrencode.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvel::shell {
namespace {

constexpr wchar_t k_class_name[] = L"KorvelPosStatus";
constexpr int k_icon_resource = 1;
// Both timers belong to the same window, where the id alone tells them apart in WM_TIMER, so the
// two numbers must differ.
constexpr UINT_PTR k_refresh_timer = 1;
constexpr UINT_PTR k_sync_text_timer = 2;
constexpr UINT k_refresh_ms = 5000;
constexpr UINT k_sync_text_ms = 3000;
// Layout in pixels at 96 dpi, scaled to the window's.
constexpr int k_width = 420;
// Width and height are those of the client area: layout() adds the caption and borders around
// them.
constexpr int k_height = 560;
constexpr int k_margin = 20;
// 420 - 2 * 20 = 380, the width of a full row.
constexpr int k_inner = k_width - 2 * k_margin;
constexpr int k_qr_top = 190;
constexpr int k_qr_side = 150;
// The printer's text runs from 20 to 275, so a dot from 282 to 292 stands clear of it and of the
// Settings button, which starts at 320.
constexpr int k_dot_left = 282;
constexpr int k_fields_top = 52;
constexpr int k_page_buttons_height = 26;
constexpr int k_column_gap = 8;
constexpr int k_text_line = 16;
constexpr COLORREF k_failed_colour = RGB(0xc0, 0x26, 0x26);

// The overview, then the settings' pages in SettingsPage order.
enum class View { overview, printer, receipt, program, network };

// Works by position: the overview takes 0, so page 0 (printer) becomes view 1 and page 3 (network)
// view 4. A page added to one enum must be added at the same place in the other.
View view_of(SettingsPage page) { return static_cast<View>(static_cast<int>(page) + 1); }
std::optional<SettingsPage> page_of(View view) {
    // The overview is no settings page. Callers use the empty result to tell the two apart, as
    // go_back() and save() do before touching a page.
    if (view == View::overview) return std::nullopt;
    return static_cast<SettingsPage>(static_cast<int>(view) - 1);
}

// Null when no field has the id, which happens in normal use: on_command() tries the id of
// whatever control sent a selection code.
const SettingField* field_by_id(int id) {
    for (const auto& field : setting_fields()) {
        if (field.id == id) return &field;
    }
    return nullptr;
}

// A reply as the outcome line shows it: its text, or its message.
std::string reply_text(const Json& reply) {
    if (reply.is_string()) return reply.get<std::string>();
    if (reply.is_object()) {
        if (auto it = reply.find("message"); it != reply.end() && it->is_string()) return it->get<std::string>();
    }
    // Reached for a reply that is neither a string nor an object with a string message, so that a
    // successful save still leaves a word on the outcome line.
    return "Saved";
}

// An edit box shows CR LF between lines; the fields' values have LF.
std::string with_crlf(const std::string& text) {
    // "a\nb" becomes "a\r\nb". The input must have bare LF: a text that already holds CR LF would
    // come out with two CRs.
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
// Picks one of the three fonts in layout(): titles at 160 percent and bold, labels at 90 and bold,
// text at 100.
enum class Look { title, label, text };

// Codes from libqrencode must go back through its own free function, so the unique_ptr in
// encode_qr() needs this deleter.
struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// HFONT is itself a pointer type, so FontHandle strips the pointer and unique_ptr then holds a
// plain HFONT. Assigning a new font deletes the one held before.
struct FontDeleter {
    void operator()(HFONT font) const {
        if (font) DeleteObject(font);
    }
};
using FontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

// A control with its place at 96 dpi and the view it belongs to (none: both).
struct Placed {
    HWND window = nullptr;
    int id = 0;
    // Stays in 96 dpi units for good. Each layout() scales from it afresh, so rounding does not
    // add up when the window moves between monitors.
    RECT place{};
    std::optional<View> view;
    Look look = Look::text;
    int field = 0;  // the setting field it shows (its control, label or hint)
};

// Falls back to the last configured window when none is labelled "status", so the list must not be
// empty.
const config::WindowConfig& status_config() {
    for (const auto& window : config::windows) {
        if (window.label == "status") return window;
    }
    return config::windows.back();
}

// Owns the window, its fonts and the state behind its controls. The constructor creates no window:
// open() does, and it must succeed before the other public methods are of use.
class WindowsStatusWindow final : public StatusWindow {
public:
    explicit WindowsStatusWindow(StatusWindowOptions options) : m_options(std::move(options)) {}

    ~WindowsStatusWindow() override {
        // Destroying the parent takes its child controls with it. This happens before the members
        // go, so the fonts are deleted only once no control uses them. The handle is null when
        // open() failed early.
        if (m_window) DestroyWindow(m_window);
    }

    Status open() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &owned_window_proc<WindowsStatusWindow>;
        window_class.hInstance = instance;
        window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(k_icon_resource));
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        window_class.lpszClassName = k_class_name;
        // The class outlives a single window, so a second window in the same process finds it
        // registered already; that is no failure.
        if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return fail("Status window failed: " + platform::win32_error(GetLastError()));
        }
        const auto title = platform::to_wide(std::string(status_config().title));
        // The style has no WS_VISIBLE, so nothing appears before show(). The size given here is
        // provisional, as layout() replaces it. The last argument hands this object to the window
        // procedure.
        m_window = CreateWindowExW(WS_EX_CONTROLPARENT, k_class_name, title.c_str(), k_style, CW_USEDEFAULT,
                                   CW_USEDEFAULT, k_width, k_height, nullptr, nullptr, instance, this);
        if (!m_window) return fail("Status window failed: " + platform::win32_error(GetLastError()));
        // The order matters: layout() places only controls already in the list and needs the dpi,
        // and the controls are created hidden, so set_view() has to come last to show those of the
        // overview.
        build_controls();
        m_dpi = window_dpi();
        layout();
        set_view(View::overview);
        return {};
    }

    void show() override {
        ShowWindow(m_window, SW_SHOWNORMAL);
        // Setting a timer that already runs only restarts it, so showing the window twice leaves
        // one timer. The direct refresh() spares the user the first five seconds of old facts.
        SetTimer(m_window, k_refresh_timer, k_refresh_ms, nullptr);
        refresh();
    }

    void hide() override {
        ShowWindow(m_window, SW_HIDE);
        // Without this the hidden window would go on waking up every five seconds.
        KillTimer(m_window, k_refresh_timer);
    }

    void focus() override {
        // Bringing a minimised window to the foreground does not restore it, so that is done
        // first.
        if (IsIconic(m_window)) ShowWindow(m_window, SW_RESTORE);
        SetForegroundWindow(m_window);
        focus_first();
    }

    HWND handle() const override { return m_window; }

    bool dialog_message(MSG& message) override {
        // True tells the message loop that the message has been dealt with and must not be
        // dispatched again. A hidden window takes no part in keyboard handling.
        if (!IsWindowVisible(m_window)) return false;
        // Escape in an edit box of several lines would close the window: it goes back, as elsewhere.
        if (message.message == WM_KEYDOWN && message.wParam == VK_ESCAPE && IsChild(m_window, message.hwnd) &&
            (GetWindowLongW(message.hwnd, GWL_STYLE) & ES_MULTILINE) && is_edit(message.hwnd)) {
            on_command(IDCANCEL, 0);
            return true;
        }
        // Gives an ordinary window a dialog's keys: Tab moves between controls, Escape arrives in
        // on_command() as IDCANCEL, and Enter asks for the default button through DM_GETDEFID.
        return IsDialogMessageW(m_window, &message);
    }

private:
    static constexpr DWORD k_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

    // --- building and laying out ------------------------------------------------------------

    HWND add(const wchar_t* kind, const std::wstring& text, DWORD style, int id, RECT place, std::optional<View> view,
             Look look = Look::text, int field = 0) {
        // Created without a size and without WS_VISIBLE: layout() gives the place, set_view()
        // decides on showing. For a child window the menu argument carries the control's id.
        // Labels that never change share id 0, so they can't be reached by id.
        HWND control =
            CreateWindowExW(0, kind, text.c_str(), WS_CHILD | style, 0, 0, 0, 0, m_window,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
        m_controls.push_back({control, id, place, view, look, field});
        return control;
    }

    // One field at x, y of the given width; returns the height it takes.
    int add_field(const SettingField& field, View view, int x, int y, int width) {
        // Places are in 96 dpi units, and the returned height includes the gap below. A plain text
        // field takes 18 for its label, 24 for the box and 6 of gap, 48 in all; one with a note
        // takes 18 + 26 + 16 + 6 = 66.
        const auto label = platform::to_wide(std::string(field.label));
        const int id = field.id;
        // Returns the offset of the control below the label, 16 + 2 = 18. The label carries the
        // field's id in its last argument, so that it is hidden and shown together with the
        // control.
        auto add_label = [&] {
            add(L"STATIC", label, SS_LEFT | SS_NOPREFIX, 0, at(x, y, width, k_text_line), view, Look::label, id);
            return k_text_line + 2;
        };
        switch (field.kind) {
            case FieldKind::text: {
                const int top = add_label();
                add(L"EDIT", L"", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | WS_GROUP, id, at(x, y + top, width, 24),
                    view, Look::text, id);
                if (!field.has_note) return top + 24 + 6;
                add(L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, note_id(id),
                    at(x, y + top + 26, width, k_text_line), view, Look::text, id);
                return top + 26 + k_text_line + 6;
            }
            case FieldKind::choice: {
                const int top = add_label();
                // A drop-down's height includes its open list.
                add(L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | WS_GROUP, id,
                    at(x, y + top, width, 240), view, Look::text, id);
                // Only the closed box counts for the row. Adding the 240 of the open list would
                // push the next row far down.
                return top + 24 + 6;
            }
            case FieldKind::check:
                add(L"BUTTON", label, BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP, id, at(x, y + 4, width, 24), view,
                    Look::text, id);
                return 32;
            case FieldKind::lines: {
                const int top = add_label();
                // Three lines give 3 * 16 + 8 = 56, the 8 leaving room for border and padding.
                const int height = field.lines * k_text_line + 8;
                add(L"EDIT", L"",
                    ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP | WS_GROUP, id,
                    at(x, y + top, width, height), view, Look::text, id);
                return top + height + 6;
            }
            case FieldKind::info: {
                // An info field without a label starts at the very top of its row.
                const int top = field.label.empty() ? 0 : add_label();
                add(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, id, at(x, y + top, width, field.lines * k_text_line + 2),
                    view, Look::text, id);
                return top + field.lines * k_text_line + 6;
            }
        }
        return 0;
    }

    // The page's rows from top down, side by side where they span a part of the line; returns
    // the first free line.
    int add_fields(SettingsPage page, int top) {
        // The line span starts at 0, which no field can have, so the first field opens a line and
        // adds no height to y.
        int y = top, line_span = 0, used = 0, line_height = 0;
        for (const auto& field : setting_fields()) {
            if (field.page != page) continue;
            // Span is the number of columns the line is cut into. The lower bound keeps a span of
            // 0 from dividing by zero below.
            const int span = std::max(1, field.span);
            // A line ends when it is full or the span changes. Spans 2, 2, 1 put two fields side
            // by side and the third on a line of its own, below the taller of the two.
            if (span != line_span || used >= span) {
                y += line_height;
                line_height = 0;
                line_span = span;
                used = 0;
            }
            // With span 2 each field is (380 - 8) / 2 = 186 wide and they start at 20 and 214;
            // with span 3 the width is 364 / 3 = 121.
            const int width = (k_inner - (span - 1) * k_column_gap) / span;
            const int x = k_margin + used * (width + k_column_gap);
            ++used;
            line_height = std::max(line_height, add_field(field, view_of(page), x, y, width));
        }
        return y + line_height;
    }

    static RECT at(int x, int y, int width, int height) { return {x, y, x + width, y + height}; }

    static bool is_edit(HWND control) {
        // The system may report the class name in another case than the one used to create the
        // control, hence the comparison without case.
        wchar_t name[16] = {};
        GetClassNameW(control, name, 16);
        return lstrcmpiW(name, L"Edit") == 0;
    }

    void build_controls() {
        // Created in the order Tab moves through them.
        const auto overview = View::overview;
        add(L"STATIC", L"Korvel POS", SS_LEFT, 0, at(k_margin, 16, k_inner, 28), overview, Look::title);
        add(L"STATIC", L"PRINTER", SS_LEFT, 0, at(k_margin, 54, 200, 16), overview, Look::label);
        add(L"STATIC", L"Disconnected", SS_LEFT | SS_ENDELLIPSIS, k_printer_text, at(k_margin, 72, 255, 20), overview);
        add(L"STATIC", L"NETWORK", SS_LEFT, 0, at(k_margin, 102, 200, 16), overview, Look::label);
        add(L"STATIC", L"Loading...", SS_LEFT, k_address_text, at(k_margin, 120, k_inner, 20), overview);
        add(L"STATIC", L"Port: " + std::to_wstring(k_print_server_port), SS_LEFT, 0, at(k_margin, 142, k_inner, 20),
            overview);
        add(L"STATIC", L"PAIRING QR CODE", SS_LEFT, 0, at(k_margin, 170, 200, 16), overview, Look::label);
        add(L"STATIC", L"LAST SYNC", SS_LEFT, 0, at(k_margin, k_qr_top + k_qr_side + 10, 200, 16), overview,
            Look::label);
        add(L"STATIC", L"Never", SS_LEFT, k_last_sync_text, at(k_margin, k_qr_top + k_qr_side + 28, k_inner, 20),
            overview);
        add(L"BUTTON", L"Open POS", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, k_open_pos_button,
            at(k_margin, 410, k_inner, 34), overview);
        // A plain check box, not an automatic one: a click leaves the mark alone, and
        // toggle_autostart() moves it once the command has succeeded.
        add(L"BUTTON", L"Auto-start on boot", BS_CHECKBOX | WS_TABSTOP | WS_GROUP, k_autostart_box,
            at(k_margin, 452, k_inner, 24), overview);
        add(L"BUTTON", L"Sync Now", BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, k_sync_button,
            at(k_margin, 484, k_inner, 34), overview);
        // Stands at the top right but is created after Sync Now, so Tab reaches it last.
        add(L"BUTTON", L"Settings", BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, k_settings_button,
            at(k_width - k_margin - 80, 68, 80, 26), overview);
        add(L"STATIC", L"v" + platform::to_wide(std::string(k_version)), SS_CENTER, 0, at(k_margin, 528, k_inner, 18),
            overview, Look::label);

        for (const auto& page : settings_pages()) {
            const auto view = view_of(page.page);
            const auto controls = page_controls(page.page);
            add(L"STATIC", platform::to_wide(std::string(page.title)), SS_LEFT, 0, at(k_margin, 16, 280, 28), view,
                Look::title);
            // The page that opens the others needs 52 + 26 + 6 = 84 before its first field; the
            // other pages start at 52.
            const bool printer = page.page == SettingsPage::printer;
            // The printer page opens the others from a row of buttons under its title.
            const int top = printer ? k_fields_top + k_page_buttons_height + 6 : k_fields_top;
            // Everything from here down hangs on the end of the fields: the outcome 36 below the
            // top of Save, the tools 74 below, their outcomes 110 below. A longer page moves them
            // all.
            const int save_top = add_fields(page.page, top) + 8;
            add(L"BUTTON", platform::to_wide(std::string(page.save_label)), BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP,
                controls.save, at(k_margin, save_top, k_inner, 32), view);
            add(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, controls.result, at(k_margin, save_top + 36, k_inner, 34), view);
            // Two tool buttons side by side under the outcome of Save.
            const int half = (k_inner - k_column_gap) / 2;
            const auto add_tools = [&](const wchar_t* left, int left_id, const wchar_t* right, int right_id) {
                add(L"BUTTON", left, BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, left_id,
                    at(k_margin, save_top + 74, half, 32), view);
                add(L"BUTTON", right, BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, right_id,
                    at(k_margin + half + k_column_gap, save_top + 74, half, 32), view);
            };
            if (printer) {
                add_tools(L"Test print", k_test_print_button, L"Open drawer", k_open_drawer_button);
                add(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, k_test_print_result, at(k_margin, save_top + 110, half, 48),
                    view);
                add(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, k_open_drawer_result,
                    at(k_margin + half + k_column_gap, save_top + 110, half, 48), view);
                // One button for each page but the printer page, which must be the one without
                // opener text. With four pages that makes three buttons of 121, starting at 20,
                // 149 and 278.
                const int count = static_cast<int>(settings_pages().size()) - 1;
                const int width = (k_inner - (count - 1) * k_column_gap) / count;
                // Ids are handed out in the order of the pages list, and on_command() computes the
                // page back from the id. The list must therefore follow the SettingsPage order,
                // with the opener ids in one unbroken run.
                int opener = k_receipt_page_button, x = k_margin;
                for (const auto& other : settings_pages()) {
                    if (other.opener.empty()) continue;
                    add(L"BUTTON", platform::to_wide(std::string(other.opener)), BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP,
                        opener++, at(x, k_fields_top, width, k_page_buttons_height), view);
                    x += width + k_column_gap;
                }
            }
            if (page.page == SettingsPage::program) {
                add_tools(L"Open log folder", k_log_folder_button, L"Save support file", k_support_file_button);
                add(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, k_tools_result, at(k_margin, save_top + 110, k_inner, 34),
                    view);
            }
            // Created last so that Tab comes to it after the fields, Save and the tools, though it
            // stands beside the title.
            add(L"BUTTON", L"Back", BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, controls.back,
                at(k_width - k_margin - 80, 16, 80, 26), view);
        }
    }

    UINT window_dpi() const {
        // GetDpiForWindow exists from Windows 10 1607; before it, the system's scale.
        using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
        // Looked up at run time, as a direct import would keep the program from starting where the
        // function is absent. The result is kept for later calls.
        static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
        if (get_dpi) {
            if (UINT dpi = get_dpi(m_window)) return dpi;
        }
        HDC screen = GetDC(nullptr);
        const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(nullptr, screen);
        return dpi > 0 ? static_cast<UINT>(dpi) : 96;
    }

    // MulDiv rounds to the nearest pixel: at 144 dpi a margin of 20 becomes 30, at 120 dpi it
    // becomes 25.
    int scaled(int value) const { return MulDiv(value, static_cast<int>(m_dpi), 96); }

    // The system's message font at the window's scale: the title larger and bold, labels bold.
    void make_fonts() {
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof(metrics);
        LOGFONTW base{};
        if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
            base = metrics.lfMessageFont;
        } else {
            GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(base), &base);
        }
        // The metrics are at the system's scale; 9 points is the message font's usual size.
        HDC screen = GetDC(nullptr);
        const int system_dpi = GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(nullptr, screen);
        // A negative height means the size of the characters without the spacing above them. Nine
        // points at 96 dpi give -MulDiv(9, 96, 72) = -12.
        const int height = base.lfHeight ? base.lfHeight : -MulDiv(9, system_dpi, 72);
        auto make = [&](int percent, LONG weight) {
            LOGFONTW font = base;
            // Scales from the system's dpi to the window's, then by the look. A height of -12 at
            // 96 on a window at 144 becomes -18; the title gets -29 and the labels -16.
            font.lfHeight =
                MulDiv(MulDiv(height, static_cast<int>(m_dpi), system_dpi > 0 ? system_dpi : 96), percent, 100);
            font.lfWeight = weight;
            return FontHandle(CreateFontIndirectW(&font));
        };
        // These assignments delete the previous fonts while the controls still refer to them, so
        // each call must be followed by WM_SETFONT to the controls, as layout() does.
        m_title_font = make(160, FW_BOLD);
        m_label_font = make(90, FW_BOLD);
        m_text_font = make(100, FW_NORMAL);
    }

    void layout() {
        make_fonts();
        // The wanted client area, grown by AdjustWindowRectEx to the outer size that SetWindowPos
        // expects. The window keeps its position, its place in the stack and its activation.
        RECT frame{0, 0, scaled(k_width), scaled(k_height)};
        AdjustWindowRectEx(&frame, k_style, FALSE, WS_EX_CONTROLPARENT);
        SetWindowPos(m_window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        for (const auto& c : m_controls) {
            SetWindowPos(c.window, nullptr, scaled(c.place.left), scaled(c.place.top),
                         scaled(c.place.right - c.place.left), scaled(c.place.bottom - c.place.top),
                         SWP_NOZORDER | SWP_NOACTIVATE);
            HFONT font = c.look == Look::title   ? m_title_font.get()
                         : c.look == Look::label ? m_label_font.get()
                                                 : m_text_font.get();
            SendMessageW(c.window, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        }
        InvalidateRect(m_window, nullptr, TRUE);
    }

    void set_view(View view) {
        // Set before the loop and the repaint, since paint() looks at it to decide whether the dot
        // and the code are drawn.
        m_view = view;
        for (const auto& c : m_controls) {
            bool shown = !c.view || *c.view == view;
            // Belonging to the view is not enough for a control of a field: it also waits for the
            // reply. load_fields() therefore calls set_view() again with the same view once
            // replies are in.
            if (shown && c.field) shown = field_shown(c.field);
            ShowWindow(c.window, shown ? SW_SHOW : SW_HIDE);
        }
        InvalidateRect(m_window, nullptr, TRUE);
    }

    // A field's control, label and hint are shown once its command has answered.
    bool field_shown(int id) const {
        const auto* field = field_by_id(id);
        return field && m_loaded.contains(field->load_command);
    }

    void focus_first() {
        // Finds the first control in creation order that has a tab stop and is visible and
        // enabled, so it must run after set_view(). There may be none.
        HWND first = GetNextDlgTabItem(m_window, nullptr, FALSE);
        if (first) SetFocus(first);
    }

    // --- facts ------------------------------------------------------------------------------

    void call(std::string_view command, Json args, std::function<void(Result<Json>)> then) {
        // Without a call option nothing is sent and the handler never runs. Handlers that capture
        // this need the window object to be alive when they run.
        if (m_options.call) m_options.call(command, args, std::move(then));
    }

    void refresh() {
        // The two questions are independent: if one fails, its controls keep what they showed and
        // the other still updates its own.
        call("cmd_get_status", Json::object(), [this](Result<Json> reply) {
            if (!reply) return;
            try {
                update(reply->get<commands::StatusRecord>());
            } catch (const std::exception&) {
                // A reply of another shape: the window keeps what it showed.
            }
        });
        call("cmd_get_autostart", Json::object(), [this](Result<Json> reply) {
            if (reply && reply->is_boolean()) set_check(k_autostart_box, reply->get<bool>());
        });
    }

    // Shows the last known state and stores what paint() needs. A connected printer whose name is
    // missing or empty is shown as "Connected".
    void update(const commands::StatusRecord& status) {
        m_printer_connected = status.printer_connected;
        if (!status.printer_connected) {
            set_text(k_printer_text, "Disconnected");
        } else {
            set_text(k_printer_text,
                     status.printer_name && !status.printer_name->empty() ? *status.printer_name : "Connected");
        }
        set_text(k_address_text, status.local_ip + ":" + std::to_string(k_print_server_port));
        set_text(k_last_sync_text,
                 status.last_sync_at && !status.last_sync_at->empty() ? *status.last_sync_at : "Never");
        // Runs on every refresh, so the code is encoded again only when its text has changed.
        if (auto qr = http_server::pairing_qr_text(status.local_ip); qr != m_qr_text) {
            m_qr_text = std::move(qr);
            encode_qr();
        }
        InvalidateRect(m_window, nullptr, TRUE);
    }

    void set_text(int id, const std::string& text) { SetDlgItemTextW(m_window, id, platform::to_wide(text).c_str()); }
    std::string text(int id) const {
        HWND control = GetDlgItem(m_window, id);
        // One place more than the length, for the terminator that GetWindowTextW writes. The
        // returned count leaves it out, so "abc" takes a buffer of 4 that is cut back to 3.
        std::wstring buffer(static_cast<size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
        buffer.resize(static_cast<size_t>(GetWindowTextW(control, buffer.data(), static_cast<int>(buffer.size()))));
        return platform::to_utf8(buffer);
    }
    void set_check(int id, bool on) { CheckDlgButton(m_window, id, on ? BST_CHECKED : BST_UNCHECKED); }
    bool checked(int id) const { return IsDlgButtonChecked(m_window, id) == BST_CHECKED; }

    // --- actions ----------------------------------------------------------------------------

    void toggle_autostart() {
        // The box still shows the old state here, so the wish is its opposite. On failure the mark
        // stays as it was and the error goes to the log.
        const bool wanted = !checked(k_autostart_box);
        call("cmd_set_autostart", Json{{"enabled", wanted}}, [this, wanted](Result<Json> reply) {
            if (!reply) {
                log::error(k_log, "Auto-start toggle failed: {}", reply.error());
                return;
            }
            set_check(k_autostart_box, wanted);
        });
    }

    void sync_now() {
        set_text(k_sync_button, "Syncing...");
        call("cmd_sync_now", Json::object(), [this](Result<Json> reply) {
            set_text(k_sync_button, reply && reply->is_string() ? reply->get<std::string>() : "Sync failed");
            // The button itself carries the outcome, for three seconds. The timer would go on
            // repeating, so its handler in WM_TIMER stops it when it puts the caption back.
            SetTimer(m_window, k_sync_text_timer, k_sync_text_ms, nullptr);
            if (reply) refresh();
        });
    }

    // The printer page comes from the overview with every reply asked anew; the other
    // pages from the printer page, asking their own.
    void open_page(SettingsPage page) {
        if (page == SettingsPage::printer) {
            // Dropping the replies hides the fields in set_view() below, so the page does not show
            // old values while the new ones are on their way.
            m_loaded.clear();
            show_outcome(k_test_print_result, "", false);
            show_outcome(k_open_drawer_result, "", false);
        } else {
            for (const auto& field : setting_fields()) {
                if (field.page == page) m_loaded.erase(std::string(field.load_command));
            }
        }
        show_outcome(page_controls(page).result, "", false);
        if (page == SettingsPage::program) show_outcome(k_tools_result, "", false);
        // Must come before load_fields(), which shows the filled fields only if the page is the
        // current view when the last answer arrives.
        set_view(view_of(page));
        load_fields(page, [this] { focus_first(); });
    }

    // Back: from a page to the printer page, from there to the overview.
    void go_back() {
        const auto page = page_of(m_view);
        if (!page) return;
        if (*page == SettingsPage::printer) {
            set_view(View::overview);
            // The button that had the focus is hidden now, so the keyboard would have nowhere to
            // go. The focus returns to the button that led here.
            SetFocus(GetDlgItem(m_window, k_settings_button));
            return;
        }
        set_view(View::printer);
        // The receipt page is 1 and gives the first opener's id, the network page is 3 and gives
        // the third.
        SetFocus(GetDlgItem(m_window, k_receipt_page_button + static_cast<int>(*page) - 1));
    }

    // Asks every command that fills a field of the page, then fills the fields of each that answered.
    void load_fields(SettingsPage page, std::function<void()> then) {
        // A set, since several fields may be filled by the same command, which is then asked once.
        std::set<std::string> commands;
        for (const auto& field : setting_fields()) {
            if (field.page == page) commands.emplace(field.load_command);
        }
        // Holds the full count before the first call goes out, so an answer that comes at once
        // can't end the wait early. The handlers share it without a lock and must not run at the
        // same time. A page without commands never reaches the callback.
        auto pending = std::make_shared<size_t>(commands.size());
        for (const auto& command : commands) {
            call(command, Json::object(), [this, page, command, pending, then](Result<Json> reply) {
                if (reply) {
                    m_loaded[command] = *reply;
                } else {
                    // A failed command loses its earlier reply too, which hides its fields and
                    // keeps save() from writing them. It still counts as answered below.
                    m_loaded.erase(command);
                }
                if (--*pending > 0) return;
                // Filled when all have answered: a field may read another command's reply.
                fill_fields(page);
                // The user may have left the page meanwhile. The fields are filled all the same,
                // but the view is shown anew only if it is still this one.
                if (m_view == view_of(page)) set_view(m_view);
                if (then) then();
            });
        }
    }

    void fill_fields(SettingsPage page) {
        for (const auto& field : setting_fields()) {
            if (field.page != page) continue;
            auto loaded = m_loaded.find(field.load_command);
            // Without a reply there is nothing to fill from, and the field stays hidden.
            if (loaded == m_loaded.end()) continue;
            auto state = field.fill(loaded->second, m_loaded);
            switch (field.kind) {
                case FieldKind::text: set_text(field.id, state.value); break;
                case FieldKind::info:
                case FieldKind::lines: set_text(field.id, with_crlf(state.value)); break;
                case FieldKind::check: set_check(field.id, state.checked); break;
                case FieldKind::choice: show_choices(field.id, state); break;
            }
            if (field.has_note) set_text(note_id(field.id), state.note);
            // Kept because a drop-down holds only the shown texts: entered() and chosen() need the
            // choices to get from a position in the list to a value. Moved last, as the lines
            // above still read it.
            m_field_states[field.id] = std::move(state);
        }
    }

    void show_choices(int id, const FieldState& state) {
        HWND control = GetDlgItem(m_window, id);
        SendMessageW(control, CB_RESETCONTENT, 0, 0);
        // A value found among no choices selects the first one. The box is created without
        // sorting, so positions in the list equal positions in the choices, on which entered()
        // relies.
        int chosen = 0;
        for (size_t i = 0; i < state.choices.size(); ++i) {
            SendMessageW(control, CB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>(platform::to_wide(state.choices[i].second).c_str()));
            if (state.choices[i].first == state.value) chosen = static_cast<int>(i);
        }
        SendMessageW(control, CB_SETCURSEL, chosen, 0);
    }

    // A choice that fills other fields (a printer found fills in the kind and address).
    void chosen(int id) {
        const auto* field = field_by_id(id);
        if (!field || !field->fills) return;
        // Gives pairs of field id and value for the other fields. Selecting by message sends no
        // CBN_SELCHANGE back, so one choice filling another does not set off a chain.
        for (const auto& [other, value] : field->fills(entered(*field).value)) {
            const auto* target = field_by_id(other);
            if (!target) continue;
            if (target->kind != FieldKind::choice) {
                set_text(other, value);
                continue;
            }
            auto known = m_field_states.find(other);
            if (known == m_field_states.end()) continue;
            for (size_t i = 0; i < known->second.choices.size(); ++i) {
                // A value the target does not offer leaves its selection as it is.
                if (known->second.choices[i].first == value) {
                    SendDlgItemMessageW(m_window, other, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
                }
            }
        }
    }

    // Reads back what the controls hold now, setting only the value or the check mark. The choices
    // and the note stay empty.
    FieldState entered(const SettingField& field) const {
        FieldState state;
        switch (field.kind) {
            case FieldKind::text:
            case FieldKind::lines: state.value = text(field.id); break;
            case FieldKind::check: state.checked = checked(field.id); break;
            case FieldKind::info: break;
            case FieldKind::choice: {
                auto known = m_field_states.find(field.id);
                const auto index = SendDlgItemMessageW(m_window, field.id, CB_GETCURSEL, 0, 0);
                // CB_GETCURSEL gives -1 when nothing is selected. The value is then left empty, as
                // it is for a field that was never filled.
                if (known != m_field_states.end() && index >= 0 &&
                    static_cast<size_t>(index) < known->second.choices.size()) {
                    state.value = known->second.choices[static_cast<size_t>(index)].first;
                }
                break;
            }
        }
        return state;
    }

    using Calls = std::vector<std::pair<std::string, Json>>;

    void save() {
        const auto page = page_of(m_view);
        if (!page) return;
        const int result = page_controls(*page).result;
        // One call per command named by a shown field, with the arguments of all of them; the
        // commands that go first, then in the rows' order.
        Calls calls;
        // Finds the command's arguments or adds an empty object for it. The reference points into
        // the vector and may dangle once another command is added, so it is used at once and not
        // kept.
        auto args_of = [&](std::string_view command) -> Json& {
            for (auto& [name, args] : calls) {
                if (name == command) return args;
            }
            return calls.emplace_back(std::string(command), Json::object()).second;
        };
        std::vector<const SettingField*> saved;
        for (const auto& field : setting_fields()) {
            // Fields that never got a reply are left out: they are hidden and unfilled, and saving
            // them would replace stored settings with blanks.
            if (field.page == *page && !field.save_command.empty() && m_loaded.contains(field.load_command)) {
                saved.push_back(&field);
            }
        }
        if (saved.empty()) return;
        // Fixes the order of the calls before any arguments are gathered. Rows that save to A, B,
        // A, with only B marked to go first, give the calls B, A.
        for (bool first : {true, false}) {
            for (const auto* field : saved) {
                if (field->save_first == first) args_of(field->save_command);
            }
        }
        for (const auto* field : saved) {
            // Every command has its entry by now, so the vector does not grow here. The reply is
            // sure to be found, as the saved fields were picked by its presence.
            field->save(args_of(field->save_command), entered(*field), m_loaded.find(field->load_command)->second);
        }
        Json all = Json::object();
        // A copy under the commands' names, so that the checks below see the complete arguments of
        // the whole page, even of commands that are dropped from the calls.
        for (const auto& [name, args] : calls) all[name] = args;
        for (const auto* field : saved) {
            if (!field->refuse) continue;
            // All refusals are asked before the first call goes out, so a page with a refused
            // value sends nothing. The first reason found is the one shown.
            if (auto why = field->refuse(all[std::string(field->save_command)]); !why.empty()) {
                show_outcome(result, why, true);
                return;
            }
        }
        // Drops a command when no field put in an argument, or when one of its fields says that it
        // isn't wanted. A single such field is enough.
        std::erase_if(calls, [&](const auto& entry) {
            if (entry.second.empty()) return true;
            return std::any_of(saved.begin(), saved.end(), [&](const SettingField* field) {
                return field->save_command == entry.first && field->wanted && !field->wanted(all);
            });
        });
        if (calls.empty()) {
            show_outcome(result, "Nothing changed", false);
            return;
        }
        show_outcome(result, "Saving...", false);
        run_saves(*page, std::make_shared<Calls>(std::move(calls)), 0, std::make_shared<std::vector<std::string>>());
    }

    // One command after the other: a refusal stops the rest and is shown; the answers are
    // shown together.
    void run_saves(SettingsPage page, std::shared_ptr<Calls> calls, size_t next,
                   std::shared_ptr<std::vector<std::string>> answers) {
        const int result = page_controls(page).result;
        // The end of the chain. Two answers "Saved" are shown as "Saved; Saved". The page is then
        // loaded again, so the controls show what is stored rather than what was typed; the empty
        // callback leaves the focus alone.
        if (next == calls->size()) {
            std::string text;
            for (const auto& answer : *answers) text += (text.empty() ? "" : "; ") + answer;
            show_outcome(result, text, false);
            refresh();
            load_fields(page, {});
            return;
        }
        const auto& [command, args] = (*calls)[next];
        call(command, args, [this, page, calls, next, answers, result](Result<Json> reply) {
            if (!reply) {
                // Commands before this one have already taken effect and are not undone. Their
                // answers give way to the error, and what the user typed stays in the controls.
                show_outcome(result, reply.error(), true);
                return;
            }
            answers->push_back(reply_text(*reply));
            // The next command starts only from the answer to this one. The shared pointers keep
            // the list and the answers alive in between.
            run_saves(page, calls, next + 1, answers);
        });
    }

    // A command whose answer (or failure) is shown below its button, as on the status page.
    void run_tool(int result, std::string_view command, const std::string& busy) {
        show_outcome(result, busy, false);
        call(command, Json::object(), [this, result](Result<Json> reply) {
            if (!reply) {
                show_outcome(result, reply.error(), true);
            } else {
                // An answer that is no string clears the line, so the busy text does not stay
                // behind.
                show_outcome(result, reply->is_string() ? reply->get<std::string>() : std::string(), false);
            }
        });
    }

    void show_outcome(int id, const std::string& text, bool failed) {
        // The set is changed before the text, because WM_CTLCOLORSTATIC looks the id up there for
        // the colour whenever the line repaints.
        if (failed) {
            m_failed.insert(id);
        } else {
            m_failed.erase(id);
        }
        set_text(id, text);
        InvalidateRect(GetDlgItem(m_window, id), nullptr, TRUE);
    }

    // --- painting and messages --------------------------------------------------------------

    void encode_qr() {
        // Zero width means there is no code: paint() then draws none. It stays so when the text is
        // empty or the encoding fails.
        m_qr_width = 0;
        m_qr_modules.clear();
        if (m_qr_text.empty()) return;
        // Version 0 lets the library take the smallest code that holds the text, with error
        // correction level M.
        std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(m_qr_text.c_str(), 0, QR_ECLEVEL_M));
        if (!code) return;
        m_qr_width = code->width;
        m_qr_modules.resize(static_cast<size_t>(m_qr_width) * m_qr_width);
        // Bit 0 of a module's byte says whether it is black; the other bits are the library's own
        // marks. A code 21 wide gives 441 modules, row after row.
        for (size_t i = 0; i < m_qr_modules.size(); ++i) m_qr_modules[i] = code->data[i] & 1;
    }

    void paint() {
        PAINTSTRUCT paint;
        // BeginPaint and EndPaint run on the settings pages too, though nothing is drawn there:
        // they mark the area as painted, and WM_PAINT would otherwise keep coming.
        HDC dc = BeginPaint(m_window, &paint);
        if (m_view == View::overview) {
            // The printer's dot beside its text.
            HBRUSH dot = CreateSolidBrush(m_printer_connected ? RGB(0x34, 0xd3, 0x99) : RGB(0xf8, 0x71, 0x71));
            // From 77 to 87, centred on the printer's text, which takes 72 to 92.
            RECT dot_rect{scaled(k_dot_left), scaled(77), scaled(k_dot_left + 10), scaled(87)};
            FillRect(dc, &dot_rect, dot);
            DeleteObject(dot);
            if (m_qr_width > 0) paint_qr(dc);
        }
        EndPaint(m_window, &paint);
    }

    void paint_qr(HDC dc) {
        // A quiet zone of four modules, as readers expect; whole device pixels per module.
        const int modules = m_qr_width + 8;
        // A code 29 wide has 37 modules with its zone. At 96 dpi 150 / 37 gives 4 pixels each, so
        // the side is 148 and the left edge (420 - 148) / 2 = 136. The lower bound keeps a module
        // from shrinking to nothing.
        const int scale = std::max(1, scaled(k_qr_side) / modules);
        const int side = modules * scale;
        const int left = (scaled(k_width) - side) / 2;
        const int top = scaled(k_qr_top);
        RECT back{left, top, left + side, top + side};
        // Filled in white rather than the window colour, which the user may have set to a dark
        // one. Stock brushes belong to the system and are not deleted.
        FillRect(dc, &back, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        for (int y = 0; y < m_qr_width; ++y) {
            for (int x = 0; x < m_qr_width; ++x) {
                if (!m_qr_modules[static_cast<size_t>(y) * m_qr_width + x]) continue;
                // The offset of 4 skips the quiet zone: with the numbers above the first module
                // starts 16 pixels in, at 152.
                RECT cell{left + (x + 4) * scale, top + (y + 4) * scale, left + (x + 5) * scale, top + (y + 5) * scale};
                FillRect(dc, &cell, black);
            }
        }
    }

    void on_command(int id, int code) {
        // Tested before the notification code, since Escape is no click on a control of this
        // window. dialog_message() calls in here the same way.
        if (id == IDCANCEL) {
            // Escape: back from the settings, else the same as the close box.
            if (m_view != View::overview) {
                go_back();
            } else if (m_options.on_close) {
                m_options.on_close();
            }
            return;
        }
        if (code == CBN_SELCHANGE && field_by_id(id)) {
            chosen(id);
            return;
        }
        if (code != BN_CLICKED) return;
        switch (id) {
            case k_autostart_box: toggle_autostart(); return;
            case k_sync_button: sync_now(); return;
            case k_open_pos_button: call("cmd_show_pos", Json::object(), [](Result<Json>) {}); return;
            case k_settings_button: open_page(SettingsPage::printer); return;
            case k_test_print_button: run_tool(k_test_print_result, "cmd_test_print", "Printing..."); return;
            case k_open_drawer_button: run_tool(k_open_drawer_result, "cmd_open_drawer", "Opening..."); return;
            case k_log_folder_button: run_tool(k_tools_result, "cmd_open_log_folder", ""); return;
            case k_support_file_button: run_tool(k_tools_result, "cmd_save_support_file", "Saving..."); return;
            default: break;
        }
        // Which page's button it was makes no difference beyond the match: go_back() and save()
        // work on the current view, the only one whose buttons are visible.
        for (const auto& page : settings_pages()) {
            const auto controls = page_controls(page.page);
            if (id == controls.back) go_back();
            if (id == controls.save) save();
        }
        if (id >= k_receipt_page_button && id <= k_network_page_button) {
            // The reverse of the numbering in build_controls(): the first opener gives 0 + 1, the
            // receipt page.
            open_page(static_cast<SettingsPage>(id - k_receipt_page_button + 1));
        }
    }

public:
    // Messages arrive while CreateWindowExW is still running, before open() has its result, and
    // handle() passes this member on to DefWindowProcW. So it must be set before the first of them
    // gets there.
    void attach(HWND window) { m_window = window; }

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_CLOSE:
                if (m_options.on_close) m_options.on_close();
                // Not passed on to DefWindowProcW, which would destroy the window. What closing
                // means is left to the callback.
                return 0;
            case WM_PAINT: paint(); return 0;
            case WM_CTLCOLORSTATIC: {
                // Labels on the window's own background rather than the dialog grey.
                HDC dc = reinterpret_cast<HDC>(wparam);
                SetBkColor(dc, GetSysColor(COLOR_WINDOW));
                const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lparam));
                SetTextColor(dc, m_failed.contains(id) ? k_failed_colour : GetSysColor(COLOR_WINDOWTEXT));
                // A system colour brush is owned by the system, so handing it out on each repaint
                // leaks nothing.
                return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
            }
            case DM_GETDEFID:
                // Enter presses Open POS on the overview, the page's Save in the settings.
                return MAKELRESULT(page_of(m_view) ? page_controls(*page_of(m_view)).save : k_open_pos_button,
                                   DC_HASDEFID);
            case WM_COMMAND: on_command(LOWORD(wparam), HIWORD(wparam)); return 0;
            case WM_TIMER:
                // A minimised window still counts as visible here and goes on refreshing.
                if (wparam == k_refresh_timer && IsWindowVisible(m_window)) {
                    refresh();
                } else if (wparam == k_sync_text_timer) {
                    KillTimer(m_window, k_sync_text_timer);
                    set_text(k_sync_button, "Sync Now");
                }
                return 0;
            case 0x02E0: {  // WM_DPICHANGED: the window moved to a monitor of another scale
                // Must be stored before layout(), which scales fonts, places and the window's size
                // from it. Only the position is taken from the suggested rectangle.
                m_dpi = HIWORD(wparam);
                const auto* suggested = reinterpret_cast<const RECT*>(lparam);
                SetWindowPos(m_window, nullptr, suggested->left, suggested->top, 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
                layout();
                return 0;
            }
            default: return DefWindowProcW(m_window, message, wparam, lparam);
        }
    }

private:
    StatusWindowOptions m_options;
    HWND m_window = nullptr;
    UINT m_dpi = 96;
    std::vector<Placed> m_controls;
    FontHandle m_title_font, m_label_font, m_text_font;
    View m_view = View::overview;
    bool m_printer_connected = false;
    // The text behind the current modules, compared in update() to tell whether the code has to be
    // made again.
    std::string m_qr_text;
    int m_qr_width = 0;
    // Row by row: the module at x, y is at y * width + x, true for black.
    std::vector<bool> m_qr_modules;
    Replies m_loaded;  // the replies of the fields' commands, by command
    // The state last filled into each field, by field id. It is not updated as the user types.
    std::map<int, FieldState> m_field_states;
    // Ids of the outcome lines that show a failure and are therefore drawn in red.
    std::set<int> m_failed;
};

}  // namespace

Result<std::unique_ptr<StatusWindow>> StatusWindow::create(StatusWindowOptions options) {
    auto window = std::make_unique<WindowsStatusWindow>(std::move(options));
    // On failure the half-made object is destroyed on return, taking a window that was already
    // created with it, and the caller gets just the error text.
    if (auto opened = window->open(); !opened) return fail(opened.error());
    return std::unique_ptr<StatusWindow>(std::move(window));
}

}  // namespace korvel::shell
