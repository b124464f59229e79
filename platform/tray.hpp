// The notification-area (tray) facility: an icon with a tooltip and a menu,
// driven by a loop on the main thread. Where the system has no tray (Linux
// without a session bus), the loop only waits until it is ended, and the
// icon and menu calls only keep their state.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace halvoren::platform {

struct trayItem; // owned by the facility; the caller holds it to change it
using trayItemRef = std::shared_ptr<trayItem>;

// Runs the loop on the calling (main) thread. Once the icon and the empty
// menu exist, `onReady` is called once on the loop's thread (on Linux at
// once: the item joins the session bus after it, and the loop then
// publishes what was set up meanwhile). `onInterrupt` is called when the
// system asks the program to stop (SIGINT/SIGTERM, a console's Ctrl+C, a
// request to close the window), on the loop's thread or on one the system
// made for it. Both must return at once: the loop does nothing else while
// they run. A start that waits long for the system tells of it through a
// timer on `waits` (the program's own loop). Returns after endTrayLoop.
void runTrayLoop(const boost::asio::any_io_executor& waits, std::function<void()> onReady,
                 std::function<void()> onInterrupt);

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
// `onClick` (may be empty) is called on the loop's thread for each click on
// the item while it is enabled, and must return at once. What a click
// means while earlier work for the item still runs is the caller's to
// decide.
trayItemRef addMenuItem(const std::string& title, const std::string& tooltip, std::function<void()> onClick);
void addMenuSeparator();
void disableMenuItem(const trayItemRef& item);
void setMenuItemTitle(const trayItemRef& item, const std::string& title);

} // namespace halvoren::platform
