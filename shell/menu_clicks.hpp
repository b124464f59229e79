// What a click on a tray menu item does, decided in one place for every item:
// its action runs on the program's own loop, a click while that action still
// runs is dropped, a click before the core runs is kept for the start, and a
// greyed item does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace halvoren {

namespace asio = boost::asio;

// An item's action: a coroutine on the loop, which hands what blocks (a
// file dialog, adding a file, opening a page) to the pool with blockingCall.
// Its parameters are its own: the function returns a fresh coroutine each
// time, so that no capture of a lambda has to outlive the call.
using menuAction = std::function<asio::awaitable<void>()>;

// How often an item's action may run.
enum class menuRuns {
    everyClick, // again for a click after the last run has ended
    once,       // for the first click alone (Quit)
};

// The clicks of one menu item. Every call returns at once, from any thread:
// it posts to the loop, where the item's state lives, so the tray's thread
// may call click() directly from its callback.
class menuItemClicks : public std::enable_shared_from_this<menuItemClicks> {
public:
    static std::shared_ptr<menuItemClicks> make(const asio::any_io_executor& loop);

    // A click on the item. Before start() it is kept (one, however many
    // came); while the action runs it is dropped; on a greyed item it does
    // nothing.
    void click();

    // The item's action may run from now on, at once for a click kept from
    // before. Only the first call counts.
    void start(menuAction action, menuRuns runs = menuRuns::everyClick);

    // The item is greyed for the rest of the run: a kept click is dropped,
    // and later clicks do nothing. An action that runs now runs to its end.
    void grey();

private:
    explicit menuItemClicks(const asio::any_io_executor& loop);
    void run(); // on the loop

    enum class phase {
        waiting, // for start(); a click is kept
        idle,    // started; a click runs the action
        running, // the action runs; a click is dropped
        greyed,  // greyed, or a once item has run; a click does nothing
    };

    // The program's own loop, which one thread runs: the item's state is
    // touched there only, so it needs no lock and no strand.
    asio::any_io_executor loop_;
    phase phase_ = phase::waiting;
    bool kept_ = false;
    menuRuns runs_ = menuRuns::everyClick;
    menuAction action_;
};

} // namespace halvoren
