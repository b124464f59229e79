// The tray shell's composed texts.
#include "shell/tray_texts.hpp"

namespace halvoren {

std::string statusText(std::int64_t n) {
    // The menu also shows this line before the core has started, through statusText(0).
    if (n == 0) return "Not serving any files yet";
    if (n == 1) return "Serving 1 file";
    return "Serving " + std::to_string(n) + " files";
}

std::string trayTooltip(std::string_view siteDomain) {
    std::string text = "Halvoren companion - serves local files to ";
    text += siteDomain;
    text += " only, and only while this is running";
    return text;
}

std::string pickerFilter(std::span<const mediaTypeRow> table) {
    std::string filter = pickerFilterDescription;
    // Appended as a char, because the literal "\0" would append nothing. Reading the result as a C
    // string stops here, after the description.
    filter += '\0';
    bool first = true;
    for (const mediaTypeRow& row : table) {
        if (!row.known) continue;
        // Checked after the skip, so unknown rows at the front leave no leading semicolon.
        if (!first) filter += ';';
        first = false;
        filter += '*';
        filter += row.extension;
    }
    filter += '\0';
    filter += '\0';
    return filter;
}

} // namespace halvoren
