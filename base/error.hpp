// Error values: every fallible operation returns one, carrying the one-line
// message that reaches the log and HTTP error bodies.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace halvoren {

// One failure, described by a single line of text. Wrapping adds context in
// front of the inner message ("cannot read %q: %w"), never after it.
struct error {
    std::string message;
};

// The outcome of an operation without a value: empty on success.
using fault = std::optional<error>;

// Either a value or an error, never both.
template <class T>
class result {
public:
    result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    result(error e) : state_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const error& err() const { return std::get<1>(state_); }

private:
    std::variant<T, error> state_;
};

} // namespace halvoren
