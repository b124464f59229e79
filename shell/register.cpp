// Offers the companion under "Open with" for PDF files, for this user only,
// without making it the default program.
#include "shell/register.hpp"

#include "base/log.hpp"
#include "platform/openwith.hpp"
#include "platform/process.hpp"

namespace halvoren {

namespace {

// The running program, under its product name, for PDF files.
fault offerForPdf() {
    result<std::string> exePath = platform::ownExecutablePath();
    if (!exePath) return exePath.err();
    return platform::registerOpenWith({"Halvoren Companion", *exePath, "application/pdf", ".pdf"});
}

} // namespace

void registerFileAssociation() {
    if (const fault f = offerForPdf()) logf("could not register as a PDF opener: %v", *f);
    else logLine("registered as an available PDF opener (right-click a PDF > Open with > Halvoren Companion)");
}

} // namespace halvoren
