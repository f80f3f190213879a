// The nginx snippet files of the edges, shared by the per-request writer
// (EdgeNginxManager) and the batch (EdgeDoctorManager): both write and remove
// the very same files, differ only in what they log and when they reload,
// and hold the node's change lock. Compiled into brambel, which both modules
// link, so that neither links the other; the only shared state is that lock
// of the base library.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/errors.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/base/process.hpp"
#include "vorn/utils/brambel.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::utils::snippets {

// A manager's logger: its own handler on standard error with the line
// format, level INFO, and no propagation to the root logger.
log::Logger& setup_logger(const std::string& name);

// A name that may not go unchanged into a snippet's file name and into
// nginx's configuration; the text says why (also the detail of the edge
// request's 422).
class NameRefused : public Error {
 public:
  using Error::Error;
};

// Raises NameRefused unless the name may go into a snippet.
void check_name(std::string_view name);

bool acceptable_name(std::string_view name);

// An edge stored without a name gets the name "None" in both its file name
// and its location path, on addition and removal alike.
std::string name_text(const std::optional<std::string>& name);

std::string sanitize_ip(std::string ip);

// One manager: where its files are and how it speaks.
struct Manager {
  const std::string& up_dir;
  const std::string& loc_dir;
  int port;
  std::chrono::milliseconds timeout;
  log::Logger& logger;
  bool verbose;  // the per-request writer logs every file step
};

// A snippet change and its reload are one change of the node: both
// managers hold the node's change lock (locks.hpp) around them, and a batch
// holds it around manager calls that take it themselves.

// The snippets may only be formed from an IPv4 address and a name that the
// rule accepts; anything else is refused before any file is touched.
void check(const std::optional<std::string>& name, const std::string& ip);

void add(const Manager& m, const std::optional<std::string>& name, const std::string& ip);

// Removes the edge's location, and its upstream when no other edge name in
// the edge list uses the address.
void remove(const Manager& m, const std::optional<std::string>& name, const std::string& ip,
            const std::string& edges_path);

// Tests the configuration and reloads nginx, logging either way; a test or
// reload that fails is also noted on the operation's failure note
// (failure_note.hpp), which the caller's answer does not show.
void reload(const Manager& m);

}  // namespace vorn::utils::snippets

#pragma GCC visibility pop
