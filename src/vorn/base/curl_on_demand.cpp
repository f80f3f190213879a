// The HTTP client library, loaded on its first use.
//
// It and the libraries it needs (TLS, name lookup, compression, ...) take
// about ten milliseconds of every start of a process that links them, and
// most runs of the host program never make a request: the filter listing
// that every peer or edge admission reads must not pay for them. The few
// client functions the base library calls go through a table of pointers to
// the library's own, filled the first time one of them is called.
#include <dlfcn.h>

#include "vorn/base/curl_client.hpp"

namespace vorn::http::client {
namespace {

struct Table {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <class F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

// The library's functions, or null when it cannot be opened (every call then
// reports a failure the way the library itself would).
const Table* table() {
  static const Table* loaded = []() -> const Table* {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static Table t;
    bool ok = bind(library, "curl_global_init", t.global_init) && bind(library, "curl_easy_init", t.easy_init) &&
              bind(library, "curl_easy_setopt", t.easy_setopt) &&
              bind(library, "curl_easy_perform", t.easy_perform) &&
              bind(library, "curl_easy_getinfo", t.easy_getinfo) &&
              bind(library, "curl_easy_cleanup", t.easy_cleanup) &&
              bind(library, "curl_easy_strerror", t.easy_strerror) &&
              bind(library, "curl_slist_append", t.slist_append) &&
              bind(library, "curl_slist_free_all", t.slist_free_all);
    return ok ? &t : nullptr;
  }();
  return loaded;
}

}  // namespace

CURLcode global_init(long flags) {
  const Table* t = table();
  return t ? t->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* easy_init() {
  const Table* t = table();
  return t ? t->easy_init() : nullptr;
}

CURLcode setopt(CURL* handle, CURLoption option, long value) {
  const Table* t = table();
  return t ? t->easy_setopt(handle, option, value) : CURLE_FAILED_INIT;
}

CURLcode setopt(CURL* handle, CURLoption option, const void* value) {
  const Table* t = table();
  return t ? t->easy_setopt(handle, option, value) : CURLE_FAILED_INIT;
}

CURLcode setopt_offset(CURL* handle, CURLoption option, curl_off_t value) {
  const Table* t = table();
  return t ? t->easy_setopt(handle, option, value) : CURLE_FAILED_INIT;
}

CURLcode setopt_function(CURL* handle, CURLoption option, void (*value)()) {
  const Table* t = table();
  return t ? t->easy_setopt(handle, option, value) : CURLE_FAILED_INIT;
}

CURLcode perform(CURL* handle) {
  const Table* t = table();
  return t ? t->easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode getinfo(CURL* handle, CURLINFO info, void* out) {
  const Table* t = table();
  return t ? t->easy_getinfo(handle, info, out) : CURLE_FAILED_INIT;
}

void cleanup(CURL* handle) {
  if (const Table* t = table()) t->easy_cleanup(handle);
}

const char* strerror(CURLcode code) {
  const Table* t = table();
  return t ? t->easy_strerror(code) : "the HTTP client library cannot be loaded";
}

curl_slist* slist_append(curl_slist* list, const char* text) {
  const Table* t = table();
  return t ? t->slist_append(list, text) : nullptr;
}

void slist_free_all(curl_slist* list) {
  if (const Table* t = table()) t->slist_free_all(list);
}

}  // namespace vorn::http::client
