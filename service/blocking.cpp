// The pool for blocking work and its per-file strands.
#include "service/blocking.hpp"

#include "platform/threads.hpp"

namespace halvoren {

blockingPool::blockingPool(int threads)
    : core_(std::make_shared<core>(threads)), work_(asio::make_work_guard(core_->context)) {
    core_->running = threads;
    for (int i = 0; i < threads; ++i) {
        threads_.push_back(platform::startThreadWithoutSignals([c = core_] {
            c->context.run();
            std::lock_guard lock(c->mu);
            --c->running;
            c->threadEnded.notify_all();
        }));
    }
}

blockingPool::~blockingPool() { join(std::chrono::seconds(2)); }

asio::any_io_executor blockingPool::forFile(const std::string& file) {
    if (file.empty()) return core_->context.get_executor();
    std::lock_guard lock(strandsMu_);
    auto it = strands_.find(file);
    if (it == strands_.end()) it = strands_.emplace(file, asio::make_strand(core_->context)).first;
    return it->second;
}

bool blockingPool::join(std::chrono::milliseconds patience) {
    if (joined_) return true;
    joined_ = true;
    work_.reset();
    core_->context.stop();
    bool ended = false;
    {
        std::unique_lock lock(core_->mu);
        ended = core_->threadEnded.wait_for(lock, patience, [this] { return core_->running == 0; });
    }
    // A thread still in its job keeps the core (and so the context its job
    // may post to) alive; the others have left run() and end at once.
    for (auto& t : threads_) {
        if (ended) t.join();
        else t.detach();
    }
    return ended;
}

void blockingPool::dropWaitingJobs() {
    {
        std::lock_guard lock(core_->mu);
        if (!joined_ || core_->running != 0) return; // a thread is still in a job: nothing is touched
    }
    droppingBlockingJobs = true;
    core_->context.restart();
    core_->context.poll();
    droppingBlockingJobs = false;
}

} // namespace halvoren
