// The HTTP client library's few functions that the base library calls,
// reached through a private table filled when the library is first used.
// No symbol of the library's own is defined here, so a host process that
// links the library itself keeps its own functions.
#pragma once

#include <curl/curl.h>

namespace vorn::http::client {

CURLcode global_init(long flags);
CURL* easy_init();
// One overload per kind of option value, as the library reads it.
CURLcode setopt(CURL* handle, CURLoption option, long value);
CURLcode setopt(CURL* handle, CURLoption option, const void* value);
CURLcode setopt_offset(CURL* handle, CURLoption option, curl_off_t value);
CURLcode setopt_function(CURL* handle, CURLoption option, void (*value)());
CURLcode perform(CURL* handle);
// Every piece of information comes back through a pointer.
CURLcode getinfo(CURL* handle, CURLINFO info, void* out);
void cleanup(CURL* handle);
const char* strerror(CURLcode code);
curl_slist* slist_append(curl_slist* list, const char* text);
void slist_free_all(curl_slist* list);

}  // namespace vorn::http::client
