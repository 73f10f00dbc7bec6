// The window procedure of a window owned by a C++ object: CreateWindowExW is given the
// object as its creation parameter; the object's attach(HWND) learns its window before any
// other message, and handle(message, wparam, lparam) answers every message after that.
#pragma once

#include <windows.h>

namespace korvel::shell {

template <class Owner>
LRESULT CALLBACK owned_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* owner = static_cast<Owner*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        owner->attach(window);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
    }
    auto* owner = reinterpret_cast<Owner*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!owner) return DefWindowProcW(window, message, wparam, lparam);
    return owner->handle(message, wparam, lparam);
}

}  // namespace korvel::shell
