// A stand-in for an origin node's edge-list service: answers GET /get-edges
// on 127.0.0.1:9099 with the content of FILE, read afresh for each request,
// until it is ended by a signal. For the demo and for trying the follower by
// hand inside the sandbox.
//
//   origin_standin FILE
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {
httplib::Server* server = nullptr;
void end(int) {
  if (server) server->stop();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: origin_standin FILE\n");
    return 64;
  }
  const std::string file = argv[1];
  httplib::Server svr;
  server = &svr;
  svr.Get("/get-edges", [&](const httplib::Request&, httplib::Response& response) {
    std::ifstream in(file, std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    response.set_content(body, "application/json");
  });
  std::signal(SIGTERM, end);
  std::signal(SIGINT, end);
  return svr.listen("127.0.0.1", 9099) ? 0 : 1;
}
