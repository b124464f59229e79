// Keys and string values in the user's own registry hive (HKEY_CURRENT_USER).
#pragma once

#include "base/error.hpp"

#include <string>
#include <utility>

namespace halvoren::platform {

// An open key, closed when its owner goes away.
struct registryKey {
    void* handle = nullptr; // the HKEY

    registryKey() = default;
    explicit registryKey(void* h) : handle(h) {}
    registryKey(registryKey&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    registryKey& operator=(registryKey&& other) noexcept {
        if (this != &other) {
            close();
            handle = std::exchange(other.handle, nullptr);
        }
        return *this;
    }
    registryKey(const registryKey&) = delete;
    registryKey& operator=(const registryKey&) = delete;
    ~registryKey() { close(); }

    void close();
};

// Creates the key at `path` (names separated by backslashes) under
// HKEY_CURRENT_USER, or opens it when it exists, with the missing keys along
// the path; non-volatile, opened for setting values only.
result<registryKey> createUserKey(const std::string& path);

// Sets a REG_SZ value; an empty `name` is the key's default value.
fault setStringValue(const registryKey& key, const std::string& name, const std::string& data);

} // namespace halvoren::platform
