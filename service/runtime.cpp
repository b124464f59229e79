// Starting and ending the program's threads.
#include "service/runtime.hpp"

#include "platform/threads.hpp"

namespace halvoren {

runtime::runtime() : control_(std::make_unique<asio::io_context>(1)) {
    for (int i = 0; i < networkThreads; ++i) network_.push_back(std::make_unique<asio::io_context>(1));
    startLoop(*control_);
    for (const auto& ioc : network_) startLoop(*ioc);
}

runtime::~runtime() { join(); }

void runtime::startLoop(asio::io_context& ioc) {
    work_.push_back(asio::make_work_guard(ioc));
    threads_.push_back(platform::startThreadWithoutSignals([&ioc] { ioc.run(); }));
}

void runtime::join(std::chrono::milliseconds patience) {
    if (joined_) return;
    joined_ = true;
    work_.clear();
    control_->stop();
    for (const auto& ioc : network_) ioc->stop();
    // A loop's thread never blocks, so it leaves run() promptly once stopped.
    for (auto& t : threads_) t.join();
    if (!pool_.join(patience)) {
        // A job that is still running resumes a loop when it returns.
        for (auto& ioc : network_) (void)ioc.release();
        (void)control_.release();
        return;
    }
    // What still waits is dropped in an order that leaves nothing dangling:
    // the pool's waiting jobs first, while the loops of the coroutines that
    // wait for them still exist; then the loops, whose coroutines may hold
    // strands of the pool, which outlives them.
    pool_.dropWaitingJobs();
    network_.clear();
    control_.reset();
}

} // namespace halvoren
