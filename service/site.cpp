// The site's origin, from the build settings.
#include "service/site.hpp"

#include "build_settings.hpp"

namespace halvoren {

std::string toolSiteOrigin() { return std::string("https://www.") + settings::siteDomain; }

} // namespace halvoren
