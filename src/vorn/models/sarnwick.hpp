// Filter rule record: the eight rule arguments, in rule-builder order.
#pragma once

#include <string>

#include "vorn/base/record.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::models {

struct Iptables {
  std::string target;
  std::string protocol;
  std::string iin;
  std::string src;
  std::string srcport;
  std::string iout;
  std::string dst;
  std::string dstport;
  VORN_RECORD(Iptables, target, protocol, iin, src, srcport, iout, dst, dstport)
};

}  // namespace vorn::models

#pragma GCC visibility pop
