// Program entry. FIXME: the start-up roles (probe, hand-off, self-install)
// and the tray come in front of the core; for now it serves the given paths
// until asked to quit.
#include "core/companion.hpp"
#include "core/log.hpp"
#include "platform/args.hpp"
#include "platform/tray.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
    using namespace halvoren;
    const std::string logPath = setupLogging();
    const std::vector<std::string> initialPaths = platform::commandLineArguments(argc, argv);
    std::shared_ptr<companion> running;
    std::mutex mu;
    platform::runTrayLoop(
        [&] {
            companionOptions options;
            options.initialPaths = initialPaths;
            options.endTrayLoop = [] { platform::endTrayLoop(); };
            auto started = startCompanion(std::move(options));
            std::lock_guard lock(mu);
            if (started) running = std::make_shared<companion>(std::move(*started));
        },
        [&] {
            std::shared_ptr<companion> c;
            {
                std::lock_guard lock(mu);
                c = running;
            }
            if (c) c->quit();
            else platform::endTrayLoop();
        });
    // Tasks may still be running; end without tearing down what they use.
    std::_Exit(0);
}
