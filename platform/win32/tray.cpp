// The notification-area icon on Windows. A hidden window on the loop's thread
// owns the icon and its popup menu; other threads change a model under a
// mutex and post a message, and only the window's thread touches the icon,
// the menu and the window.
#include "platform/win32/tray_state.hpp"

#include "base/log.hpp"
#include "platform/win32/winerror.hpp"

#include <shellapi.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace halvoren::platform {

namespace {

using trayMessages::iconId;
using trayMessages::windowClassName;
constexpr UINT trayCallback = trayMessages::iconEvent;
constexpr UINT trayChanged = trayMessages::modelChanged;
constexpr UINT trayEnd = trayMessages::endLoop;

constexpr UINT retryTimerId = 1; // re-adds the icon while the notification area is missing
constexpr std::size_t tooltipUnits = 127; // szTip holds 128 units with the terminator

} // namespace

trayState& trayState::get() {
    static trayState* s = new trayState; // other threads may still change it while the process ends
    return *s;
}

namespace {

trayState& state() { return trayState::get(); }

void notifyWindow(trayState& s, UINT message) {
    // Caller holds s.mu.
    if (s.window != nullptr) PostMessageW(s.window, message, 0, 0);
}

std::wstring menuText(const std::string& title) {
    // A single '&' would underline the next letter instead of showing itself.
    std::wstring text;
    for (wchar_t c : wide(title)) {
        text += c;
        if (c == L'&') text += L'&';
    }
    return text;
}

} // namespace

void rebuildMenu(trayState& s) {
    struct entry {
        std::wstring text;
        UINT flags;
        UINT id;
    };
    std::vector<entry> entries;
    {
        std::lock_guard lock(s.mu);
        for (const trayItemRef& item : s.entries) {
            if (!item) entries.push_back({L"", MF_SEPARATOR, 0});
            else entries.push_back({menuText(item->title), UINT(item->disabled ? MF_GRAYED : MF_ENABLED), item->id});
        }
    }
    while (GetMenuItemCount(s.menu) > 0) {
        if (!DeleteMenu(s.menu, 0, MF_BYPOSITION)) {
            logf("could not update the tray menu: %v", winError("DeleteMenu", "", GetLastError()));
            return;
        }
    }
    for (const entry& e : entries) {
        if (!AppendMenuW(s.menu, e.flags, e.id, e.flags == MF_SEPARATOR ? nullptr : e.text.c_str())) {
            logf("could not update the tray menu: %v", winError("AppendMenuW", "", GetLastError()));
            return;
        }
    }
}

