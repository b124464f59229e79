// The test build's description of the Windows tray: the tray window answers
// a request from the tools that drive it from outside (the tests) with its
// icon and menu as they stand. Only the halvoren_tray_described library has
// this file; the shipped program's tray ignores the request.
#include "platform/win32/tray_state.hpp"

#include "platform/win32/winerror.hpp"

#include <string>

namespace halvoren::platform {

namespace {

// The menu and icon as they stand, one line each (see
// trayMessages::describeRequest).
std::string describeTray(trayState& s) {
    std::string text;
    {
        std::lock_guard lock(s.mu);
        text += "icon\t" + std::string(s.iconShown ? "shown" : "missing") + "\t" + narrow(s.tooltip) + "\t" +
                std::to_string(s.iconUpdates) + "\n";
    }
    const int count = GetMenuItemCount(s.menu);
    for (int i = 0; i < count; ++i) {
        wchar_t title[256] = {};
        MENUITEMINFOW info = {};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
        info.dwTypeData = title;
        info.cch = 255;
        if (!GetMenuItemInfoW(s.menu, static_cast<UINT>(i), TRUE, &info)) continue;
        if (info.fType & MFT_SEPARATOR) {
            text += "separator\n";
            continue;
        }
        std::string tooltip;
        {
            std::lock_guard lock(s.mu);
            for (const trayItemRef& item : s.entries) {
                if (item && item->id == info.wID) tooltip = item->tooltip;
            }
        }
        const bool disabled = (info.fState & (MFS_DISABLED | MFS_GRAYED)) != 0;
        const std::string raw = narrow(title);
        std::string shown; // as the menu shows it: "&&" is one '&'
        for (std::size_t k = 0; k < raw.size(); ++k) {
            shown += raw[k];
            if (raw[k] == '&' && k + 1 < raw.size() && raw[k + 1] == '&') ++k;
        }
        text += "item\t" + std::to_string(info.wID) + "\t" + std::string(disabled ? "disabled" : "enabled") + "\t" +
                shown + "\t" + tooltip + "\n";
    }
    return text;
}

void answerDescription(trayState& s, HWND window, HWND requester) {
    if (!IsWindow(requester)) return;
    // Changes posted before the request may not have been handled yet: a
    // sent message comes first. The open menu shows what it showed.
    if (s.tracking) s.menuStale = true;
    else rebuildMenu(s);
    const std::string text = describeTray(s);
    COPYDATASTRUCT answer = {};
    answer.dwData = trayMessages::description;
    answer.cbData = static_cast<DWORD>(text.size());
    answer.lpData = const_cast<char*>(text.data());
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(requester, WM_COPYDATA, reinterpret_cast<WPARAM>(window),
                        reinterpret_cast<LPARAM>(&answer), SMTO_ABORTIFHUNG, 2000, &ignored);
}

// The tray window's handling of the messages the tray itself leaves alone,
// with the description request in front.
LRESULT CALLBACK describingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        const auto* request = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (request == nullptr || request->dwData != trayMessages::describeRequest) return FALSE;
        answerDescription(trayState::get(), window, reinterpret_cast<HWND>(wParam));
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Set before main runs, and so before the tray window exists. The library is
// linked as objects, so this file is always part of the program that links it.
const bool describing = [] {
    trayState::get().otherMessages = describingWindowProc;
    return true;
}();

} // namespace

} // namespace halvoren::platform
