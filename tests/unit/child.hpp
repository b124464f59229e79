// Starting a copy of the unit-test program that reports the arguments it got
// (the test ProcessChild.DISABLED_ReportArguments), and reading its report.
#pragma once

#include "testutil.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// True for the Windows build running under Wine rather than Windows.
bool runningUnderWine();

// The variable that names the report file; started copies inherit it.
inline constexpr const char* childReportVariable = "HALVOREN_PROCESS_CHILD_OUT";
// When set, the copy stays alive after its report until this file has text.
inline constexpr const char* childHoldVariable = "HALVOREN_PROCESS_CHILD_HOLD";

// The full argument list that makes a started copy report `args`.
inline std::vector<std::string> childCommand(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"--gtest_filter=ProcessChild.DISABLED_ReportArguments",
                                     "--gtest_also_run_disabled_tests"};
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

inline std::string expectedChildReport(const std::vector<std::string>& args, const std::string& selfName) {
    std::string want;
    for (const auto& a : args) want += std::to_string(a.size()) + ":" + a + "\n";
    return want + "stdin:eof\nself:" + selfName + "\n";
}

// The report once it exists, or "" after 20 s.
inline std::string waitForChildReport(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while ((text = readFile(path)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return text;
}

} // namespace testutil
