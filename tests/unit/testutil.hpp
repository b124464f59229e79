// Small fixtures shared by the unit tests: temp folders, files, environment.
#pragma once

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace testutil {

inline std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// A fresh folder under the system's temp folder, removed with its contents.
class tempFolder {
public:
    tempFolder() {
        static std::atomic<int> counter{0};
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                ("halvoren-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(root_);
        rootText_ = halvoren::platform::cleanPath(utf8(root_));
    }
    ~tempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    tempFolder(const tempFolder&) = delete;
    tempFolder& operator=(const tempFolder&) = delete;

    const std::string& root() const { return rootText_; }
    std::string path(const std::string& name) const { return halvoren::platform::joinPath(rootText_, name); }

private:
    std::filesystem::path root_;
    std::string rootText_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Restores every variable it changed when it goes out of scope.
class envGuard {
public:
    ~envGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) halvoren::platform::setEnv(name, *value);
            else halvoren::platform::unsetEnv(name);
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        halvoren::platform::setEnv(name, value);
    }
    void unset(const std::string& name) {
        remember(name);
        halvoren::platform::unsetEnv(name);
    }
    // Points the per-user folder's base at `folder`.
    void setPerUserBase(const std::string& folder) {
        set(halvoren::platform::perUserFolderVariables().front(), folder);
    }
    void clearPerUserFolder() {
        for (const auto& name : halvoren::platform::perUserFolderVariables()) unset(name);
    }

private:
    void remember(const std::string& name) {
        if (!saved_.count(name)) saved_[name] = halvoren::platform::getEnv(name);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A file the logger can write to, read back afterwards.
class capturedFile {
public:
    explicit capturedFile(std::string path) : path_(std::move(path)) {
        auto s = halvoren::platform::openLogFile(path_);
        EXPECT_TRUE(s.ok());
        if (s.ok()) sink_ = *s;
    }
    halvoren::platform::sink sink() const { return sink_; }
    std::string read() const { return readFile(path_); }

private:
    std::string path_;
    halvoren::platform::sink sink_;
};

// Waits until `done` holds or `limit` passes; returns whether it held.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A loop of the test process's own, for the start-up waits that tell of
// themselves on the program's own loop: one thread, ended with the process.
inline boost::asio::any_io_executor waitLoop() {
    struct loop {
        boost::asio::io_context ioc;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
        std::thread thread{[this] { ioc.run(); }};
        ~loop() {
            work.reset();
            ioc.stop();
            thread.join();
        }
    };
    static loop l;
    return l.ioc.get_executor();
}

} // namespace testutil
