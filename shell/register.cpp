// Offers the companion under "Open with" for PDF files, for this user only,
// without making it the default program.
#include "shell/register.hpp"

#include "base/log.hpp"
#include "platform/desktopentry.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"

namespace halvoren {

namespace {

// The registry writes in order; the first failure stops them. The keys are
// owned by the caller so that they stay open until its log line is written.
fault writeAssociation(platform::registryKey& appKey, platform::registryKey& cmdKey,
                       platform::registryKey& typesKey) {
    result<std::string> exePath = platform::ownExecutablePath();
    if (!exePath) return exePath.err();

    result<platform::registryKey> key = platform::createUserKey(appKeyPath);
    if (!key) return key.err();
    appKey = std::move(*key);
    if (fault f = platform::setStringValue(appKey, "FriendlyAppName", "Halvoren Companion")) return f;

    key = platform::createUserKey(std::string(appKeyPath) + "\\shell\\open\\command");
    if (!key) return key.err();
    cmdKey = std::move(*key);
    if (fault f = platform::setStringValue(cmdKey, "", openCommandFor(*exePath))) return f;

    key = platform::createUserKey(std::string(appKeyPath) + "\\SupportedTypes");
    if (!key) return key.err();
    typesKey = std::move(*key);
    return platform::setStringValue(typesKey, ".pdf", "");
}

// Where desktop entries hold the list, one entry offers the running
// program for PDF files, with the program's icon.
fault writeDesktopEntry() {
    result<std::string> exePath = platform::ownExecutablePath();
    if (!exePath) return exePath.err();
    return platform::writeOpenWithEntry({"Halvoren Companion", *exePath, "application/pdf"});
}

void logOutcome(const fault& f) {
    if (f) logf("could not register as a PDF opener: %v", *f);
    else logLine("registered as an available PDF opener (right-click a PDF > Open with > Halvoren Companion)");
}

} // namespace

std::string openCommandFor(const std::string& exePath) { return format("\"%s\" \"%%1\"", exePath); }

void registerFileAssociation() {
    if (platform::hasDesktopEntries()) {
        logOutcome(writeDesktopEntry());
        return;
    }
    if (!platform::hasUserRegistry()) return;
    // Declared in opening order, so they close in reverse order after the log.
    platform::registryKey appKey, cmdKey, typesKey;
    logOutcome(writeAssociation(appKey, cmdKey, typesKey));
}

} // namespace halvoren
