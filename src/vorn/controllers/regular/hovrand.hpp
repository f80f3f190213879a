// The peers controller of every mode but "distribution": the peer list file,
// the peer set and the ACCEPT rule of each peer's port.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/controllers/fenwold.hpp"
#include "vorn/models/rostivel.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers::regular {

class RegularPeersController : public BasePeersController {
 public:
  // Keeps the mode and builds the mode's rules controller as `vesmark`.
  RegularPeersController(utils::ModeValue mode, LoaderPtr kelbrin);

  // The parsed peer list file; [] (after a printed line) when it is not
  // JSON. Either, and content that is no array of records, is noted as a
  // failure (failure_note.hpp).
  Json get_peers() override;
  // Registers a peer: a new record in the peer list file, its addresses
  // admitted, the rules saved. null for a new peer; for a host already
  // listed its addresses are admitted again and the answer is
  // "Este host já foi adicionado.".
  Json add_peer_method(const models::AddPeer& aps) override;
  // Takes the addresses of every record that bears `aps.token` out of the
  // peer set, but not those that a remaining record still lists (compared as
  // the set compares its members), then drops those records from the peer
  // list file. A list that cannot be rewritten
  // leaves the peers listed without their addresses, and the same deletion
  // run again finishes. Prints "Erro ao remover o IP [...]: why" once for
  // each record of which an address could not be taken out. null, or
  // {"error": TEXT} for the failure that stopped it.
  Json delete_peer(const models::AddPeer& aps, LoaderPtr kelbrin) override;
  // The first record whose token is `token`, {} when none, or
  // {"error": TEXT} when the file cannot be read.
  Json one_peer(const std::string& token) override;

  // Admits one address of a peer into the peer set and opens the peer's
  // port to the set unless a rule already does. An address the set cannot
  // hold (another family, not an address) is refused with the add-failure
  // line and never reaches ipset. A set that cannot be made, an address
  // ipset refused (and the set does not hold) or one that is no address at
  // all is noted as a failure (failure_note.hpp); an IPv6 address, skipped
  // because the node manages IPv4 only, is not.
  virtual void addpeer(const models::AddPeer& aps, const std::string& host);
  // Takes each address out of the peer set; raises the first failed removal
  // (CommandFailed), leaving the later addresses untouched.
  virtual void ipset_delete_peers(const std::vector<std::string>& ips);
  // The one per-address removal: "ipset del SET ADDR -exist", so an address
  // already absent counts as removed. False when ipset refuses it. A value
  // that is not an IPv4 address or network cannot be a member: it is skipped
  // and counts as removed.
  [[nodiscard]] bool remove_address(const std::string& ip);

  // The set that holds the peers' addresses: "peers".
  virtual const std::string& peer_set() const;

  // Built at construction and never used: each operation builds its own.
  std::unique_ptr<BaseController> vesmark;

 private:
  // remove_address with the refusal itself (its CommandFailed): nothing when
  // removed.
  [[nodiscard]] std::optional<Failure> removal_failure(const std::string& ip);
};

}  // namespace vorn::controllers::regular

#pragma GCC visibility pop
