// A test tool that plays the notification area and the user for the running
// companion under Wine: reads the tray's icon and menu, opens the menu and
// presses keys in it, clicks items, reads and dismisses message boxes, and
// prepares registry keys. Prints results on standard output; the exit status
// is 0 on success, 1 when what it waited for did not come, 2 on bad usage
// (and 3 for a tray that does not describe itself, as the shipped program).
#include "tests/shell/tray_client.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

void print(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

std::chrono::milliseconds limitArg(const std::vector<std::string>& args, std::size_t i, int fallbackMs) {
    return std::chrono::milliseconds(i < args.size() ? std::atoi(args[i].c_str()) : fallbackMs);
}

std::string windowText(HWND w) {
    wchar_t buffer[2048] = {};
    SendMessageTimeoutW(w, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 2000, nullptr);
    return narrow(buffer);
}

HWND findBox(const std::string& title, std::chrono::milliseconds limit) {
    const std::wstring t = wide(title);
    return trayClient::waitForWindow(
        [&] {
            HWND w = FindWindowW(L"#32770", t.c_str());
            return w != nullptr && IsWindowVisible(w) ? w : nullptr;
        },
        limit);
}

BOOL CALLBACK collectStatic(HWND child, LPARAM out) {
    wchar_t cls[64] = {};
    GetClassNameW(child, cls, 64);
    if (lstrcmpiW(cls, L"Static") == 0) {
        const std::string text = windowText(child);
        if (!text.empty()) *reinterpret_cast<std::string*>(out) += text + "\n";
    }
    return TRUE;
}

// A stand-in notification area that refuses every request, as while Explorer
// is away, or takes every request, as a new one does: Shell_NotifyIcon finds
// the topmost "Shell_TrayWnd" window and hands it each request (NIM_ADD,
// NIM_SETVERSION, ...; the code is dwData) with WM_COPYDATA.
constexpr const wchar_t* standInTrayTitle = L"Stand-in notification area";
bool standInAccepts = false;
std::vector<ULONG_PTR> standInRequests;

LRESULT CALLBACK standInTrayProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_COPYDATA) {
        standInRequests.push_back(reinterpret_cast<const COPYDATASTRUCT*>(lp)->dwData);
        return standInAccepts;
    }
    return DefWindowProcW(w, m, wp, lp);
}

// The events that tests send as the notification area, by name.
UINT iconEventCode(const std::string& name) {
    if (name == "LBUTTONUP") return WM_LBUTTONUP;
    if (name == "RBUTTONUP") return WM_RBUTTONUP;
    if (name == "SELECT") return NIN_SELECT;
    if (name == "KEYSELECT") return NIN_KEYSELECT;
    if (name == "CONTEXTMENU") return WM_CONTEXTMENU;
    return 0;
}

// The tray's own popup menu, once it shows.
HWND trayPopup(HWND tray, std::chrono::milliseconds limit) {
    DWORD trayProcess = 0;
    GetWindowThreadProcessId(tray, &trayProcess);
    return trayClient::waitForWindow(
        [&]() -> HWND {
            for (HWND w : trayClient::popupMenus()) {
                DWORD owner = 0;
                GetWindowThreadProcessId(w, &owner);
                if (owner == trayProcess && IsWindowVisible(w)) return w;
            }
            return nullptr;
        },
        limit);
}

