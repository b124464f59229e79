// The companion core: the run's store and clock, the server with its routes,
// and the operations that change the companion as a whole.
#include "app/companion.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/messagebox.hpp"
#include "platform/paths.hpp"
#include "service/files.hpp"
#include "service/http_server.hpp"
#include "service/idle.hpp"
#include "service/mediatypes.hpp"
#include "service/routes.hpp"
#include "shell/tray_texts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>

namespace halvoren {
namespace {

constexpr const char* bindFailureText =
    "Halvoren Companion couldn't start: port %d is already in use.\n\nThis is most likely a previous copy of "
    "Halvoren Companion that's stuck rather than fully closed - %s, then run this again.";

// When the probe had an answer from the port that was not a companion's, the
// holder is another program, not a stuck copy.
constexpr const char* otherProgramText =
    "Halvoren Companion couldn't start: port %d is already in use.\n\nAnother program on this computer is using "
    "it: it answered as a web server, not as Halvoren Companion. Close that program, then run this again.";

} // namespace

std::string openTargetURL(std::string_view fileName) {
    const bool pdf = equalsIgnoringAsciiCase(fileExtension(fileName), ".pdf");
    const char* page = pdf ? toolPdfViewerPath : toolIndexPath;
    return toolSiteOrigin() + page + "?open=" + queryEscape(fileName);
}

std::optional<companion> startCompanion(companionOptions options) {
    auto store = std::make_shared<fileStore>();
    auto idle = std::make_shared<idleWatch>();

    runtime& threads = *options.threads;
    // `srv` is set once, before anything that reads it can run.
    auto srv = std::make_shared<std::shared_ptr<httpServer>>();
    const auto endTrayLoop = options.endTrayLoop;
    // Returns at once from any thread: the shutdown runs on the program's
    // own loop, and the tray loop ends once it is over.
    std::function<void()> quit = [&threads, srv, endTrayLoop] {
        asio::co_spawn(
            threads.control(),
            [srv, endTrayLoop]() -> asio::awaitable<void> {
                if (*srv) co_await gracefulShutdown(*srv);
                endTrayLoop();
            },
            asio::detached);
    };
    // The first file added starts the idle monitor; later ones find it running.
    const auto startIdleWatchOnce = std::make_shared<std::once_flag>();
    const std::function<void()> startIdleWatch = [startIdleWatchOnce, idle, quit, &threads] {
        std::call_once(*startIdleWatchOnce, [&] { startIdleMonitor(threads.control(), idle, quit); });
    };
    const auto updateStatus = options.updateStatus;
    std::function<fault(const std::string&)> addFile = [store, idle, startIdleWatch,
                                                        updateStatus](const std::string& path) -> fault {
        auto entry = loadFileEntry(path);
        if (!entry) {
            logf("could not open %q: %v", path, withoutPath(entry.err(), path));
            return entry.err();
        }
        const fileEntry added = *entry;
        store->add(std::move(*entry));
        idle->touch();
        startIdleWatch();
        updateStatus();
        logf("now serving %q (%s, %d bytes)", added.name, added.contentType, added.size);
        return std::nullopt;
    };
    const auto openPage = options.openPage ? options.openPage : [](const std::string& t) { openWithOS(t); };
    std::function<fault(const std::string&)> onOpen = [addFile, openPage](const std::string& path) -> fault {
        if (fault f = addFile(path)) return f;
        openPage(openTargetURL(platform::baseName(path)));
        return std::nullopt;
    };

    *srv = makeServer(threads, options.host, options.port, buildMux(store, idle, threads.pool(), quit, onOpen));
    if (const fault f = bindServer(**srv)) {
        // The server that never served goes now: its routes hold `quit`,
        // which holds the server.
        const bool addressInUse = bindFoundAddressInUse(**srv);
        srv->reset();
        // Copies started together (one per file chosen for "Open with") race
        // for the port. The one that lost hands its files to the winner: no
        // copy is stuck, so there is nothing to tell the user.
        const portFinding found = addressInUse && options.actAsSecondCopy
                                      ? companionAnswersWithin(threads.control(), raceProbeWindow, options.port)
                                      : portFinding{};
        if (found.holder == portHolder::companion) {
            options.actAsSecondCopy();
            endTrayLoop();
            return std::nullopt;
        }
        const std::string address = options.host + ":" + std::to_string(options.port);
        if (found.answered)
            logf("could not bind %s: %v - another program holds the port (it answered the probe with HTTP %d)",
                 address, *f, *found.answered);
        else logf("could not bind %s: %v", address, *f);
        if (found.holder == portHolder::otherUser) reportPortHeldByOtherUser(found.owner);
        else if (found.answered)
            platform::showMessageBox(productTitle, format(otherProgramText, listenPort), platform::boxIcon::error);
        else
            platform::showMessageBox(productTitle, format(bindFailureText, listenPort, platform::endStuckCopyAdvice),
                                     platform::boxIcon::error);
        endTrayLoop();
        return std::nullopt;
    }
    startServing(*srv);

    for (const std::string& path : options.initialPaths) addFile(path);
    if (!options.initialPaths.empty()) openPage(openTargetURL(platform::baseName(options.initialPaths.front())));

    return companion{store, addFile, quit};
}

} // namespace halvoren
