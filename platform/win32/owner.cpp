// Socket owners on Windows: the system's TCP table names the process behind
// each connection and listener, and that process's token names its user.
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

// The user SID in a token's TokenUser information, or empty.
std::vector<std::byte> tokenUser(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::byte> info(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, info.data(), size, &size)) return {};
    return info;
}

PSID sidOf(std::vector<std::byte>& info) { return reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid; }

// This process's own user, read once.
std::vector<std::byte>& ownUser() {
    static std::vector<std::byte> own = [] {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::vector<std::byte>{};
        const ownedHandle closer(token);
        return tokenUser(token);
    }();
    return own;
}

std::string sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return {};
    std::string out = narrow(text);
    LocalFree(text);
    return out;
}

processUserAnswer userOfProcess(std::uint32_t pid) {
    ownedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {}; // gone, or not ours to look at
    HANDLE token = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return {};
    const ownedHandle closer(token);
    auto info = tokenUser(token);
    auto& own = ownUser();
    if (info.empty() || own.empty()) return {};
    if (EqualSid(sidOf(info), sidOf(own))) return {processUser::thisUser, {}};
    return {processUser::otherUser, sidText(sidOf(info))};
}

// The IPv4 table of connections, or of listeners, with their owning
// processes. The buffer is kept for the next call of the same thread.
std::vector<tcpTableRow> readTable(bool listeners) {
    thread_local std::vector<std::byte> buffer(16 * 1024);
    const auto kind = listeners ? TCP_TABLE_OWNER_PID_LISTENER : TCP_TABLE_OWNER_PID_CONNECTIONS;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        status = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, kind, 0);
        // The table may grow between the calls: room for some more rows.
        if (status == ERROR_INSUFFICIENT_BUFFER) buffer.resize(size + size / 4 + 1024);
    }
    if (status != NO_ERROR) return {};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    std::vector<tcpTableRow> rows;
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& r = table->table[i];
        tcpTableRow row;
        row.local = {ntohl(r.dwLocalAddr), ntohs(static_cast<u_short>(r.dwLocalPort))};
        if (!listeners) row.remote = {ntohl(r.dwRemoteAddr), ntohs(static_cast<u_short>(r.dwRemotePort))};
        row.process = r.dwOwningPid;
        rows.push_back(row);
    }
    return rows;
}

} // namespace

socketOwner ownerOfSocket(tcpEnd self, tcpEnd other) {
    const bool listener = other == tcpEnd{};
    return ownerFromTable(readTable(listener), self, other, userOfProcess);
}

bool namesOwnerOf(std::intptr_t, tcpEnd self, tcpEnd other) {
    const socketOwner owner = ownerOfSocket(self, other);
    return owner.kind == ownerKind::thisUser && owner.process == GetCurrentProcessId();
}

} // namespace halvoren::platform
