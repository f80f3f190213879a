// Restoring rules given as text lines, shared by the rules controllers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vorn/base/errors.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers {

// Under the node's change lock: joins the lines with "\n" (nothing after
// the last) into a new temporary file "vorn-restore-XXXXXX" of the system's
// temporary directory (created exclusively, mode 0600) and runs
// "iptables-restore --verbose FILE", its output going to ours. The file is
// removed on every path; one that a killed restore left is removed by the
// next. A restore
// that iptables-restore refuses comes back as its CommandFailed; a file that
// cannot be written or a program that cannot be started is raised.
[[nodiscard]] std::optional<Failure> restore_rule_lines(const std::vector<std::string>& lines);

}  // namespace vorn::controllers

#pragma GCC visibility pop