namespace {

// The icon and tooltip of the model, with the version and text they stand for.
struct iconRequest {
    NOTIFYICONDATAW data = {};
    unsigned iconVersion = 0;
    std::wstring tooltip;
};

iconRequest iconData(trayState& s, HWND window) {
    iconRequest r;
    NOTIFYICONDATAW& data = r.data;
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = iconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = trayCallback;
    std::lock_guard lock(s.mu);
    data.hIcon = s.icon;
    r.iconVersion = s.iconVersion;
    r.tooltip = s.tooltip;
    std::wmemcpy(data.szTip, s.tooltip.c_str(), s.tooltip.size());
    data.szTip[s.tooltip.size()] = L'\0';
    return r;
}

void noteShown(trayState& s, const iconRequest& r) {
    s.shownIconVersion = r.iconVersion;
    s.shownTooltip = r.tooltip;
    ++s.iconUpdates;
}

// Asks the notification area for version 4 of its protocol, under which it
// reports the keyboard's activations of the icon as well as the mouse's. It
// must be asked after every NIM_ADD. A notification area that refuses keeps
// reporting the mouse buttons alone.
void declareVersion(trayState& s, HWND window) {
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = iconId;
    data.uVersion = NOTIFYICON_VERSION_4;
    s.version4 = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    if (!s.version4) {
        logf("the notification area refused version 4, so the tray menu opens on mouse clicks only: %v",
             winError("Shell_NotifyIconW", "", GetLastError()));
    }
}

void callReadyOnce(trayState& s) {
    if (s.readyCalled) return;
    s.readyCalled = true;
    s.untilReady.reset();
    if (s.onReady) std::exchange(s.onReady, nullptr)();
}

// Adds the icon; once that has worked the first time, the ready callback
// is called. Until the notification area exists (early at log-on, or after it
// crashed) a timer keeps trying.
void addIcon(trayState& s, HWND window) {
    iconRequest r = iconData(s, window);
    if (!Shell_NotifyIconW(NIM_ADD, &r.data)) {
        // The icon may be there already (a repeated TaskbarCreated): modify it.
        if (!Shell_NotifyIconW(NIM_MODIFY, &r.data)) {
            const DWORD code = GetLastError();
            SetTimer(window, retryTimerId, 2000, nullptr);
            // One line per outage, not one per retry.
            if (!s.outageLogged) logf("could not add the tray icon: %v", winError("Shell_NotifyIconW", "", code));
            s.outageLogged = true;
            s.iconShown = false;
            return;
        }
    }
    KillTimer(window, retryTimerId);
    s.outageLogged = false;
    s.iconShown = true;
    noteShown(s, r);
    declareVersion(s, window);
    callReadyOnce(s);
}

// Gives the notification area the icon and tooltip of the model when either
// changed (menu changes leave them alone); then destroys replaced icons.
// While the notification area is away (Explorer restarting), one failure is
// logged; TaskbarCreated brings the icon back with whatever is current.
void applyIcon(trayState& s, HWND window) {
    if (s.iconShown) {
        iconRequest r = iconData(s, window);
        if (r.iconVersion != s.shownIconVersion || r.tooltip != s.shownTooltip) {
            if (Shell_NotifyIconW(NIM_MODIFY, &r.data)) {
                noteShown(s, r);
                s.outageLogged = false;
            } else {
                const DWORD code = GetLastError();
                if (!s.outageLogged) {
                    logf("could not update the tray icon: %v", winError("Shell_NotifyIconW", "", code));
                }
                s.outageLogged = true;
            }
        }
    }
    std::vector<HICON> retired;
    {
        std::lock_guard lock(s.mu);
        retired.swap(s.retiredIcons);
    }
    for (HICON icon : retired) DestroyIcon(icon);
}

// Opens the menu at `anchor`, or at the pointer when there is none.
void showMenu(trayState& s, HWND window, std::optional<POINT> anchor) {
    if (s.tracking) return;
    rebuildMenu(s);
    POINT at = {};
    if (anchor) at = *anchor;
    else GetCursorPos(&at);
    // Without becoming the foreground window first, the menu would not close
    // when the user clicks elsewhere.
    SetForegroundWindow(window);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    s.tracking = true;
    s.menuStale = false;
    if (!TrackPopupMenuEx(s.menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, window, nullptr)) {
        logf("could not show the tray menu: %v", winError("TrackPopupMenuEx", "", GetLastError()));
    }
    s.tracking = false;
    // Changes that came while the menu was open (it is never rebuilt while
    // the system tracks it).
    if (s.menuStale) {
        s.menuStale = false;
        rebuildMenu(s);
    }
    // Lets the menu close properly on the next click elsewhere.
    PostMessageW(window, WM_NULL, 0, 0);
}

// What the notification area reports about the icon. Under version 4 a click
// comes as the button's messages and then NIN_SELECT (left button) or
// WM_CONTEXTMENU (right button), and the keyboard sends NIN_KEYSELECT (Enter,
// Space) or WM_CONTEXTMENU (the menu key, Shift+F10) with the icon's position
// in wParam. The menu opens once per activation: at the pointer for the
// mouse, as the user expects, and at the icon for the keyboard.
void iconEvent(trayState& s, HWND window, UINT event, WPARAM where) {
    const bool afterRightButton = s.afterRightButton;
    s.afterRightButton = event == WM_RBUTTONUP;
    if (!s.version4) {
        if (event == WM_LBUTTONUP || event == WM_RBUTTONUP) showMenu(s, window, std::nullopt);
        return;
    }
    const POINT icon = {static_cast<short>(LOWORD(where)), static_cast<short>(HIWORD(where))};
    if (event == NIN_SELECT) showMenu(s, window, std::nullopt);
    else if (event == NIN_KEYSELECT) showMenu(s, window, icon);
    // Only the right button's release tells the mouse's WM_CONTEXTMENU from
    // the keyboard's.
    else if (event == WM_CONTEXTMENU) showMenu(s, window, afterRightButton ? std::nullopt : std::optional(icon));
}

void handleClick(trayState& s, UINT id) {
    std::function<void()> onClick;
    {
        std::lock_guard lock(s.mu);
        for (const trayItemRef& item : s.entries) {
            if (item && item->id == id) {
                // The menu shows the item greyed, but a command can still
                // come from a menu built before the change.
                if (!item->disabled) onClick = item->onClick;
                break;
            }
        }
    }
    // Outside the lock: the callback may change the menu.
    if (onClick) onClick();
}


LRESULT CALLBACK trayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    trayState& s = state();
    if (message == s.taskbarCreated && s.taskbarCreated != 0) {
        // The notification area was made anew (Explorer restarted): our icon is gone.
        s.iconShown = false;
        addIcon(s, window);
        return 0;
    }
    switch (message) {
    case trayCallback:
        iconEvent(s, window, LOWORD(lParam), wParam);
        return 0;
    case trayChanged:
        applyIcon(s, window);
        if (s.tracking) s.menuStale = true;
        else rebuildMenu(s);
        return 0;
    case WM_CLOSE:
        // Someone asked the program to close (taskkill without /F, for
        // one): that is a request to quit, which ends the loop in its turn.
        if (s.onInterrupt) s.onInterrupt();
        return 0;
    case trayEnd:
        if (s.tracking) {
            // Close the open menu first; its loop runs inside ours.
            EndMenu();
            PostMessageW(window, trayEnd, 0, 0);
            return 0;
        }
        KillTimer(window, retryTimerId);
        if (s.iconShown) {
            NOTIFYICONDATAW data = {};
            data.cbSize = sizeof data;
            data.hWnd = window;
            data.uID = iconId;
            Shell_NotifyIconW(NIM_DELETE, &data);
            s.iconShown = false;
        }
        DestroyWindow(window);
        return 0;
    case WM_TIMER:
        if (wParam == retryTimerId) addIcon(s, window);
        return 0;
    case WM_COMMAND:
        if (HIWORD(wParam) == 0) handleClick(s, LOWORD(wParam));
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return s.otherMessages(window, message, wParam, lParam);
    }
}

