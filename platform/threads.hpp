// Starting the program's own threads.
#pragma once

#include <functional>
#include <thread>

namespace halvoren::platform {

// A thread that takes no signals. The program's stop signals (SIGINT,
// SIGTERM) end it on the spot until the tray catches them, and then run the
// tray's handler in whichever thread takes them, interrupting what that
// thread waits for; a loop's thread is spared both. Windows has no such
// signals: there it is a plain thread.
std::thread startThreadWithoutSignals(std::function<void()> run);

} // namespace halvoren::platform
