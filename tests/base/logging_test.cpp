/*
 * Checks the exact text that loggers write to standard error, both through a handler of their own
 * and through the root's, and how the formatter treats placeholders it does not know.
 */
#include "vorn/base/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "support/capture.hpp"

namespace vorn::log {
namespace {

using test::capture_stderr;

TEST(Logging, NamedLoggerWithOwnHandlerFormatAndLevel) {
  Logger& logger = Logger::get("[Edge-Doctor]");
  logger.add_stderr_handler("%(levelname)s:%(name)s: %(message)s");
  logger.set_level(Level::info);
  // Without this the records would also go up to the root, and would be printed a second time once
  // the root has a handler.
  logger.set_propagate(false);
  std::string text = capture_stderr([&] {
    logger.debug("hidden");
    logger.info("text");
    logger.warning("careful");
    logger.error("broken");
  });
  EXPECT_EQ(text, "INFO:[Edge-Doctor]: text\nWARNING:[Edge-Doctor]: careful\nERROR:[Edge-Doctor]: broken\n");
}

TEST(Logging, RootBasicConfigAndPropagation) {
  basic_config(Level::info);
  basic_config(Level::info);  // a second call adds no second handler
  Logger& child = Logger::get("child");
  std::string text = capture_stderr([&] {
    Logger::root().info("from root");
    // The child is given no handler, so the root's prints this line, but under the child's name.
    child.info("from child");
  });
  EXPECT_EQ(text, "INFO:root:from root\nINFO:child:from child\n");
}

TEST(Logging, FormatKeepsUnknownPlaceholders) {
  EXPECT_EQ(format_record("%(levelname)s %(other)s %", Level::warning, "n", "m"), "WARNING %(other)s %");
}

}  // namespace
}  // namespace vorn::log