BOOL WINAPI consoleInterrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    // This runs on a thread the system made for it; the callback only asks
    // for the quit and returns.
    trayState& s = state();
    if (s.onInterrupt) s.onInterrupt();
    return TRUE;
}

// The image of the executable's icon group "APP" that the system picks for
// the small-icon size, the size the notification area shows. That size
// follows the display's DPI (the program declares itself DPI-aware): 16, 24,
// 32 and 48 pixels have images of their own, sizes between get the system's
// nearest, scaled.
result<std::string_view> programIconImage() {
    const HMODULE self = GetModuleHandleW(nullptr);
    const auto resource = [self](const wchar_t* name, const wchar_t* type) -> result<std::string_view> {
        HRSRC found = FindResourceW(self, name, type);
        if (found == nullptr) return winError("FindResourceW", "", GetLastError());
        HGLOBAL loaded = LoadResource(self, found);
        const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
        if (bytes == nullptr) return winError("LoadResource", "", GetLastError());
        return std::string_view(static_cast<const char*>(bytes), SizeofResource(self, found));
    };
    result<std::string_view> group = resource(L"APP", RT_GROUP_ICON);
    if (!group) return group.err();
    auto* directory = reinterpret_cast<BYTE*>(const_cast<char*>(group->data()));
    const int id = LookupIconIdFromDirectoryEx(directory, TRUE, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR);
    if (id == 0) return winError("LookupIconIdFromDirectoryEx", "", GetLastError());
    return resource(MAKEINTRESOURCEW(id), RT_ICON);
}

result<HICON> iconFromImage(std::string_view image) {
    auto* bytes = reinterpret_cast<BYTE*>(const_cast<char*>(image.data()));
    HICON icon = CreateIconFromResourceEx(bytes, static_cast<DWORD>(image.size()), TRUE, 0x00030000,
                                          GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                          LR_DEFAULTCOLOR);
    if (icon == nullptr) return winError("CreateIconFromResourceEx", "", GetLastError());
    return icon;
}

