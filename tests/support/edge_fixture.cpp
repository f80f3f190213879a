/*
 * Prepares each edge test on top of the sandbox setup and puts the shared edge list path back
 * afterwards.
 */
#include "support/edge_fixture.hpp"

namespace vorn::test {

void EdgeTest::SetUp() {
  SandboxTest::SetUp();
  if (list_ == EdgeList::own) {
    saved_edges_ = utils::Utils::edges;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterized test names contain slashes, which would add directories to the path: "Adds/0"
    // becomes "Adds-0".
    for (char& c : name)
      if (c == '/') c = '-';
    utils::Utils::edges = "/usr/local/etc/qor/edges-" + name + ".json";
  }
  if (nginx_ == Nginx::fake) {
    clear_snippets();
    tools_ = std::make_unique<FakeTools>();
    quiet_nginx(*tools_);
  }
}

void EdgeTest::TearDown() {
  tools_.reset();
  if (saved_edges_) utils::Utils::edges = *saved_edges_;
  saved_edges_.reset();
}

}  // namespace vorn::test
