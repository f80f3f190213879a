// Peer server record. Stored peer entries name the last field
// "network_protocol"; that key is not this field and is ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vorn/base/record.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::models {

struct AddPeer {
  std::optional<std::string> oid;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> ips;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> peering;
  std::optional<std::string> token;
  std::optional<std::string> networkProtocol;
  VORN_RECORD(AddPeer, oid, name, ips, host, port, peering, token, networkProtocol)
};

}  // namespace vorn::models

#pragma GCC visibility pop
