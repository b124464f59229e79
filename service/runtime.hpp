// The threads of a running program and their one owner: a loop for the
// program's own work (timers, tray clicks, quitting), one loop per network
// thread, and the pool for blocking work. Nothing else starts a thread that
// outlives its caller; the owner stops and joins them all on the way out.
#pragma once

#include "service/blocking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

#include <memory>
#include <thread>
#include <vector>

namespace halvoren {

class runtime {
public:
    static constexpr int networkThreads = 2;

    runtime();
    ~runtime(); // join()
    runtime(const runtime&) = delete;
    runtime& operator=(const runtime&) = delete;

    // The program's own loop: one thread, for work that only waits (timers)
    // or hands what blocks to the pool.
    asio::any_io_executor control() const { return control_->get_executor(); }

    // The network loops, each run by one thread, so that a connection kept
    // on one of them needs no strand.
    asio::io_context& networkLoop(std::size_t i) const { return *network_[i % network_.size()]; }
    std::size_t networkLoops() const { return network_.size(); }

    blockingPool& pool() { return pool_; }

    // Ends every thread: the loops stop at once, and what still waits on
    // them (a stream past the shutdown's deadline, a request for a stuck
    // file, a timer) is dropped without running again; the pool's jobs that
    // run now are given up to `patience` to end. Where one is stuck in a
    // system call past it, the loops it would resume are left to the
    // process's end with it, never destroyed under it. The owner calls this
    // after the server's graceful shutdown; the loops are gone after it.
    void join(std::chrono::milliseconds patience = std::chrono::seconds(1));

private:
    void startLoop(asio::io_context& ioc);

    // Declared in the order of their end: the pool's jobs resume the loops.
    std::vector<std::unique_ptr<asio::io_context>> network_;
    std::unique_ptr<asio::io_context> control_;
    blockingPool pool_;
    std::vector<std::thread> threads_; // control_'s, then network_'s
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    bool joined_ = false;
};

} // namespace halvoren
