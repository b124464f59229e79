// Without a desktop there is no file dialog: every request is a cancellation.
#include "platform/filedialog.hpp"

namespace halvoren::platform {

result<std::string> chooseFileToOpen(const std::string&, const std::string&) {
    return error{fileDialogCancelled};
}

} // namespace halvoren::platform
