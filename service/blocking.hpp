// Work that may block (opening, statting and reading files, adding a file,
// starting a process, a file dialog) runs on a small bounded pool, never on
// a network thread. Work on one file runs on that file's strand, one job at a
// time and in order, so a file on a stalled share holds one thread of the
// pool and the requests for it, and nothing else.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvoren {

namespace asio = boost::asio;

// How many blocking operations run at once. More wait their turn in order;
// none is ever refused for lack of a thread.
inline constexpr int blockingThreads = 4;

// The pool: its threads run one io_context; a strand per file keeps the work
// on that file in turn. Its owner joins it on the way out.
class blockingPool {
public:
    explicit blockingPool(int threads = blockingThreads);
    ~blockingPool(); // joins; see join
    blockingPool(const blockingPool&) = delete;
    blockingPool& operator=(const blockingPool&) = delete;

    using strand = asio::strand<asio::io_context::executor_type>;

    // The strand of `file` (a path; "" is no file: work that waits for no
    // other job). The same path always gives the same strand.
    asio::any_io_executor forFile(const std::string& file);

    // Stops the pool: work that has not begun is dropped, and the threads are
    // joined once the jobs running now have ended. True when they ended
    // within `patience`. A job stuck in a system call (a read from a share
    // that never answers) cannot be ended from here: its thread is left to
    // end with the process, and the pool's context with it, since the job
    // still refers to it. Called by one owner; safe to call more than once.
    bool join(std::chrono::milliseconds patience);

    // After a join that ended every thread: the jobs that never began are
    // dropped here and now, on the calling thread, and the coroutines that
    // waited for them are handed back to their loops to be unwound there.
    // Their owner calls this while those loops still exist, before it
    // destroys them, since such a coroutine may hold a strand of this pool
    // as well as a socket of its loop.
    void dropWaitingJobs();

private:
    // What the threads use: shared with them, so that a thread left in a
    // stuck job still has it when the job returns.
    struct core {
        explicit core(int threads) : context(threads) {}
        asio::io_context context;
        std::mutex mu;
        std::condition_variable threadEnded;
        int running = 0; // threads still inside run()
    };
    std::shared_ptr<core> core_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    bool joined_ = false;

    std::mutex strandsMu_;
    std::map<std::string, strand, std::less<>> strands_; // by path; as many as files were served
};

// A result that blocking work delivers once, from its thread, and that any
// number of coroutines await, each resumed on its own executor. Copies share
// the one result.
template <class T>
class blockingResult {
public:
    // Called once, by the work.
    void set(T value) {
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(s_->mu);
            s_->value.emplace(std::move(value));
            waiting.swap(s_->waiters);
        }
        for (auto& resume : waiting) resume();
    }

    // The result, once it is there. The awaiting coroutine resumes on its
    // own executor, whose context must outlive the work. The operation holds
    // the result: this object may go before it is awaited.
    asio::awaitable<T> wait() const { return waitFor(s_); }

    // For work that never runs: the coroutines that wait for it are let go
    // of, which hands each back to its own executor to be unwound there.
    void abandon() {
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(s_->mu);
            waiting.swap(s_->waiters);
        }
    }

    // True once the work has delivered its result.
    bool ready() const {
        std::lock_guard lock(s_->mu);
        return s_->value.has_value();
    }

private:
    struct state {
        std::mutex mu;
        std::optional<T> value;
        std::vector<std::function<void()>> waiters;
    };

    static asio::awaitable<T> waitFor(std::shared_ptr<state> s) {
        {
            std::lock_guard lock(s->mu);
            if (s->value) co_return *s->value;
        }
        // Made before it is awaited (see "co_await temporaries" below).
        auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [s](auto handler) {
                // The guard keeps the caller's context from running out of
                // work while the result is on its way, and travels with the
                // handler to be released there.
                auto home = asio::make_work_guard(asio::get_associated_executor(handler));
                auto resume = [handler = std::move(handler), home = std::move(home)]() mutable {
                    auto executor = home.get_executor();
                    asio::post(executor, [handler = std::move(handler), home = std::move(home)]() mutable {
                        std::move(handler)();
                    });
                };
                std::unique_lock lock(s->mu);
                if (s->value) { // came while the wait was being set up
                    lock.unlock();
                    resume();
                    return;
                }
                // std::function wants a copyable target; it runs once.
                s->waiters.push_back(
                    [shared = std::make_shared<decltype(resume)>(std::move(resume))] { (*shared)(); });
            },
            asio::use_awaitable);
        co_await std::move(waiting);
        std::lock_guard lock(s->mu);
        co_return *s->value;
    }

    std::shared_ptr<state> s_ = std::make_shared<state>();
};

// Set on the thread that drops the pool's waiting jobs (see
// blockingPool::dropWaitingJobs): a job run there abandons its result.
inline thread_local bool droppingBlockingJobs = false;

// Starts `work()` on `where` (a strand of the pool) now, so that the caller
// can do something else meanwhile (write one chunk while the next is read).
// The work owns what it touches: a caller that stops waiting strands nothing.
template <class Work>
blockingResult<std::invoke_result_t<Work>> startBlocking(const asio::any_io_executor& where, Work work) {
    blockingResult<std::invoke_result_t<Work>> result;
    asio::post(where, [result, work = std::move(work)]() mutable {
        if (droppingBlockingJobs) result.abandon();
        else result.set(work());
    });
    return result;
}

// Runs `work()` on `where` and resumes the calling coroutine on its own
// executor with the result. Queued work waits its turn; it is never refused.
//
// co_await temporaries (this note is the one every coroutine of the program
// refers to): GCC 12 destroys the temporaries of a co_await expression twice.
// An operation is therefore made in a statement of its own and then awaited,
//     auto reading = blockingCall(pool.forFile(path), [file] { ... });
//     auto result = co_await std::move(reading);
// never as `co_await blockingCall(..., [file] { ... })`, where the lambda,
// a temporary, would release its captures early. The same holds for braced
// arguments: only types without a destructor survive in them.
template <class Work>
asio::awaitable<std::invoke_result_t<Work>> blockingCall(asio::any_io_executor where, Work work) {
    const auto result = startBlocking(where, std::move(work));
    co_return co_await result.wait();
}

} // namespace halvoren
