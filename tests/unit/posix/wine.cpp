// The native build never runs under Wine.
#include "../child.hpp"

namespace testutil {

bool runningUnderWine() { return false; }

} // namespace testutil
