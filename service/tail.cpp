// FIXME: the live tail stream replaces this; until then the route answers
// that it cannot stream.
#include "service/routes.hpp"

namespace halvoren {

handler tailHandler(std::shared_ptr<fileStore>, std::shared_ptr<idleWatch>) {
    return [](exchange& ex) -> asio::awaitable<void> {
        co_await ex.sendError(http::status::internal_server_error, "streaming unsupported");
    };
}

} // namespace halvoren
