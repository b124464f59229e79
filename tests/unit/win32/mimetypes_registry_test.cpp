// The registry side of the system's media types, against Wine's real
// registry: the extension's key in the user's classes, else the machine's.
#include "platform/mimetypes.hpp"
#include "service/mediatypes.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <vector>

using namespace halvoren;
using namespace halvoren::platform;

namespace {

// Extension keys set for one test under the user's classes
// (HKEY_CURRENT_USER\Software\Classes) or the machine's (written through
// HKEY_CLASSES_ROOT, which Wine keeps for the machine's alone), each with a
// "Content Type" value or none. At the end, keys made here are removed and
// keys that were there get their old value back.
class classKeys {
public:
    ~classKeys() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            if (!it->existed) {
                RegDeleteTreeW(it->root, it->path.c_str());
            } else if (it->oldValue) {
                setValue(*it, *it->oldValue);
            } else {
                RegDeleteKeyValueW(it->root, it->path.c_str(), L"Content Type");
            }
        }
    }
    void user(const std::wstring& extension, std::optional<std::wstring> contentType) {
        add(HKEY_CURRENT_USER, L"Software\\Classes\\" + extension, contentType);
    }
    void machine(const std::wstring& extension, std::optional<std::wstring> contentType) {
        add(HKEY_CLASSES_ROOT, extension, contentType);
    }

private:
    struct record {
        HKEY root;
        std::wstring path;
        bool existed = false;
        std::optional<std::wstring> oldValue;
    };

    void add(HKEY root, const std::wstring& path, const std::optional<std::wstring>& contentType) {
        record r{root, path, false, std::nullopt};
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            r.existed = true;
            wchar_t buffer[512] = {};
            DWORD bytes = sizeof buffer - sizeof(wchar_t);
            DWORD type = 0;
            if (RegQueryValueExW(key, L"Content Type", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) ==
                    ERROR_SUCCESS &&
                type == REG_SZ) {
                r.oldValue = buffer;
            }
            RegCloseKey(key);
        }
        made_.push_back(r);
        if (contentType) {
            setValue(r, *contentType);
        } else {
            ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            RegDeleteValueW(key, L"Content Type");
            RegCloseKey(key);
        }
    }

    static void setValue(const record& r, const std::wstring& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(r.root, r.path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        EXPECT_EQ(RegSetValueExW(key, L"Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    std::vector<record> made_;
};

} // namespace

TEST(MimeTypesRegistry, ReadsContentTypeValues) {
    classKeys keys;
    keys.user(L".halvorenuser", L"application/x-halvoren-user");
    keys.machine(L".halvorentest", L"text/x-halvoren");
    keys.machine(L".HalvorenUpper", L"application/x-halvoren-upper");
    keys.machine(L".halvorenhtml", L"text/html; charset=windows-1252");
    keys.user(L".halvorenboth", L"application/x-from-the-user");
    keys.machine(L".halvorenboth", L"application/x-from-the-machine");
    keys.user(L".halvorenhidden", std::nullopt);
    keys.machine(L".halvorenhidden", L"application/x-hidden-by-the-user");
    struct {
        const char* name;
        const char* extension;
        const char* want;
    } cases[] = {
        {"the user's classes", ".halvorenuser", "application/x-halvoren-user"},
        {"the machine's classes", ".halvorentest", "text/x-halvoren; charset=utf-8"},
        {"key found in any letter case", ".halvorenupper", "application/x-halvoren-upper"},
        {"charset kept", ".halvorenhtml", "text/html; charset=windows-1252"},
        {"the user's key wins", ".halvorenboth", "application/x-from-the-user"},
        // As in HKEY_CLASSES_ROOT's merged view, where the user has a key of
        // a class, the machine's key of it is not looked at.
        {"the user's key hides the machine's", ".halvorenhidden", ""},
        {"no key", ".halvoren-no-such-key", ""},
        {"not an extension", "halvorentest", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(systemContentType(c.extension), c.want) << c.name;
    EXPECT_EQ(detectContentType("C:\\x\\a.HalvorenUser"), "application/x-halvoren-user");
}

TEST(MimeTypesRegistry, PlainTextJavaScriptIsSkipped) {
    classKeys keys;
    keys.user(L".halvorenjs", L"text/plain");
    keys.machine(L".js", L"text/plain");
    EXPECT_EQ(systemContentType(".js"), "");
    EXPECT_EQ(detectContentType("C:\\x\\app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(systemContentType(".halvorenjs"), "text/plain; charset=utf-8");
}
