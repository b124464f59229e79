// The Win32 tray facility, run for real: the hidden window, the icon, the
// menu as Windows holds it, clicks through the real popup menu as callbacks
// on the loop's thread, and the end of the loop. Needs a display (the tests
// run under Xvfb).
#include "platform/tray.hpp"
#include "tests/shell/tray_client.hpp"
#include "tests/unit/testutil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

using namespace halvoren;
using namespace std::chrono_literals;

namespace {

struct menuLine {
    std::string kind, id, state, title, tooltip;
    int iconUpdates = -1; // on the icon line: how often icon and tooltip were handed over
};

std::vector<menuLine> parse(const std::string& text) {
    std::vector<menuLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        f.resize(5);
        if (f[0] == "icon") lines.push_back({f[0], "", f[1], "", f[2], f[3].empty() ? -1 : std::stoi(f[3])});
        else lines.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    return lines;
}

int iconUpdates(HWND tray) {
    const std::vector<menuLine> lines = parse(trayClient::describe(tray));
    return lines.empty() ? -1 : lines[0].iconUpdates;
}

std::wstring menuTitle(HMENU menu, UINT position) {
    wchar_t title[256] = {};
    GetMenuStringW(menu, position, title, 256, MF_BYPOSITION);
    return title;
}

void sendClick(HWND tray, const std::string& id) {
    SendMessageW(tray, WM_COMMAND, static_cast<WPARAM>(std::stoul(id)), 0);
}

} // namespace

