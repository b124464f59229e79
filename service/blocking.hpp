// Work that may block (opening, statting and reading files, adding a file,
// starting a process) runs on a small bounded pool, never on a network
// thread. Work on one file runs in that file's queue, one operation at a time,
// so a file on a stalled share holds one thread of the pool and the requests
// for it, and nothing else.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace halvoren {

namespace asio = boost::asio;

// How many blocking operations run at once. More wait their turn in order;
// none is ever refused for lack of a thread.
inline constexpr int blockingThreads = 4;

// The process's pool for blocking work, made on first use and never
// destroyed: a thread stuck in a system call must not hold up the exit.
asio::thread_pool& blockingPool();

// Runs `job` on the pool after the earlier jobs for `file` have ended; an
// empty name runs it without waiting for any other job.
void runInFileQueue(const std::string& file, std::function<void()> job);

// Runs `work()` on the blocking pool, in the queue of `file` (a path; "" for
// none), and resumes the calling coroutine on its own executor with the
// result, which arrives wrapped in an optional that is always set (results
// need not have a default constructor). Queued work waits its turn; it is
// never refused. The caller's io_context must outlive the work.
//
// co_await temporaries (this note is the one every coroutine of the program
// refers to): GCC 12 destroys the temporaries of a co_await expression twice.
// An operation is therefore made in a statement of its own and then awaited,
//     auto reading = blockingCall(path, [file] { ... });
//     auto result = co_await std::move(reading);
// never as `co_await blockingCall(path, [file] { ... })`, where the lambda,
// a temporary, would release its captures early. The same holds for braced
// arguments: only types without a destructor survive in them.
template <class Work>
auto blockingCall(std::string file, Work work) {
    using result = std::invoke_result_t<Work>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<result>)>(
        [](auto handler, std::string file, Work w) {
            auto home = asio::make_work_guard(asio::get_associated_executor(handler));
            auto job = [w = std::move(w), handler = std::move(handler), home = std::move(home)]() mutable {
                std::optional<result> r(std::in_place, w());
                auto executor = home.get_executor();
                // The guard travels with the handler and ends on the home
                // executor, so this post is the pool's only touch of the
                // caller's context (released here, the guard could be its
                // last work and stop it, a second touch). The post may still
                // be returning when the handler has run: the context must
                // outlive the work, as the server's do.
                asio::dispatch(executor, [handler = std::move(handler), r = std::move(r),
                                          home = std::move(home)]() mutable {
                    std::move(handler)(std::move(r));
                });
            };
            // std::function wants a copyable target; the job runs once.
            runInFileQueue(file, [shared = std::make_shared<decltype(job)>(std::move(job))] { (*shared)(); });
        },
        asio::use_awaitable, std::move(file), std::move(work));
}

// Blocking work started before its result is needed, so that the caller can
// do something else meanwhile (read the next chunk while this one is being
// written). One coroutine awaits it, once, through awaitStarted. The work
// owns what it touches: a caller that stops waiting strands nothing.
template <class T>
struct startedWork {
    struct state {
        std::mutex mu;
        std::optional<T> value;
        std::function<void()> resume; // set while the caller waits
    };
    std::shared_ptr<state> shared = std::make_shared<state>();
};

// Starts `work()` on the pool now, in the queue of `file` ("" for none).
template <class Work>
startedWork<std::invoke_result_t<Work>> startBlockingCall(const std::string& file, Work work) {
    startedWork<std::invoke_result_t<Work>> started;
    auto job = [s = started.shared, w = std::move(work)]() mutable {
        auto value = w();
        std::function<void()> resume;
        {
            std::lock_guard lock(s->mu);
            s->value.emplace(std::move(value));
            resume = std::move(s->resume);
        }
        // Only a caller that is already waiting is woken; one still busy
        // finds the value when it comes to it, with no hop between threads.
        if (resume) resume();
    };
    runInFileQueue(file, [shared = std::make_shared<decltype(job)>(std::move(job))] { (*shared)(); });
    return started;
}

// The result of started work, on the calling coroutine's executor. Its
// io_context must outlive the work, as for blockingCall.
template <class T>
asio::awaitable<T> awaitStarted(startedWork<T> started) {
    const auto s = started.shared;
    {
        std::lock_guard lock(s->mu);
        if (s->value) co_return std::move(*s->value);
    }
    // Made before it is awaited (see "co_await temporaries" above).
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [s](auto handler) {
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
            s->resume = [shared = std::make_shared<decltype(resume)>(std::move(resume))] { (*shared)(); };
        },
        asio::use_awaitable);
    co_await std::move(waiting);
    std::lock_guard lock(s->mu);
    co_return std::move(*s->value);
}

} // namespace halvoren
