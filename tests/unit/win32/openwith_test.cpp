// The "Open with" registration against Wine's real registry, with the user's
// hive stood in for by a scratch key so that nothing the test writes stays.
#include "platform/openwith.hpp"

#include "platform/win32/winerror.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

using namespace halvoren;

namespace {

constexpr const wchar_t* scratchPath = L"Software\\Halvoren unit tests\\open with";
constexpr const wchar_t* appKey = L"Software\\Classes\\Applications\\Halvoren-Companion.exe";

// HKEY_CURRENT_USER maps to a fresh scratch key for this process while an
// instance lives (RegOverridePredefKey); the scratch key goes at the end.
class scratchUserHive {
public:
    scratchUserHive() {
        RegDeleteTreeW(HKEY_CURRENT_USER, scratchPath);
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, scratchPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                                  nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, key_), ERROR_SUCCESS);
    }
    ~scratchUserHive() {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        RegCloseKey(key_);
        RegDeleteTreeW(HKEY_CURRENT_USER, scratchPath);
    }
    scratchUserHive(const scratchUserHive&) = delete;
    scratchUserHive& operator=(const scratchUserHive&) = delete;

    // A REG_SZ value under the scratch key, or none when the key or the
    // value is missing or of another type.
    std::optional<std::string> value(const std::wstring& path, const std::wstring& name) const {
        DWORD bytes = 0;
        if (RegGetValueW(key_, path.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
            return std::nullopt;
        std::wstring text(bytes / sizeof(wchar_t), L'\0');
        if (RegGetValueW(key_, path.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes) !=
            ERROR_SUCCESS)
            return std::nullopt;
        text.resize(wcsnlen(text.c_str(), text.size()));
        return platform::narrow(text);
    }

    HKEY key() const { return key_; }

private:
    HKEY key_ = nullptr;
};

} // namespace

TEST(OpenWith, RegistryHoldsNameCommandAndType) {
    const struct {
        const char* name;
        platform::openWithEntry entry;
        const char* wantCommand;
    } cases[] = {
        {"the product",
         {"Halvoren Companion", "C:\\Users\\Ann Lee\\AppData\\Roaming\\Halvoren\\Halvoren-Companion.exe",
          "application/pdf", ".pdf"},
         "\"C:\\Users\\Ann Lee\\AppData\\Roaming\\Halvoren\\Halvoren-Companion.exe\" \"%1\""},
        {"non-ASCII name and path",
         {"Halvören Ämne", "C:\\Users\\Zoë Ångström\\Прога\\h.exe", "text/plain", ".txt"},
         "\"C:\\Users\\Zoë Ångström\\Прога\\h.exe\" \"%1\""},
        {"percent sign kept", {"P", "C:\\100%\\h.exe", "application/pdf", ".pdf"}, "\"C:\\100%\\h.exe\" \"%1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratchUserHive hive;
        ASSERT_FALSE(platform::registerOpenWith(c.entry));
        EXPECT_EQ(hive.value(appKey, L"FriendlyAppName"), c.entry.name);
        EXPECT_EQ(hive.value(std::wstring(appKey) + L"\\shell\\open\\command", L""), c.wantCommand);
        EXPECT_EQ(hive.value(std::wstring(appKey) + L"\\SupportedTypes", platform::wide(c.entry.extension)), "");
    }
}

TEST(OpenWith, ASecondRunReplacesTheFirst) {
    scratchUserHive hive;
    ASSERT_FALSE(platform::registerOpenWith({"Old Name", "C:\\old\\h.exe", "application/pdf", ".pdf"}));
    ASSERT_FALSE(platform::registerOpenWith({"Halvoren Companion", "C:\\new\\h.exe", "application/pdf", ".pdf"}));
    EXPECT_EQ(hive.value(appKey, L"FriendlyAppName"), "Halvoren Companion");
    EXPECT_EQ(hive.value(std::wstring(appKey) + L"\\shell\\open\\command", L""), "\"C:\\new\\h.exe\" \"%1\"");
    EXPECT_EQ(hive.value(std::wstring(appKey) + L"\\SupportedTypes", L".pdf"), "");
}

TEST(OpenWith, NoDefaultProgramIsChosen) {
    scratchUserHive hive;
    ASSERT_FALSE(platform::registerOpenWith({"Halvoren Companion", "C:\\h.exe", "application/pdf", ".pdf"}));
    // Only the program's own key is written: the extension's class, where
    // the default program is kept, is left as it was.
    HKEY pdf = nullptr;
    EXPECT_NE(RegOpenKeyExW(hive.key(), L"Software\\Classes\\.pdf", 0, KEY_READ, &pdf), ERROR_SUCCESS);
    if (pdf != nullptr) RegCloseKey(pdf);
}
