/*
 * Performs one blocking GET through libcurl wrappers and either returns the body of a 2xx answer
 * or throws RequestFailed. The option setup hands the transfer pointers to a local sink and error
 * buffer and, when given, the caller's stop event; callbacks use the sink and event while the
 * transfer runs. Afterwards the outcome is checked from the most specific cause to the most
 * general, so the first match names the failure.
 */
#include "vorn/base/http.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "vorn/base/curl_client.hpp"
#include "vorn/base/worker.hpp"

namespace vorn::http {

namespace {

// `url` without the user information of its authority ("user:secret@"), so
// that no failure text or log line carries credentials.
std::string without_user_information(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, start) + url.substr(start + at + 1);
}

}  // namespace

RequestFailed::RequestFailed(const std::string& url, std::string reason, long status)
    : Error("GET " + without_user_information(url) + ": " + reason),
      url_(without_user_information(url)),
      status_(status) {}

namespace {

namespace client = vorn::http::client;

void global_init() {
  static std::once_flag once;
  // A throw leaves the flag unset, so the next request tries the initialisation again.
  std::call_once(once, [] {
    if (client::global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("the HTTP client cannot start");
  });
}

struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // Checked before appending, so the body never exceeds kBodyCap; exactly kBodyCap bytes still
  // pass.
  if (sink->body.size() + n > kBodyCap) {
    sink->too_large = true;
    return 0;  // makes the transfer fail
  }
  sink->body.append(data, n);
  return n;
}

// Called by the client several times a second while a transfer runs, also
// while it connects or waits; a non-zero answer ends the transfer.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const StopEvent*>(user);
  return stop->is_set() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { client::cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { client::slist_free_all(list); }
};

}  // namespace

std::string get(const Request& request) {
  if (request.stop && request.stop->is_set()) throw RequestFailed(request.url, "stopped");
  global_init();
  std::unique_ptr<CURL, EasyDeleter> handle(client::easy_init());
  if (!handle) throw RequestFailed(request.url, "the HTTP client cannot start");
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& line : request.headers) {
    curl_slist* grown = client::slist_append(headers.get(), line.c_str());
    if (!grown) throw RequestFailed(request.url, "out of memory");
    // Appending to a non-empty list returns the same head, so a reset without this release would
    // free the list just extended. When appending fails, `headers` still owns the old list and
    // frees it.
    headers.release();
    headers.reset(grown);
  }

  Sink sink;
  char error[CURL_ERROR_SIZE] = {0};
  long timeout_ms = static_cast<long>(request.timeout.count());
  // libcurl reads 0 as no time limit, so zero or negative values become 1 ms.
  if (timeout_ms < 1) timeout_ms = 1;

  client::setopt(h, CURLOPT_URL, request.url.c_str());
  client::setopt(h, CURLOPT_HTTPGET, 1L);
  client::setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  client::setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  client::setopt(h, CURLOPT_NOSIGNAL, 1L);
  client::setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  client::setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Refuses early when the server announces a too large length; `collect` also covers answers that
  // announce none.
  client::setopt_offset(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyCap));
  client::setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  client::setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) client::setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  if (headers) client::setopt(h, CURLOPT_HTTPHEADER, headers.get());
  client::setopt_function(h, CURLOPT_WRITEFUNCTION, reinterpret_cast<void (*)()>(collect));
  client::setopt(h, CURLOPT_WRITEDATA, &sink);
  client::setopt(h, CURLOPT_ERRORBUFFER, error);
  if (request.stop) {
    client::setopt_function(h, CURLOPT_XFERINFOFUNCTION, reinterpret_cast<void (*)()>(progress));
    client::setopt(h, CURLOPT_XFERINFODATA, static_cast<const void*>(request.stop));
    // libcurl leaves progress callbacks off by default; without this `progress` would not run.
    client::setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode code = client::perform(h);
  long status = 0;
  client::getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Comes before the general check because a refusal by `collect` surfaces only as a write error.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
    throw RequestFailed(request.url, "answer body larger than " + std::to_string(kBodyCap) + " bytes", status);
  if (code == CURLE_ABORTED_BY_CALLBACK && request.stop && request.stop->is_set())
    throw RequestFailed(request.url, "stopped");
  if (code != CURLE_OK)
    throw RequestFailed(request.url, error[0] ? std::string(error) : std::string(client::strerror(code)));
  if (status < 200 || status > 299)
    throw RequestFailed(request.url, "answer status " + std::to_string(status), status);
  // A member is not moved implicitly on return; the move saves copying up to kBodyCap bytes.
  return std::move(sink.body);
}

}  // namespace vorn::http
