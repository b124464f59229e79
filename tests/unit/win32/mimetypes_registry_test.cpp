// The registry side of the media-type table, against Wine's real registry.
#include "platform/mimetypes.hpp"

#include <gtest/gtest.h>

#include <windows.h>

using namespace halvoren::platform;

namespace {

// "Content Type" values set for one test directly under HKEY_CLASSES_ROOT
// (Wine does not merge the per-user classes into it). At the end, keys made
// here are removed and keys that were there get their old value back.
class classKeys {
public:
    ~classKeys() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            if (!it->existed) {
                RegDeleteTreeW(HKEY_CLASSES_ROOT, it->extension.c_str());
            } else if (it->hadValue) {
                setValue(it->extension, it->oldValue);
            } else {
                RegDeleteKeyValueW(HKEY_CLASSES_ROOT, it->extension.c_str(), L"Content Type");
            }
        }
    }
    void add(const std::wstring& extension, const std::wstring& contentType) {
        record r{extension};
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, extension.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            r.existed = true;
            wchar_t buffer[512] = {};
            DWORD bytes = sizeof buffer - sizeof(wchar_t);
            DWORD type = 0;
            if (RegQueryValueExW(key, L"Content Type", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) ==
                    ERROR_SUCCESS &&
                type == REG_SZ) {
                r.hadValue = true;
                r.oldValue = buffer;
            }
            RegCloseKey(key);
        }
        made_.push_back(r);
        setValue(extension, contentType);
    }

private:
    struct record {
        std::wstring extension;
        bool existed = false;
        bool hadValue = false;
        std::wstring oldValue;
    };

    static void setValue(const std::wstring& extension, const std::wstring& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, extension.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                  nullptr),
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
    keys.add(L".halvorentest", L"text/x-halvoren");
    keys.add(L".HalvorenUpper", L"application/x-halvoren-upper");
    keys.add(L".halvorenhtml", L"text/html; charset=windows-1252");
    struct {
        const char* name;
        const char* extension;
        const char* want;
    } cases[] = {
        {"text gets a charset", ".halvorentest", "text/x-halvoren; charset=utf-8"},
        {"key found in any letter case", ".halvorenupper", "application/x-halvoren-upper"},
        {"charset kept", ".halvorenhtml", "text/html; charset=windows-1252"},
        {"no key", ".halvoren-no-such-key", ""},
        {"not an extension", "halvorentest", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(readSystemContentType(c.extension), c.want) << c.name;
    EXPECT_EQ(systemContentType(".HalvorenTest"), "text/x-halvoren; charset=utf-8");
}

TEST(MimeTypesRegistry, PlainTextJavaScriptIsSkipped) {
    classKeys keys;
    keys.add(L".halvorenjs", L"text/plain");
    keys.add(L".js", L"text/plain");
    EXPECT_EQ(readSystemContentType(".js"), "");
    EXPECT_EQ(systemContentType(".js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(readSystemContentType(".halvorenjs"), "text/plain; charset=utf-8");
}
