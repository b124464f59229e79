// Starting programs, the own module path and link resolving on Windows.
#include "platform/process.hpp"

#include "platform/win32/winerror.hpp"

#include <memory>

namespace halvoren::platform {
namespace {

struct handleOwner {
    HANDLE h = nullptr;
    handleOwner() = default;
    explicit handleOwner(HANDLE handle) : h(handle) {}
    handleOwner(const handleOwner&) = delete;
    handleOwner& operator=(const handleOwner&) = delete;
    ~handleOwner() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// An inheritable duplicate of one of our standard handles, or null when this
// process has none (a GUI program started from the desktop has none).
HANDLE inheritableCopy(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

bool hasSeparator(const std::string& s) { return s.find_first_of("\\/:") != std::string::npos; }

} // namespace

fault startProcess(const std::string& program, const std::vector<std::string>& args, standardHandles handles) {
    std::string commandLine = quoteWindowsArgument(program);
    for (const auto& a : args) {
        commandLine += ' ';
        commandLine += quoteWindowsArgument(a);
    }
    std::wstring wideCommandLine = wide(commandLine);
    // A program named with a folder is started exactly from there; a bare
    // name is looked up by the system's search rules.
    const std::wstring application = wide(program);
    const wchar_t* applicationName = hasSeparator(program) ? application.c_str() : nullptr;

    if (handles == standardHandles::none) {
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(applicationName, wideCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &si, &pi))
            return winError("start", program, GetLastError());
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return std::nullopt;
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    handleOwner nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (nul.h == INVALID_HANDLE_VALUE) return winError("open", "NUL", GetLastError());
    handleOwner out(inheritableCopy(STD_OUTPUT_HANDLE));
    handleOwner err(inheritableCopy(STD_ERROR_HANDLE));

    // The child inherits these three handles and no other, whatever else of
    // ours happens to be inheritable (sockets are, by default).
    HANDLE inherited[3];
    DWORD count = 0;
    inherited[count++] = nul.h;
    if (out.h != nullptr) inherited[count++] = out.h;
    if (err.h != nullptr) inherited[count++] = err.h;

    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    auto attrBuffer = std::make_unique<unsigned char[]>(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.get());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
        return winError("start", program, GetLastError());
    struct attrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~attrGuard() { DeleteProcThreadAttributeList(a); }
    } guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof(HANDLE),
                                   nullptr, nullptr))
        return winError("start", program, GetLastError());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = out.h;
    si.StartupInfo.hStdError = err.h;

    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(applicationName, wideCommandLine.data(), nullptr,
                        nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi))
        return winError("start", program, GetLastError());
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return std::nullopt;
}

result<std::string> ownExecutablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return winError("GetModuleFileName", "", GetLastError());
        // A name that fills the buffer may have been cut short.
        if (n < buffer.size()) return narrow(std::wstring_view(buffer.data(), n));
        if (buffer.size() >= 32768) return winError("GetModuleFileName", "", ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
}

result<std::string> resolveLinks(const std::string& path) {
    // No access rights are asked for, so a running executable opens too;
    // backup semantics lets the same call open folders.
    handleOwner h(CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = 0;
    for (;;) {
        n = GetFinalPathNameByHandleW(h.h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return winError("GetFinalPathNameByHandle", path, GetLastError());
        if (n < buffer.size()) break;
        buffer.resize(n + 1);
    }
    std::string out = narrow(std::wstring_view(buffer.data(), n));
    if (out.rfind("\\\\?\\UNC\\", 0) == 0) {
        out = "\\\\" + out.substr(8);
    } else if (out.rfind("\\\\?\\", 0) == 0) {
        out = out.substr(4);
    }
    if (out.size() >= 2 && out[1] == ':' && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

std::string systemProgramFolder() {
    std::vector<wchar_t> buffer(MAX_PATH);
    UINT n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    }
    if (n == 0 || n >= buffer.size()) return "";
    return narrow(std::wstring_view(buffer.data(), n));
}

} // namespace halvoren::platform
