// Writing D-Bus messages on a real bus (a dbus-daemon of the test's own): the
// first sd-bus call that fails is kept, named with what it was writing.
#include "platform/linux/dbus.hpp"
#include "../testutil.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

extern char** environ;

using namespace halvoren;

namespace {

// A session bus of the test's own, announced in $DBUS_SESSION_BUS_ADDRESS
// while it runs.
class privateBus {
public:
    privateBus() {
        const std::string socket = dir_.path("bus");
        testutil::writeFile(dir_.path("bus.conf"),
                            "<busconfig><type>session</type><listen>unix:path=" + socket +
                                "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                "<allow own=\"*\"/></policy></busconfig>");
        std::string config = "--config-file=" + dir_.path("bus.conf");
        std::string program = "dbus-daemon", noFork = "--nofork";
        char* argv[] = {program.data(), noFork.data(), config.data(), nullptr};
        // The daemon's own remarks go to a file beside its socket.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = dir_.path("dbus-daemon.txt");
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat st {};
        while (::stat(socket.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket);
    }
    ~privateBus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    privateBus(const privateBus&) = delete;
    privateBus& operator=(const privateBus&) = delete;

    bool started() const { return pid_ > 0; }

private:
    testutil::tempFolder dir_;
    testutil::envGuard env_;
    pid_t pid_ = -1;
};

} // namespace

TEST(MessageWriter, KeepsTheFirstFailedCallByName) {
    privateBus daemon;
    ASSERT_TRUE(daemon.started()) << "dbus-daemon did not start";
    result<platform::busRef> bus = platform::openSessionBus(5'000'000);
    ASSERT_TRUE(bus) << bus.err().message;

    using platform::messageWriter;
    const struct {
        const char* name;
        std::function<void(messageWriter&)> write;
        std::string want; // the failure, or "" when the message is whole
    } cases[] = {
        {"a menu node, whole",
         [](messageWriter& w) {
             w.open('r', "ia{sv}av").append("i", 1).open('a', "{sv}").open('e', "sv").append("s", "label");
             w.open('v', "s").append("s", "Quit").close().close().close().open('a', "v").close().close();
         },
         ""},
        {"pixmaps, whole",
         [](messageWriter& w) {
             w.open('a', "(iiay)").open('r', "iiay").append("ii", 1, 1).bytes("ARGB").close().close();
         },
         ""},
        {"a string where the array holds entries",
         [](messageWriter& w) { w.open('a', "{sv}").append("s", "label").close(); },
         "sd_bus_message_append(s): No such device or address"},
        {"the calls after a failure do nothing",
         [](messageWriter& w) { w.open('a', "(iiay)").append("ii", 1, 2).bytes("x").close().close(); },
         "sd_bus_message_append(ii): No such device or address"},
        {"bytes into an array of strings",
         [](messageWriter& w) { w.open('a', "s").bytes("abc").close(); },
         "sd_bus_message_append_array(ay): No such device or address"},
        {"a container closed twice",
         [](messageWriter& w) { w.open('a', "i").close().close(); },
         "sd_bus_message_close_container(): Invalid argument"},
        {"a variant that holds something else",
         [](messageWriter& w) { w.open('v', "s").append("b", 1).close(); },
         "sd_bus_message_append(b): No such device or address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sd_bus_message* raw = nullptr;
        ASSERT_GE(sd_bus_message_new_signal(bus->get(), &raw, "/test", "org.halvoren.Test", "Written"), 0);
        platform::messageRef signal(raw);
        messageWriter w(raw);
        c.write(w);
        EXPECT_EQ(w.failed ? w.failed->message : "", c.want);
        // A whole message has every container closed, so it goes out.
        if (c.want.empty()) {
            EXPECT_GE(sd_bus_send(bus->get(), raw, nullptr), 0);
        }
    }
}
