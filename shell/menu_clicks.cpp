// The click rule of the tray menu's items, on the program's own loop.
#include "shell/menu_clicks.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

namespace halvoren {

std::shared_ptr<menuItemClicks> menuItemClicks::make(const asio::any_io_executor& loop) {
    return std::shared_ptr<menuItemClicks>(new menuItemClicks(loop));
}

menuItemClicks::menuItemClicks(const asio::any_io_executor& loop) : loop_(loop) {}

void menuItemClicks::click() {
    asio::post(loop_, [self = shared_from_this()] {
        switch (self->phase_) {
        case phase::waiting:
            self->kept_ = true;
            break;
        case phase::idle:
            self->run();
            break;
        case phase::running: // busy with the click before (a file dialog open)
        case phase::greyed:
            break;
        }
    });
}

void menuItemClicks::start(menuAction action, menuRuns runs) {
    asio::post(loop_, [self = shared_from_this(), action = std::move(action), runs]() mutable {
        if (self->phase_ != phase::waiting) return;
        self->action_ = std::move(action);
        self->runs_ = runs;
        self->phase_ = phase::idle;
        if (std::exchange(self->kept_, false)) self->run();
    });
}

void menuItemClicks::grey() {
    asio::post(loop_, [self = shared_from_this()] {
        self->phase_ = phase::greyed;
        self->kept_ = false;
    });
}

void menuItemClicks::run() {
    phase_ = phase::running;
    // The completion comes back to the loop: the item is free for the
    // next click once the action has ended, however it ended.
    asio::co_spawn(loop_, action_(), asio::bind_executor(loop_, [self = shared_from_this()](std::exception_ptr) {
                       if (self->phase_ != phase::running) return; // greyed meanwhile
                       self->phase_ = self->runs_ == menuRuns::once ? phase::greyed : phase::idle;
                   }));
}

} // namespace halvoren
