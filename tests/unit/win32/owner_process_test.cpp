// The Windows lookups behind the owner of a socket, on processes of this
// test: this process, a process that has exited while we hold it, and a
// number no process has any more.
#include "platform/owner.hpp"

#include "../child.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

using namespace halvoren;
using platform::processUser;

namespace {

std::uint64_t now() {
    FILETIME t{};
    GetSystemTimeAsFileTime(&t);
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// A copy of this program that runs no test and exits at once, waited for;
// the handle keeps its number from being given to another process.
HANDLE exitedCopy() {
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return nullptr;
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=NoTestHasThisName";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &started))
        return nullptr;
    CloseHandle(started.hThread);
    if (WaitForSingleObject(started.hProcess, 30'000) != WAIT_OBJECT_0) {
        TerminateProcess(started.hProcess, 1);
        CloseHandle(started.hProcess);
        return nullptr;
    }
    return started.hProcess;
}

} // namespace

TEST(ProcessOfRow, ThisProcessIsOursAndStartedBeforeNow) {
    const std::uint64_t before = now();
    const auto answer = platform::processOfRow(GetCurrentProcessId());
    EXPECT_EQ(answer.user, processUser::thisUser) << answer.why;
    EXPECT_GT(answer.started, 0u);
    EXPECT_LE(answer.started, before);
    EXPECT_EQ(answer.why, "");
}

TEST(ProcessOfRow, AProcessThatHasExitedIsNoOwner) {
    const HANDLE copy = exitedCopy();
    ASSERT_NE(copy, nullptr);
    const DWORD pid = GetProcessId(copy);
    const auto held = platform::processOfRow(pid);
    EXPECT_EQ(held.user, processUser::unavailable);
    EXPECT_EQ(held.why, "it has exited");

    // Once we no longer hold it, Windows frees the number and OpenProcess
    // fails; Wine may keep the exited process a while longer.
    CloseHandle(copy);
    const auto gone = platform::processOfRow(pid);
    EXPECT_EQ(gone.user, processUser::unavailable);
    EXPECT_TRUE(gone.why.rfind("OpenProcess: ", 0) == 0 || gone.why == "it has exited") << gone.why;
}

// The session's list of processes names this process's user without a
// handle to it, and lists no process for a number no process has. Wine 8
// does not implement the list: there the answer names the call that failed.
TEST(SessionListedUser, NamesThisProcessAndNoneForANumberNotInUse) {
    const auto self = platform::sessionListedUser(GetCurrentProcessId());
    if (testutil::runningUnderWine()) {
        EXPECT_EQ(self.user, processUser::unavailable);
        EXPECT_EQ(self.why.rfind("WTSEnumerateProcessesEx: ", 0), 0u) << self.why;
        return;
    }
    EXPECT_EQ(self.user, processUser::thisUser) << self.why;
    const HANDLE copy = exitedCopy();
    ASSERT_NE(copy, nullptr);
    const DWORD pid = GetProcessId(copy);
    CloseHandle(copy);
    const auto gone = platform::sessionListedUser(pid);
    EXPECT_EQ(gone.user, processUser::unavailable);
    EXPECT_EQ(gone.why, "WTSEnumerateProcessesEx does not list process " + std::to_string(pid));
}
