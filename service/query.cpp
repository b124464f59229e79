// Query strings, decoded the way browsers and the second copy encode them.
#include "service/query.hpp"

#include "base/text.hpp"

namespace halvoren {

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A ';' used to separate pairs too; such pairs are now refused rather
        // than read in a way that differs from other servers.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const std::size_t eq = pair.find('=');
        auto key = percentDecode(pair.substr(0, eq), true);
        if (!key) continue;
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!value) continue;
        pairs.emplace_back(std::move(*key), std::move(*value));
    }
    return pairs;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
    for (auto& [k, v] : parseQuery(query)) {
        if (k == key) return std::move(v);
    }
    return std::nullopt;
}

result<std::int64_t> parseIndex(std::string_view query, std::int64_t max) {
    const auto value = queryValue(query, "index");
    const auto n = parseInt64(value && !value->empty() ? std::string_view(*value) : std::string_view("0"));
    if (!n || *n < 0 || *n >= max) return error{"index out of range"};
    return *n;
}

} // namespace halvoren
