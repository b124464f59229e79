// The pool for blocking work and its per-file lanes.
#include "service/blocking.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace halvoren {
namespace {

// The jobs waiting behind the one running in each busy lane. A lane is in
// the map exactly while one of its jobs runs or waits on the pool.
struct laneTable {
    std::mutex mu;
    std::map<std::string, std::deque<std::function<void()>>, std::less<>> busy;
};

laneTable& lanes() {
    static laneTable* table = new laneTable;
    return *table;
}

void runAndContinue(std::string lane, std::function<void()> job) {
    job();
    std::function<void()> next;
    {
        laneTable& t = lanes();
        std::lock_guard lock(t.mu);
        const auto it = t.busy.find(lane);
        if (it->second.empty()) {
            t.busy.erase(it);
            return;
        }
        next = std::move(it->second.front());
        it->second.pop_front();
    }
    // Posted rather than run here, so that a busy lane takes its turn with
    // the other work on the pool.
    asio::post(blockingPool(), [lane = std::move(lane), next = std::move(next)]() mutable {
        runAndContinue(std::move(lane), std::move(next));
    });
}

} // namespace

asio::thread_pool& blockingPool() {
    static asio::thread_pool* pool = new asio::thread_pool(blockingThreads);
    return *pool;
}

void runInLane(const std::string& lane, std::function<void()> job) {
    if (!lane.empty()) {
        laneTable& t = lanes();
        std::lock_guard lock(t.mu);
        if (const auto it = t.busy.find(lane); it != t.busy.end()) {
            it->second.push_back(std::move(job));
            return;
        }
        t.busy.emplace(lane, std::deque<std::function<void()>>{});
    }
    asio::post(blockingPool(), [lane, job = std::move(job)]() mutable {
        if (lane.empty()) job();
        else runAndContinue(std::move(lane), std::move(job));
    });
}

} // namespace halvoren