WORD keyCode(const std::string& name) {
    if (name == "DOWN") return VK_DOWN;
    if (name == "UP") return VK_UP;
    if (name == "RETURN") return VK_RETURN;
    if (name == "ESCAPE") return VK_ESCAPE;
    return 0;
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    const std::string& command = args[0];

    if (command == "describe") { // describe [LIMIT_MS]: 3 when the tray took the request and did not answer
        HWND tray = trayClient::findTray(limitArg(args, 1, 10000));
        if (tray == nullptr) return 1;
        bool handled = false;
        const std::string text = trayClient::describe(tray, &handled);
        if (text.empty()) return handled ? 3 : 1;
        print(text);
        return 0;
    }
    // refusing-tray|accepting-tray [LIMIT_MS]: prints "ready", and once closed
    // the codes of the requests it had, on one line
    if (command == "refusing-tray" || command == "accepting-tray") {
        standInAccepts = command == "accepting-tray";
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = standInTrayProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"Shell_TrayWnd";
        if (!RegisterClassExW(&wc)) return 1;
        HWND w = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Shell_TrayWnd", standInTrayTitle, WS_POPUP, 0,
                                 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (w == nullptr || FindWindowW(L"Shell_TrayWnd", nullptr) != w) return 1;
        print("ready\n");
        const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(limitArg(args, 1, 60000).count());
        for (ULONGLONG now = GetTickCount64(); now < end && IsWindow(w); now = GetTickCount64()) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        }
        if (IsWindow(w)) DestroyWindow(w);
        std::string codes;
        for (ULONG_PTR code : standInRequests) codes += std::to_string(code) + " ";
        print(codes + "\n");
        return 0;
    }
    if (command == "end-stand-in-tray") { // closes the stand-in notification area
        HWND w = FindWindowW(L"Shell_TrayWnd", standInTrayTitle);
        if (w == nullptr) return 1;
        PostMessageW(w, WM_CLOSE, 0, 0);
        return 0;
    }
    if (command == "taskbar-created") { // what a new notification area broadcasts
        HWND tray = trayClient::findTray(5s);
        if (tray == nullptr) return 1;
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
        return 0;
    }
    if (command == "click") { // click ID: what choosing the item in the menu sends
        if (args.size() < 2) return 2;
        HWND tray = trayClient::findTray(5s);
        if (tray == nullptr) return 1;
        PostMessageW(tray, WM_COMMAND, static_cast<WPARAM>(std::stoul(args[1])), 0);
        return 0;
    }
    if (command == "open-menu") { // open-menu [left|right]: a click on the icon
        HWND tray = trayClient::findTray(5s);
        if (tray == nullptr) return 1;
        trayClient::clickIcon(tray, args.size() > 1 && args[1] == "left" ? WM_LBUTTONUP : WM_RBUTTONUP);
        return trayClient::findPopupMenu(5s) != nullptr ? 0 : 1;
    }
    if (command == "menu-open") { // menu-open [LIMIT_MS]: the tray's own popup menu is showing
        HWND tray = trayClient::findTray(5s);
        if (tray == nullptr) return 1;
        return trayPopup(tray, limitArg(args, 1, 5000)) != nullptr ? 0 : 1;
    }
    if (command == "menu-rect") { // menu-rect [LIMIT_MS]: prints "LEFT TOP RIGHT BOTTOM" of the tray's open menu
        HWND tray = trayClient::findTray(5s);
        if (tray == nullptr) return 1;
        HWND popup = trayPopup(tray, limitArg(args, 1, 5000));
        RECT r = {};
        if (popup == nullptr || !GetWindowRect(popup, &r)) return 1;
        print(std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
              std::to_string(r.bottom) + "\n");
        return 0;
    }
    if (command == "icon-events") { // icon-events X Y EVENT...: what the notification area reports, at (X, Y)
        if (args.size() < 4) return 2;
        HWND tray = trayClient::findTray(5s);
        if (tray == nullptr) return 1;
        const POINT at = {std::atoi(args[1].c_str()), std::atoi(args[2].c_str())};
        for (std::size_t i = 3; i < args.size(); ++i) {
            const UINT event = iconEventCode(args[i]);
            if (event == 0) return 2;
            trayClient::sendIconEvent(tray, event, at);
        }
        return 0;
    }
    if (command == "keys") { // keys NAME...: presses keys in the open menu
        HWND popup = trayClient::findPopupMenu(5s);
        if (popup == nullptr) return 1;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const WORD key = keyCode(args[i]);
            if (key == 0) return 2;
            trayClient::pressKey(popup, key);
            Sleep(50);
        }
        return 0;
    }
    if (command == "menu-closed") { // menu-closed [LIMIT_MS]
        HWND open = trayClient::waitForWindow(
            [] { return trayClient::visiblePopupMenu() != nullptr ? nullptr : GetDesktopWindow(); },
            limitArg(args, 1, 5000));
        return open != nullptr ? 0 : 1;
    }
    if (command == "menus") { // menus: one line per popup menu window, "visible|hidden PROCESS THREAD"
        std::string out;
        for (HWND w : trayClient::popupMenus()) {
            DWORD process = 0;
            const DWORD thread = GetWindowThreadProcessId(w, &process);
            out += std::string(IsWindowVisible(w) ? "visible " : "hidden ") + std::to_string(process) + " " +
                   std::to_string(thread) + "\n";
        }
        print(out);
        return 0;
    }
    if (command == "box") { // box TITLE [LIMIT_MS] [dismiss]: prints the box's texts
        if (args.size() < 2) return 2;
        HWND box = findBox(args[1], limitArg(args, 2, 10000));
        if (box == nullptr) return 1;
        std::string texts;
        EnumChildWindows(box, collectStatic, reinterpret_cast<LPARAM>(&texts));
        print(texts);
        if (args.size() > 3 && args[3] == "dismiss") PostMessageW(box, WM_COMMAND, IDOK, 0);
        return 0;
    }
    if (command == "children") { // children TITLE: id, class and text of every child window of a box
        if (args.size() < 2) return 2;
        HWND box = findBox(args[1], 10s);
        if (box == nullptr) return 1;
        std::string out;
        EnumChildWindows(
            box,
            [](HWND child, LPARAM p) -> BOOL {
                wchar_t cls[64] = {};
                GetClassNameW(child, cls, 64);
                *reinterpret_cast<std::string*>(p) += std::to_string(GetDlgCtrlID(child)) + "\t" + narrow(cls) +
                                                      "\t" + windowText(child) + "\n";
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&out));
        print(out);
        return 0;
    }
    if (command == "close-window") { // close-window TEXT [LIMIT_MS]: a visible top-level window whose title holds TEXT
        if (args.size() < 2) return 2;
        struct search {
            std::wstring text;
            HWND found = nullptr;
        } state{wide(args[1])};
        const auto find = [&]() -> HWND {
            state.found = nullptr;
            EnumWindows(
                [](HWND w, LPARAM p) -> BOOL {
                    auto* s = reinterpret_cast<search*>(p);
                    wchar_t title[512] = {};
                    GetWindowTextW(w, title, 512);
                    if (IsWindowVisible(w) && std::wstring(title).find(s->text) != std::wstring::npos) {
                        s->found = w;
                        return FALSE;
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&state));
            return state.found;
        };
        HWND w = trayClient::waitForWindow(find, limitArg(args, 2, 10000));
        if (w == nullptr) return 1;
        wchar_t title[512] = {};
        GetWindowTextW(w, title, 512);
        print(narrow(title) + "\n");
        PostMessageW(w, WM_CLOSE, 0, 0);
        return 0;
    }
    if (command == "dialog-cancel") { // dialog-cancel TITLE
        if (args.size() < 2) return 2;
        HWND box = findBox(args[1], 10s);
        if (box == nullptr) return 1;
        PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
        return 0;
    }
    if (command == "dialog-pick") { // dialog-pick TITLE PATH: types the name and presses Open
        if (args.size() < 3) return 2;
        HWND box = findBox(args[1], 10s);
        if (box == nullptr) return 1;
        // The file name field: edt1 (0x480) in the old-style dialog, an edit
        // inside cmb13 (0x47c) in the Explorer-style one.
        HWND name = nullptr;
        EnumChildWindows(
            box,
            [](HWND child, LPARAM p) -> BOOL {
                wchar_t cls[16] = {};
                GetClassNameW(child, cls, 16);
                const int id = GetDlgCtrlID(child);
                if (lstrcmpiW(cls, L"Edit") == 0 && (id == 0x480 || id == 0x47c)) {
                    *reinterpret_cast<HWND*>(p) = child;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&name));
        if (name == nullptr) return 1;
        const std::wstring path = wide(args[2]);
        SendMessageTimeoutW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()), SMTO_ABORTIFHUNG, 2000,
                            nullptr);
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
        return 0;
    }
    if (command == "volatile-key") { // volatile-key PATH: under HKEY_CURRENT_USER
        if (args.size() < 2) return 2;
        HKEY key = nullptr;
        const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, wide(args[1]).c_str(), 0, nullptr,
                                               REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) return 1;
        RegCloseKey(key);
        return 0;
    }
    if (command == "reg-value") { // reg-value PATH NAME: prints "TYPE BYTES DATA"; NAME "" is the default
        if (args.size() < 3) return 2;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(args[1]).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
            return 1;
        }
        // The stored bytes as they are, to see whether the terminator was counted.
        DWORD type = 0, bytes = 0;
        const std::wstring name = wide(args[2]);
        LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes);
        std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1, L'\0');
        if (status == ERROR_SUCCESS) {
            status = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes);
        }
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return 1;
        print(std::to_string(type) + " " + std::to_string(bytes) + " " + narrow(data.data()) + "\n");
        return 0;
    }
    if (command == "delete-tree") { // delete-tree PATH: under HKEY_CURRENT_USER
        if (args.size() < 2) return 2;
        const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, wide(args[1]).c_str());
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? 0 : 1;
    }
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY); // line feeds as they are
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
    return run(args);
}
