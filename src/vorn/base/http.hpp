// HTTP and HTTPS requests for the workers: one GET with a time-out, a status
// check, a cap on the body and certificate verification that is never
// switched off.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "vorn/base/errors.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {
class StopEvent;
}

namespace vorn::http {

// The largest answer body taken; a longer one fails the request.
inline constexpr std::size_t kBodyCap = 8 * 1024 * 1024;

// A request that got no usable answer: no connection, a time-out, a TLS or
// certificate failure, a status outside 200-299 (redirects are not
// followed), a body larger than kBodyCap, or a stop. Its text and url()
// never hold the URL's user information.
class RequestFailed : public Error {
 public:
  RequestFailed(const std::string& url, std::string reason, long status = 0);
  const std::string& url() const { return url_; }
  // The answer's status when one came, else 0.
  long status() const { return status_; }

 private:
  std::string url_;
  long status_;
};

struct Request {
  std::string url;
  // Whole header lines, "Name: value".
  std::vector<std::string> headers;
  // Bounds the whole request, connecting included.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // File of trusted certificates for HTTPS; empty: the system's trust store.
  std::string ca_file;
  // When given, a request in flight ends (RequestFailed, "stopped") within
  // about a second of the event being set, connecting or waiting for the
  // answer alike, so a worker asked to stop never waits on a silent peer; a
  // request made after it is set is not sent.
  const StopEvent* stop = nullptr;
};

// Sends a GET and returns the body of a 2xx answer; throws RequestFailed
// for anything else. Only http and https URLs are accepted.
std::string get(const Request& request);

}  // namespace vorn::http

#pragma GCC visibility pop
