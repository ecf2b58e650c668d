/*
 * Gives a link that never opens its two real answers: opening fails with a translated message, and
 * no client exists.
 */
#include "bus_link.hpp"

#include <canopen_gateway_sdk/client.hpp>

#include "orv_common/i18n.hpp"

std::expected<void, std::string> ClosedLink::open(const canopen_gateway_sdk::SerialConfig&) {
  return std::unexpected(tr("conn.err.link_thread_gone"));
}

std::optional<canopen_gateway_sdk::SerialClient> ClosedLink::client() const { return std::nullopt; }
