// The Windows tray's state, shared by the tray itself (tray.cpp) and the
// description that only its test build adds (tray_describe.cpp).
#pragma once

#include "base/startupwait.hpp"
#include "platform/tray.hpp"
#include "platform/win32/tray_messages.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::platform {

struct trayItem {
    UINT id = 0;
    std::string title;
    std::string tooltip; // kept with the item; the Windows menu has no place for it
    bool disabled = false;
    std::function<void()> onClick; // called on the window's thread; may be empty
};

struct trayState {
    // The one tray of the program.
    static trayState& get();

    std::mutex mu;

    // Guarded by mu; written by any thread.
    HWND window = nullptr;
    bool endRequested = false;
    bool ended = false;
    std::vector<trayItemRef> entries; // in menu order; null stands for a separator
    UINT nextId = 100;                // the menu's command ids, one per item
    HICON icon = nullptr;             // the icon to show; owned here
    unsigned iconVersion = 0;         // counts changes of `icon`
    std::vector<HICON> retiredIcons;  // replaced icons, destroyed by the window's thread
    std::wstring tooltip;

    // The window's thread only.
    HMENU menu = nullptr;
    bool iconShown = false;
    bool version4 = false;            // the notification area took NOTIFYICON_VERSION_4
    bool afterRightButton = false;    // the icon's last event was the right button's release
    unsigned shownIconVersion = 0;    // what the notification area was last given
    std::wstring shownTooltip;
    unsigned iconUpdates = 0;         // successful NIM_ADD and NIM_MODIFY calls
    bool outageLogged = false;        // one log line while the notification area is away
    bool readyCalled = false;
    bool tracking = false;
    bool menuStale = false;           // the model changed while the menu was open
    UINT taskbarCreated = 0;
    std::function<void()> onReady;
    std::function<void()> onInterrupt;
    // From the loop's start until the ready callback: the companion starts
    // only once the notification area has taken the icon.
    std::optional<startupWait> untilReady;

    // Where the window sends the messages the tray itself has no use for.
    // The test build puts its description request in front of the default
    // handling here, before the program starts; the shipped program has
    // only the default.
    WNDPROC otherMessages = DefWindowProcW;
};

// Brings the Windows menu in line with the model. The window's thread only.
void rebuildMenu(trayState& s);

} // namespace halvoren::platform
