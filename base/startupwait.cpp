// The timer of a start-up wait: armed and cancelled on its own loop, where
// it also writes its line.
#include "base/startupwait.hpp"

#include "base/log.hpp"

#include <boost/asio/post.hpp>

namespace halvoren {

namespace asio = boost::asio;

startupWait::startupWait(const asio::any_io_executor& where, std::string what, std::chrono::milliseconds patience)
    : timer_(std::make_shared<asio::steady_timer>(where, patience)) {
    // The timer is touched on its loop only; the cancel below is posted
    // after this, so it always finds the wait armed.
    asio::post(where, [timer = timer_, what = std::move(what), patience]() mutable {
        timer->async_wait([what = std::move(what), patience](const boost::system::error_code& ec) {
            if (!ec) logf("still waiting after %v for %s", patience, what);
        });
    });
}

startupWait::~startupWait() {
    asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
}

} // namespace halvoren
