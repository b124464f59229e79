// Program entry.
#include "core/log.hpp"

int main() {
    const std::string logPath = halvoren::setupLogging();
    halvoren::logLine("the companion core is not built yet - nothing is served");
    (void)logPath;
    return 0;
}
