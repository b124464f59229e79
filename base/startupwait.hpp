// Start-up steps that may wait on something outside the program (another
// copy's lock, a companion that has yet to answer, the system starting a
// process). When one takes longer than its patience, one line says what it
// still waits for, written while it waits: a copy that never ends leaves a
// line naming where it stopped. A normal start, whose steps take
// milliseconds, logs nothing of this.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace halvoren {

inline constexpr std::chrono::milliseconds startupWaitPatience{1000};

// The wait's line comes from a timer on `where` (the program's own loop),
// so the step itself may block its thread meanwhile.
class startupWait {
public:
    // `what` completes "still waiting after 1s for ...".
    startupWait(const boost::asio::any_io_executor& where, std::string what,
                std::chrono::milliseconds patience = startupWaitPatience);
    ~startupWait();
    startupWait(const startupWait&) = delete;
    startupWait& operator=(const startupWait&) = delete;

private:
    std::shared_ptr<boost::asio::steady_timer> timer_;
};

} // namespace halvoren
