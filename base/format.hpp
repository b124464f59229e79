// Message formatting with the program's own verbs: %s, %d, %q, %v, %w, %%.
//
// Log lines and error messages are written with these, so the quoting of
// paths and the printing of errors and durations are the same everywhere.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace halvoren {

// A string in double quotes with backslash escapes for '"', '\\' and every
// character that does not print; a byte that is not valid UTF-8 becomes \xHH.
std::string quote(std::string_view s);
// `quote(s)` added to the end of `out`.
void appendQuoted(std::string& out, std::string_view s);

// A duration in the form 10m0s, 1h2m3.5s, 1.5s, 250ms.
std::string formatDuration(std::chrono::nanoseconds d);

// One argument of `format`, kept by reference for the call's duration.
class formatArg {
public:
    enum class kind { text, integer, failure, duration };

    formatArg(std::string_view s) : kind_(kind::text), text_(s) {}
    formatArg(const std::string& s) : kind_(kind::text), text_(s) {}
    formatArg(const char* s) : kind_(kind::text), text_(s) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    formatArg(I i) : kind_(kind::integer), integer_(static_cast<std::int64_t>(i)) {}
    formatArg(const error& e) : kind_(kind::failure), text_(e.message) {}
    template <class Rep, class Period>
    formatArg(std::chrono::duration<Rep, Period> d)
        : kind_(kind::duration), nanos_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

    void appendTo(std::string& out, char verb) const;

private:
    kind kind_;
    std::string_view text_;
    std::int64_t integer_ = 0;
    std::chrono::nanoseconds nanos_{};
};

std::string formatList(std::string_view fmt, std::initializer_list<formatArg> args);

// Formats `fmt` with the verbs above, taking one argument per verb in order.
// A verb without an argument prints %!v(MISSING); extra arguments are ignored.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    return formatList(fmt, {formatArg(args)...});
}

// An error whose message is `format(fmt, args...)`.
template <class... Args>
error errorf(std::string_view fmt, const Args&... args) {
    return error{format(fmt, args...)};
}

// `e` as it reads after text that names `path` already: each mention of the
// path in %q form is left out, with the space that set it off. So wrapping
// `stat "/x": no such file` as "cannot read %q: %w" with "/x" gives
// `cannot read "/x": stat: no such file`, the path named once.
error withoutPath(const error& e, std::string_view path);

// "cannot read %q: %w" and the like: `fmt` filled with `path` and with `inner`
// less its own mention of `path`.
inline error wrapf(std::string_view fmt, std::string_view path, const error& inner) {
    return errorf(fmt, path, withoutPath(inner, path));
}

} // namespace halvoren