TEST(TrayFacility, IconMenuClicksAndEnd) {
    std::promise<void> readyPromise;
    std::future<void> ready = readyPromise.get_future();
    platform::trayItemRef status, add, quit;
    std::atomic<int> readyCalls{0}, addClicks{0}, statusClicks{0}, interrupts{0};
    // Every callback is to come on the loop's thread, this one.
    const std::thread::id loopThread = std::this_thread::get_id();
    std::atomic<int> callsOffTheLoop{0};
    const auto onLoop = [&] {
        if (std::this_thread::get_id() != loopThread) ++callsOffTheLoop;
    };

    const auto checks = [&] {
        ASSERT_EQ(ready.wait_for(10s), std::future_status::ready) << "ready callback not called";
        HWND tray = trayClient::findTray(5s);
        ASSERT_NE(tray, nullptr);

        // The icon is shown with the tooltip cut to 127 units; the menu holds
        // items and separators in order, with state and stored tooltips.
        std::vector<menuLine> lines = parse(trayClient::describe(tray));
        ASSERT_EQ(lines.size(), 5u) << trayClient::describe(tray);
        EXPECT_EQ(lines[0].kind, "icon");
        EXPECT_EQ(lines[0].state, "shown");
        EXPECT_EQ(lines[0].tooltip, std::string(127, 't'));
        EXPECT_EQ(lines[1].kind + "|" + lines[1].state + "|" + lines[1].title + "|" + lines[1].tooltip,
                  "item|disabled|Not serving any files yet|");
        EXPECT_EQ(lines[2].kind, "separator");
        EXPECT_EQ(lines[3].kind + "|" + lines[3].state + "|" + lines[3].title + "|" + lines[3].tooltip,
                  "item|enabled|Add & remove|Choose a file");
        EXPECT_EQ(lines[4].kind + "|" + lines[4].state + "|" + lines[4].title + "|" + lines[4].tooltip,
                  "item|enabled|Quit|");
        const std::string statusId = lines[1].id, addId = lines[3].id;

        // A click calls the item's callback once; a disabled item's never.
        // (What a click means while the item's work still runs is the
        // shell's rule, tested with it.)
        sendClick(tray, addId);
        EXPECT_TRUE(testutil::eventually([&] { return addClicks.load() == 1; })) << "the click did not call back";
        sendClick(tray, addId);
        sendClick(tray, statusId);
        EXPECT_TRUE(testutil::eventually([&] { return addClicks.load() == 2; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(addClicks.load(), 2);
        EXPECT_EQ(statusClicks.load(), 0);

        // The real popup menu: opened by a click on the icon, it holds the
        // same entries, and choosing "Add & remove" by keyboard clicks it.
        trayClient::clickIcon(tray);
        HWND popup = trayClient::findPopupMenu(5s);
        ASSERT_NE(popup, nullptr) << "the menu did not open";
        HMENU menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(GetMenuItemCount(menu), 4);
        EXPECT_NE(GetMenuState(menu, 0, MF_BYPOSITION) & MF_GRAYED, 0u);
        EXPECT_NE(GetMenuState(menu, 1, MF_BYPOSITION) & MF_SEPARATOR, 0u);
        for (int step = 0; step < 4 && !(GetMenuState(menu, 2, MF_BYPOSITION) & MF_HILITE); ++step) {
            trayClient::pressKey(popup, VK_DOWN);
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_NE(GetMenuState(menu, 2, MF_BYPOSITION) & MF_HILITE, 0u) << "could not select the item";
        trayClient::pressKey(popup, VK_RETURN);
        EXPECT_TRUE(testutil::eventually([&] { return addClicks.load() == 3; })) << "choosing the item did not click it";
        EXPECT_TRUE(testutil::eventually([] { return FindWindowW(L"#32768", nullptr) == nullptr ||
                                           !IsWindowVisible(FindWindowW(L"#32768", nullptr)); }));

        // Titles change in place and the state stays.
        platform::setMenuItemTitle(status, "Serving 2 files");
        lines = parse(trayClient::describe(tray));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1].title + "|" + lines[1].state, "Serving 2 files|disabled");

        // Menu changes leave icon and tooltip alone; only a real change of
        // either is handed to the notification area again.
        std::this_thread::sleep_for(300ms);
        const int updates = iconUpdates(tray);
        ASSERT_GE(updates, 1);
        platform::setMenuItemTitle(status, "Serving 3 files");
        platform::disableMenuItem(add);
        platform::setTrayTooltip(std::string(150, 't'));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(iconUpdates(tray), updates);
        // A command for the item once greyed (from a menu shown before the
        // change) calls nothing.
        sendClick(tray, addId);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(addClicks.load(), 3);
        platform::setTrayTooltip("another tooltip");
        EXPECT_TRUE(testutil::eventually([&] { return iconUpdates(tray) == updates + 1; })) << iconUpdates(tray);
        // Setting the icon again gives the notification area a new icon.
        platform::setTrayIcon();
        EXPECT_TRUE(testutil::eventually([&] { return iconUpdates(tray) == updates + 2; })) << iconUpdates(tray);

        // A change while the menu is open waits until it closes: the menu
        // the system tracks is never rebuilt under it.
        trayClient::clickIcon(tray);
        popup = trayClient::findPopupMenu(5s);
        ASSERT_NE(popup, nullptr) << "the menu did not open again";
        menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menuTitle(menu, 0), L"Serving 3 files");
        platform::setMenuItemTitle(status, "Serving 4 files");
        trayClient::describe(tray); // asks for the latest state while the menu is open
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(GetMenuItemCount(menu), 4);
        EXPECT_EQ(menuTitle(menu, 0), L"Serving 3 files") << "the open menu was rebuilt";
        trayClient::pressKey(popup, VK_ESCAPE);
        EXPECT_TRUE(testutil::eventually([&] { return menuTitle(menu, 0) == L"Serving 4 files"; }))
            << "the change did not come once the menu closed";

        // A request to close the window asks the program to stop; the loop
        // itself goes on until it is ended.
        SendMessageW(tray, WM_CLOSE, 0, 0);
        EXPECT_TRUE(testutil::eventually([&] { return interrupts.load() == 1; })) << "WM_CLOSE did not ask to stop";
        EXPECT_TRUE(IsWindow(tray));

        // A new taskbar gets the icon back.
        SendMessageW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        lines = parse(trayClient::describe(tray));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].state, "shown");

    };
    std::thread checker([&] {
        checks();
        // Ending works once, from any thread.
        platform::endTrayLoop();
        platform::endTrayLoop();
    });

    platform::runTrayLoop(
        testutil::waitLoop(), [&] {
            onLoop();
            ++readyCalls;
            platform::setTrayIcon();
            platform::setTrayTooltip(std::string(150, 't'));
            status = platform::addMenuItem("Not serving any files yet", "", [&] {
                onLoop();
                ++statusClicks;
            });
            platform::disableMenuItem(status);
            platform::addMenuSeparator();
            add = platform::addMenuItem("Add & remove", "Choose a file", [&] {
                onLoop();
                ++addClicks;
            });
            quit = platform::addMenuItem("Quit", "", nullptr);
            readyPromise.set_value();
        },
        [&] {
            onLoop();
            ++interrupts;
        });

    checker.join();
    EXPECT_EQ(readyCalls.load(), 1);
    EXPECT_EQ(callsOffTheLoop.load(), 0) << "a callback came on another thread than the loop's";
    EXPECT_EQ(FindWindowW(trayClient::msgs::windowClassName, nullptr), nullptr) << "the tray window outlived the loop";
}
