// Starting the program's own threads.
#pragma once

#include <functional>
#include <thread>

namespace halvoren::platform {

// A thread that takes no signals. The program's stop signals (SIGINT,
// SIGTERM) are for the one thread the tray sets aside for them, which asks
// the program to quit; a signal the system handed to another thread instead
// would take its default action and end the program on the spot. Windows has
// no such signals: there it is a plain thread.
std::thread startThreadWithoutSignals(std::function<void()> run);

} // namespace halvoren::platform
