// The tray window's class name and private messages, shared with the tools
// that drive the tray from outside (the tests).
#pragma once

#include <windows.h>

namespace halvoren::platform::trayMessages {

inline constexpr const wchar_t* windowClassName = L"HalvorenCompanionTray";
inline constexpr UINT iconId = 1; // the icon is known by window and id, never by GUID

// The notification area reports what the user does to the icon with this
// message. The tray asks for NOTIFYICON_VERSION_4 of its protocol: LOWORD(lParam)
// is the event (WM_RBUTTONUP, NIN_SELECT, NIN_KEYSELECT, WM_CONTEXTMENU, ...),
// HIWORD(lParam) the icon's id, and wParam the point where it happened (the
// icon's position for the keyboard's events). The other messages come from
// threads that changed the model or asked the loop to end.
inline constexpr UINT iconEvent = WM_APP + 1;
inline constexpr UINT modelChanged = WM_APP + 2;
inline constexpr UINT endLoop = WM_APP + 3;

// A WM_COPYDATA request (dwData) for a description of the icon and the menu
// as they stand; the answer goes back to the requesting window (wParam) as
// WM_COPYDATA with `description`. One line per entry: "icon\tshown|missing\t
// TOOLTIP\tUPDATES" (UPDATES counts the icon and tooltip handed to the
// notification area), then "item\tID\tenabled|disabled\tTITLE\tTOOLTIP" or
// "separator". Another process cannot read a menu (Wine keeps menus per
// process), so the tests read the real menu this way. Only the test build of
// the tray (tray_describe.cpp) answers; the shipped program ignores it.
inline constexpr ULONG_PTR describeRequest = 0x48544452; // "HTDR"
inline constexpr ULONG_PTR description = 0x48544441;     // "HTDA"

} // namespace halvoren::platform::trayMessages
