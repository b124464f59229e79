// The notification-area (tray) facility: an icon with a tooltip and a menu,
// driven by a loop on the main thread. Where the system has no tray (Linux
// without a session bus), the loop only waits until it is ended, and the
// icon and menu calls only keep their state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace halvoren::platform {

struct trayItem; // owned by the facility; shared with the tasks that wait on it
using trayItemRef = std::shared_ptr<trayItem>;

// Runs the loop on the calling (main) thread. Once the icon and the empty
// menu exist, `onReady` is called once in a task of its own (on Linux at
// once: the item joins the session bus beside it, and the loop then
// publishes what was set up meanwhile). `onInterrupt` is
// called when the system asks the program to stop (SIGINT/SIGTERM). Returns
// after endTrayLoop.
void runTrayLoop(std::function<void()> onReady, std::function<void()> onInterrupt);

// Ends the loop; the icon is removed. Works once, from any thread; later
// calls do nothing.
void endTrayLoop();

// The operations below report failures to the log, never to the caller.
// Shows the program's icon. Windows makes it from the executable's own icon
// group; the Linux desktop names the icon that the "Open with" registration
// installs into the user's icon theme, with the same images built into the
// program as pixmaps.
void setTrayIcon();
void setTrayTooltip(const std::string& text); // at most 127 UTF-16 units are kept

// A new enabled item below all earlier ones. Either text may be empty.
trayItemRef addMenuItem(const std::string& title, const std::string& tooltip);
void addMenuSeparator();
void disableMenuItem(const trayItemRef& item);
void setMenuItemTitle(const trayItemRef& item, const std::string& title);

// Blocks the calling task until the item's next click. A click that comes
// before any task has waited on the item is kept for the first wait; one
// that comes while the task is busy with an earlier click is dropped.
// Returns false once the loop has ended.
bool waitForClick(const trayItemRef& item);

} // namespace halvoren::platform
