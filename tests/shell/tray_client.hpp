// Drives a tray window from outside its thread or process, as the
// notification area and the user would: reads its description, opens its
// menu and presses keys in it. Used by the tray tests only.
#pragma once

#include "platform/win32/tray_messages.hpp"

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace trayClient {

using namespace std::chrono_literals;
namespace msgs = halvoren::platform::trayMessages;

// Polls `probe` until it returns a non-null window or `limit` passes.
template <class F>
HWND waitForWindow(F probe, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (HWND w = probe()) return w;
        if (std::chrono::steady_clock::now() > deadline) return nullptr;
        std::this_thread::sleep_for(20ms);
    }
}

inline HWND findTray(std::chrono::milliseconds limit) {
    return waitForWindow([] { return FindWindowW(msgs::windowClassName, nullptr); }, limit);
}

// Each top-level popup menu window (class "#32768"), visible or not, in
// z-order. FindWindow would give only the first of them, and a hidden one
// (a menu window that is closing, or one the system keeps) can come first.
inline std::vector<HWND> popupMenus() {
    std::vector<HWND> out;
    EnumWindows(
        [](HWND w, LPARAM into) -> BOOL {
            wchar_t name[16] = {};
            if (GetClassNameW(w, name, 16) > 0 && std::wcscmp(name, L"#32768") == 0)
                reinterpret_cast<std::vector<HWND>*>(into)->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

inline HWND visiblePopupMenu() {
    for (HWND w : popupMenus())
        if (IsWindowVisible(w)) return w;
    return nullptr;
}

// The open popup menu, once it is visible.
inline HWND findPopupMenu(std::chrono::milliseconds limit) { return waitForWindow(visiblePopupMenu, limit); }

inline std::string& lastAnswer() {
    static std::string answer;
    return answer;
}

inline LRESULT CALLBACK clientProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        if (data->dwData == msgs::description) {
            lastAnswer().assign(static_cast<const char*>(data->lpData), data->cbData);
            return TRUE;
        }
    }
    return DefWindowProcW(w, m, wp, lp);
}

// The tray's description ("" when it did not answer). `handled` tells
// whether the window took the request at all (a tray built without the
// description takes it and sends nothing back).
inline std::string describe(HWND tray, bool* handled = nullptr) {
    static const ATOM cls = [] {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = clientProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"HalvorenTrayClient";
        return RegisterClassExW(&wc);
    }();
    (void)cls;
    HWND me = CreateWindowExW(0, L"HalvorenTrayClient", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    lastAnswer().clear();
    COPYDATASTRUCT request = {};
    request.dwData = msgs::describeRequest;
    DWORD_PTR result = 0;
    const LRESULT sent = SendMessageTimeoutW(tray, WM_COPYDATA, reinterpret_cast<WPARAM>(me),
                                             reinterpret_cast<LPARAM>(&request), SMTO_ABORTIFHUNG, 5000, &result);
    if (handled != nullptr) *handled = sent != 0;
    DestroyWindow(me);
    return lastAnswer();
}

// One event on the icon as the notification area reports it: the event and
// the icon's id in lParam, the point where it happened in wParam.
inline void sendIconEvent(HWND tray, UINT event, POINT at) {
    PostMessageW(tray, msgs::iconEvent, MAKEWPARAM(at.x, at.y), MAKELPARAM(event, msgs::iconId));
}

// What the notification area sends when the user clicks the icon: the
// button's release, then what the click means (NIN_SELECT for the left
// button, WM_CONTEXTMENU for the right one), both at the pointer.
inline void clickIcon(HWND tray, UINT button = WM_RBUTTONUP) {
    POINT at = {};
    GetCursorPos(&at);
    sendIconEvent(tray, button, at);
    sendIconEvent(tray, button == WM_LBUTTONUP ? NIN_SELECT : WM_CONTEXTMENU, at);
}

inline void pressKey(HWND popup, WORD key) {
    PostMessageW(popup, WM_KEYDOWN, key, 1);
    PostMessageW(popup, WM_KEYUP, key, 0xC0000001);
}

} // namespace trayClient
