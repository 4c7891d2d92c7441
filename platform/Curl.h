// libcurl, opened by the first caller that needs it instead of linked: its
// TLS, directory and Kerberos libraries cost an idle process some 3.5 MiB
// resident. The header gives the types; these pointers are the calls. One
// loader for the service and the engine plug-in (compiled into both).
#pragma once

#include <curl/curl.h>

#include <string>

namespace platform {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* easy);
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  CURLcode (*easy_pause)(CURL* easy, int bitmask);
  CURLHcode (*easy_header)(CURL* easy, const char* name, size_t index, unsigned int origin, int request,
                           struct curl_header** header);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd* extra, unsigned int count, int timeoutMs, int* ready);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
  CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
  CURLMcode (*multi_socket_action)(CURLM* multi, curl_socket_t fd, int mask, int* running);
  CURLMcode (*multi_assign)(CURLM* multi, curl_socket_t fd, void* data);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* url);
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* text, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* url, CURLUPart part, char** text, unsigned int flags);
  void (*free)(void* text);
  struct curl_slist* (*slist_append)(struct curl_slist* list, const char* text);
  void (*slist_free_all)(struct curl_slist* list);
};

/// The calls, or null when libcurl cannot be opened (then `error`, when
/// given, says why). Opened once, on the first call, from any thread;
/// never closed.
const CurlApi* Curl(std::string* error = nullptr);

}  // namespace platform