// Until the shell sets the icon: the executable's own, else the system's.
HICON defaultIcon() {
    result<std::string_view> image = programIconImage();
    result<HICON> own = image ? iconFromImage(*image) : image.err();
    return own ? *own : CopyIcon(LoadIconW(nullptr, IDI_APPLICATION));
}

} // namespace

void runTrayLoop(const boost::asio::any_io_executor& waits, std::function<void()> onReady,
                 std::function<void()> onInterrupt) {
    trayState& s = state();
    s.onReady = std::move(onReady);
    s.onInterrupt = std::move(onInterrupt);
    s.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    s.untilReady.emplace(waits, "the tray window and the notification area to take the tray icon");

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = trayWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = windowClassName;
    if (!RegisterClassExW(&windowClass)) {
        logf("could not create the tray window: %v", winError("RegisterClassExW", "", GetLastError()));
        return;
    }
    // A hidden top-level window rather than a message-only one: only
    // top-level windows hear the TaskbarCreated broadcast.
    HWND window = CreateWindowExW(0, windowClassName, L"Halvoren Companion", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, nullptr);
    if (window == nullptr) {
        logf("could not create the tray window: %v", winError("CreateWindowExW", "", GetLastError()));
        return;
    }
    s.menu = CreatePopupMenu();
    if (s.menu == nullptr) {
        logf("could not create the tray menu: %v", winError("CreatePopupMenu", "", GetLastError()));
        DestroyWindow(window);
        return;
    }
    {
        std::lock_guard lock(s.mu);
        if (s.icon == nullptr) s.icon = defaultIcon();
        s.window = window;
        if (s.endRequested) PostMessageW(window, trayEnd, 0, 0);
    }
    SetConsoleCtrlHandler(consoleInterrupt, TRUE);
    addIcon(s, window);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    std::lock_guard lock(s.mu);
    s.window = nullptr;
    s.ended = true;
}

void endTrayLoop() {
    trayState& s = state();
    std::lock_guard lock(s.mu);
    if (s.endRequested) return;
    s.endRequested = true;
    notifyWindow(s, trayEnd);
}

void setTrayIcon() {
    result<std::string_view> image = programIconImage();
    result<HICON> icon = image ? iconFromImage(*image) : image.err();
    if (!icon) {
        logf("could not load the tray icon: %v", icon.err());
        return;
    }
    trayState& s = state();
    std::lock_guard lock(s.mu);
    if (s.icon != nullptr) s.retiredIcons.push_back(s.icon);
    s.icon = *icon;
    ++s.iconVersion;
    notifyWindow(s, trayChanged);
}

void setTrayTooltip(const std::string& text) {
    std::wstring tip = wide(text);
    if (tip.size() > tooltipUnits) {
        tip.resize(tooltipUnits);
        // Never keep half of a surrogate pair.
        if (tip.back() >= 0xD800 && tip.back() <= 0xDBFF) tip.pop_back();
    }
    trayState& s = state();
    std::lock_guard lock(s.mu);
    s.tooltip = std::move(tip);
    notifyWindow(s, trayChanged);
}

trayItemRef addMenuItem(const std::string& title, const std::string& tooltip, std::function<void()> onClick) {
    auto item = std::make_shared<trayItem>();
    item->title = title;
    item->tooltip = tooltip;
    item->onClick = std::move(onClick);
    trayState& s = state();
    std::lock_guard lock(s.mu);
    item->id = s.nextId++;
    s.entries.push_back(item);
    notifyWindow(s, trayChanged);
    return item;
}

void addMenuSeparator() {
    trayState& s = state();
    std::lock_guard lock(s.mu);
    s.entries.push_back(nullptr);
    notifyWindow(s, trayChanged);
}

void disableMenuItem(const trayItemRef& item) {
    if (!item) return;
    trayState& s = state();
    std::lock_guard lock(s.mu);
    item->disabled = true;
    notifyWindow(s, trayChanged);
}

void setMenuItemTitle(const trayItemRef& item, const std::string& title) {
    if (!item) return;
    trayState& s = state();
    std::lock_guard lock(s.mu);
    item->title = title;
    notifyWindow(s, trayChanged);
}

} // namespace halvoren::platform
