// Socket owners on Windows: the system's TCP table names the process that
// made each connection and listener, and when; that process, if it is still
// the one that made the socket, names its user.
#include "platform/owner.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <sddl.h>

#include "platform/win32/winerror.hpp"

#include <memory>

namespace halvoren::platform {
namespace {

struct handleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using ownedHandle = std::unique_ptr<void, handleCloser>;

// "OpenProcess: Access is denied."
std::string failed(const char* call, DWORD code = GetLastError()) { return winError(call, "", code).message; }

std::uint64_t fileTimeOf(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// A user's SID, copied out of the structure that held it.
using sidBytes = std::vector<std::byte>;

PSID sidOf(const sidBytes& sid) { return const_cast<std::byte*>(sid.data()); }

result<sidBytes> copySid(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return error{"the system gave no valid user SID"};
    const auto* bytes = static_cast<const std::byte*>(sid);
    return sidBytes(bytes, bytes + GetLengthSid(sid));
}

std::string sidText(const sidBytes& sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sidOf(sid), &text)) return {};
    std::string out = narrow(text);
    LocalFree(text);
    return out;
}

// The user of an access token.
result<sidBytes> userOfToken(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return error{failed("GetTokenInformation")};
    std::vector<std::byte> info(size);
    if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) return error{failed("GetTokenInformation")};
    return copySid(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid);
}

// The user of the process behind `process`, from its token.
result<sidBytes> userOfProcessToken(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return error{failed("OpenProcessToken")};
    const ownedHandle closer(token);
    return userOfToken(token);
}

// This process's own user, read once.
const result<sidBytes>& ownUser() {
    static const result<sidBytes> own = userOfProcessToken(GetCurrentProcess());
    return own;
}

// WTSEnumerateProcessesEx and the extended process record it gives at level
// 1, as documented; MinGW's wtsapi32.h has neither. The library is loaded
// from the system folder the first time a token cannot be opened.
struct wtsProcessInfoLevel1 {
    DWORD SessionId;
    DWORD ProcessId;
    LPWSTR pProcessName;
    PSID pUserSid;
    DWORD NumberOfThreads;
    DWORD HandleCount;
    DWORD PagefileUsage;
    DWORD PeakPagefileUsage;
    DWORD WorkingSetSize;
    DWORD PeakWorkingSetSize;
    LARGE_INTEGER UserTime;
    LARGE_INTEGER KernelTime;
};
constexpr DWORD wtsTypeProcessInfoLevel1 = 1; // WTS_TYPE_CLASS

struct wtsCalls {
    using enumerateFn = BOOL(WINAPI*)(HANDLE, DWORD*, DWORD, LPWSTR*, DWORD*);
    using freeFn = BOOL(WINAPI*)(DWORD, PVOID, ULONG);
    enumerateFn enumerate = nullptr;
    freeFn release = nullptr;
    std::string why; // when the calls could not be found
};

const wtsCalls& wts() {
    static const wtsCalls calls = [] {
        wtsCalls c;
        const HMODULE library = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library == nullptr) {
            c.why = failed("LoadLibraryEx wtsapi32.dll");
            return c;
        }
        c.enumerate = reinterpret_cast<wtsCalls::enumerateFn>(
            reinterpret_cast<void*>(GetProcAddress(library, "WTSEnumerateProcessesExW")));
        c.release =
            reinterpret_cast<wtsCalls::freeFn>(reinterpret_cast<void*>(GetProcAddress(library, "WTSFreeMemoryExW")));
        if (c.enumerate == nullptr || c.release == nullptr) c.why = failed("GetProcAddress WTSEnumerateProcessesExW");
        return c;
    }();
    return calls;
}

// The user of process `pid` as the session's list of processes names it. It
// needs no handle to the process, so it answers for processes whose token a
// sandbox keeps from us. Only this process's session is listed: the user's
// browser runs in it, and listing other sessions takes an administrator.
result<sidBytes> listedUserOf(DWORD pid) {
    const wtsCalls& calls = wts();
    if (calls.enumerate == nullptr) return error{calls.why};
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return error{failed("ProcessIdToSessionId")};
    struct processList {
        const wtsCalls& calls;
        LPWSTR data = nullptr;
        DWORD count = 0;
        ~processList() {
            if (data != nullptr) calls.release(wtsTypeProcessInfoLevel1, data, count);
        }
    } list{calls};
    DWORD level = 1;
    if (!calls.enumerate(nullptr /* this computer */, &level, session, &list.data, &list.count))
        return error{failed("WTSEnumerateProcessesEx")};
    const auto* records = reinterpret_cast<const wtsProcessInfoLevel1*>(list.data);
    for (DWORD i = 0; i < list.count; ++i)
        if (records[i].ProcessId == pid) return copySid(records[i].pUserSid);
    return error{"WTSEnumerateProcessesEx does not list process " + std::to_string(pid)};
}

