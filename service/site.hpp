// The NORV site as the companion knows it: the origin of its pages, set
// when the program is built, and the pages the companion opens there.
#pragma once

#include <string>

namespace halvoren {

// "https://www." and the site's domain: the HTTPS origin that serves the
// NORV pages, and one of the origins the API answers.
std::string toolSiteOrigin();

// The tool's pages under that origin: its index, and its PDF viewer.
inline constexpr const char* toolIndexPath = "/Utility/NORV/Index.html";
inline constexpr const char* toolPdfViewerPath = "/Utility/NORV/PDF-Viewer.html";

} // namespace halvoren
