// The program's threads on Windows, which has no signals to keep from them.
#include "platform/threads.hpp"

namespace halvoren::platform {

std::thread startThreadWithoutSignals(std::function<void()> run) { return std::thread(std::move(run)); }

} // namespace halvoren::platform