// The answer for a process whose user is `sid`.
processUserAnswer answerFor(const result<sidBytes>& sid, processUserAnswer answer) {
    const result<sidBytes>& own = ownUser();
    if (!own) {
        answer.user = processUser::unavailable;
        answer.why = "this process's own user: " + own.err().message;
    } else if (EqualSid(sidOf(*sid), sidOf(*own))) {
        answer.user = processUser::thisUser;
    } else {
        answer.user = processUser::otherUser;
        answer.name = sidText(*sid);
    }
    return answer;
}

} // namespace

// When process `pid` started, whether it still runs, and its user. The
// handle is opened first and held to the end: while it is open, the number
// cannot pass to another process, so the answers are all of one process.
processUserAnswer processOfRow(std::uint32_t pid) {
    processUserAnswer answer;
    const auto unavailable = [&](std::string why) {
        answer.user = processUser::unavailable;
        answer.why = std::move(why);
        return answer;
    };
    const ownedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return unavailable(failed("OpenProcess"));
    FILETIME started{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process.get(), &started, &exited, &kernel, &user))
        return unavailable(failed("GetProcessTimes"));
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.get(), &exitCode)) return unavailable(failed("GetExitCodeProcess"));
    if (exitCode != STILL_ACTIVE) return unavailable("it has exited");
    answer.started = fileTimeOf(started);

    result<sidBytes> sid = userOfProcessToken(process.get());
    if (!sid) {
        result<sidBytes> listed = listedUserOf(pid);
        if (!listed) return unavailable(sid.err().message + "; " + listed.err().message);
        sid = std::move(listed);
    }
    return answerFor(sid, answer);
}

processUserAnswer sessionListedUser(std::uint32_t pid) {
    const result<sidBytes> sid = listedUserOf(pid);
    if (!sid) return {processUser::unavailable, {}, 0, sid.err().message};
    return answerFor(sid, {});
}

namespace {

tcpRowState stateOf(DWORD state) {
    static_assert(static_cast<DWORD>(tcpRowState::listen) == MIB_TCP_STATE_LISTEN);
    static_assert(static_cast<DWORD>(tcpRowState::established) == MIB_TCP_STATE_ESTAB);
    static_assert(static_cast<DWORD>(tcpRowState::timeWait) == MIB_TCP_STATE_TIME_WAIT);
    static_assert(static_cast<DWORD>(tcpRowState::deleteTcb) == MIB_TCP_STATE_DELETE_TCB);
    if (state < MIB_TCP_STATE_CLOSED || state > MIB_TCP_STATE_DELETE_TCB) return tcpRowState::unknown;
    return static_cast<tcpRowState>(state);
}

// The IPv4 table of connections, or of listeners, with the process that made
// each socket and when. The buffer is kept for the next call of the same
// thread: at 160 bytes a row, a few thousand rows take half a megabyte.
result<std::vector<tcpTableRow>> readTable(bool listeners) {
    thread_local std::vector<std::byte> buffer(64 * 1024);
    const auto kind = listeners ? TCP_TABLE_OWNER_MODULE_LISTENER : TCP_TABLE_OWNER_MODULE_CONNECTIONS;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        status = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, kind, 0);
        // The table may grow between the calls: room for some more rows.
        if (status == ERROR_INSUFFICIENT_BUFFER) buffer.resize(size + size / 4 + 1024);
    }
    if (status != NO_ERROR) return error{failed("GetExtendedTcpTable", status)};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_MODULE*>(buffer.data());
    std::vector<tcpTableRow> rows;
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_MODULE& r = table->table[i];
        tcpTableRow row;
        row.local = {ntohl(r.dwLocalAddr), ntohs(static_cast<u_short>(r.dwLocalPort))};
        if (!listeners) row.remote = {ntohl(r.dwRemoteAddr), ntohs(static_cast<u_short>(r.dwRemotePort))};
        row.process = r.dwOwningPid;
        row.state = stateOf(r.dwState);
        row.created = static_cast<std::uint64_t>(r.liCreateTimestamp.QuadPart);
        rows.push_back(row);
    }
    return rows;
}

} // namespace

socketOwner ownerOfSocket(tcpEnd self, tcpEnd other) {
    const bool listener = other == tcpEnd{};
    const auto rows = readTable(listener);
    if (!rows) return {ownerKind::unknown, rows.err().message, 0};
    return ownerFromTable(*rows, self, other, processOfRow);
}

bool namesOwnerOf(std::intptr_t, tcpEnd self, tcpEnd other) {
    const socketOwner owner = ownerOfSocket(self, other);
    return owner.kind == ownerKind::thisUser && owner.process == GetCurrentProcessId();
}

} // namespace halvoren::platform
