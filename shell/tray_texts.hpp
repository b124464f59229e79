// The tray shell's fixed texts, and the ones it composes from a count or a
// build setting. Kept apart from the tray itself so they can be checked alone.
#pragma once

#include "service/mediatypes.hpp"
#include "service/site.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvoren {

inline constexpr const char* productTitle = "Halvoren Companion";

inline constexpr const char* welcomeText =
    "Halvoren Companion is set up - look for its icon in your system tray.\n\n"
    "Right-click any PDF and choose \"Open with\" > \"Halvoren Companion\" to open it here from now on.";

inline constexpr const char* pickerTitle = "Add a file for NORV";
inline constexpr const char* pickerFilterDescription = "Files NORV can open";

// The status line for `n` served files.
std::string statusText(std::int64_t n);

// The icon's tooltip for the site the companion serves.
std::string trayTooltip(std::string_view siteDomain);

// The file dialog's filter list in the form Windows takes: description, NUL,
// "*.pdf;*.txt;..." for the known extensions of `table` in its order, NUL,
// and the NUL that ends the list.
std::string pickerFilter(std::span<const mediaTypeRow> table);

} // namespace halvoren
