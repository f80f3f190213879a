// The HTTP client library, loaded on its first use.
//
// It and the libraries it needs (TLS, name lookup, compression, ...) take
// about ten milliseconds of every start of a process that links them, and
// most runs of the host program never make a request: the filter listing
// that every peer or edge admission reads must not pay for them. The few
// client functions the base library calls are defined here and forward to
// the library, which is opened the first time one of them is called.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Client {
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
const Client* client() {
  static const Client* loaded = [] () -> const Client* {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static Client c;
    bool ok = bind(library, "curl_global_init", c.global_init) && bind(library, "curl_easy_init", c.easy_init) &&
              bind(library, "curl_easy_setopt", c.easy_setopt) &&
              bind(library, "curl_easy_perform", c.easy_perform) &&
              bind(library, "curl_easy_getinfo", c.easy_getinfo) &&
              bind(library, "curl_easy_cleanup", c.easy_cleanup) &&
              bind(library, "curl_easy_strerror", c.easy_strerror) &&
              bind(library, "curl_slist_append", c.slist_append) &&
              bind(library, "curl_slist_free_all", c.slist_free_all);
    return ok ? &c : nullptr;
  }();
  return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Client* c = client();
  return c ? c->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Client* c = client();
  return c ? c->easy_init() : nullptr;
}

// The option's number tells the type of its value, as the library reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Client* c = client();
  if (!c) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = c->easy_setopt(handle, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = c->easy_setopt(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = c->easy_setopt(handle, option, va_arg(arguments, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = c->easy_setopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    code = c->easy_setopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  const Client* c = client();
  return c ? c->easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every piece of information is given back through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Client* c = client();
  if (!c) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  CURLcode code = c->easy_getinfo(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return code;
}

void curl_easy_cleanup(CURL* handle) {
  if (const Client* c = client()) c->easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const Client* c = client();
  return c ? c->easy_strerror(code) : "the HTTP client library cannot be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Client* c = client();
  return c ? c->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Client* c = client()) c->slist_free_all(list);
}

}  // extern "C"
