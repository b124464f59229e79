// The pool for blocking work and its per-file queues.
#include "service/blocking.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace halvoren {
namespace {

// The jobs waiting behind the one running in each busy file queue. A queue is in
// the map exactly while one of its jobs runs or waits on the pool.
struct fileQueueTable {
    std::mutex mu;
    std::map<std::string, std::deque<std::function<void()>>, std::less<>> busy;
};

fileQueueTable& fileQueues() {
    static fileQueueTable* table = new fileQueueTable;
    return *table;
}

void runAndContinue(std::string file, std::function<void()> job) {
    job();
    std::function<void()> next;
    {
        fileQueueTable& t = fileQueues();
        std::lock_guard lock(t.mu);
        const auto it = t.busy.find(file);
        if (it->second.empty()) {
            t.busy.erase(it);
            return;
        }
        next = std::move(it->second.front());
        it->second.pop_front();
    }
    // Posted rather than run here, so that a busy queue takes its turn with
    // the other work on the pool.
    asio::post(blockingPool(), [file = std::move(file), next = std::move(next)]() mutable {
        runAndContinue(std::move(file), std::move(next));
    });
}

} // namespace

asio::thread_pool& blockingPool() {
    static asio::thread_pool* pool = new asio::thread_pool(blockingThreads);
    return *pool;
}

void runInFileQueue(const std::string& file, std::function<void()> job) {
    if (!file.empty()) {
        fileQueueTable& t = fileQueues();
        std::lock_guard lock(t.mu);
        if (const auto it = t.busy.find(file); it != t.busy.end()) {
            it->second.push_back(std::move(job));
            return;
        }
        t.busy.emplace(file, std::deque<std::function<void()>>{});
    }
    asio::post(blockingPool(), [file, job = std::move(job)]() mutable {
        if (file.empty()) job();
        else runAndContinue(std::move(file), std::move(job));
    });
}

} // namespace halvoren
