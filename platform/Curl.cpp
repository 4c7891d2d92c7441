#include "platform/Curl.h"

#include <mutex>

#include "platform/Module.h"

namespace platform {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string error;
};

// An int, so that the chain of & in Load binds every symbol without a short cut.
template <typename F>
int Bind(const CLibrary& library, const char* name, F* slot, std::string* error) {
  *slot = library.Get<F>(name);
  if (!*slot && error->empty()) *error = std::string(kLibrary) + " has no " + name;
  return *slot != nullptr;
}

Loaded Load() {
  Loaded loaded;
  // Kept for the life of the process: curl's global state and its TLS
  // library's threads must never meet an unmapped library.
  static CLibrary* const library = new CLibrary(kLibrary);
  if (!library->IsLoaded()) {
    loaded.error = library->Error().empty() ? kLibrary : library->Error();
    return loaded;
  }
  CurlApi& a = loaded.api;
  std::string* e = &loaded.error;
  loaded.ok = Bind(*library, "curl_global_init", &a.global_init, e) &
              Bind(*library, "curl_global_cleanup", &a.global_cleanup, e) &
              Bind(*library, "curl_easy_init", &a.easy_init, e) &
              Bind(*library, "curl_easy_cleanup", &a.easy_cleanup, e) &
              Bind(*library, "curl_easy_setopt", &a.easy_setopt, e) &
              Bind(*library, "curl_easy_getinfo", &a.easy_getinfo, e) &
              Bind(*library, "curl_easy_strerror", &a.easy_strerror, e) &
              Bind(*library, "curl_easy_pause", &a.easy_pause, e) &
              Bind(*library, "curl_easy_header", &a.easy_header, e) &
              Bind(*library, "curl_multi_init", &a.multi_init, e) &
              Bind(*library, "curl_multi_cleanup", &a.multi_cleanup, e) &
              Bind(*library, "curl_multi_add_handle", &a.multi_add_handle, e) &
              Bind(*library, "curl_multi_remove_handle", &a.multi_remove_handle, e) &
              Bind(*library, "curl_multi_perform", &a.multi_perform, e) &
              Bind(*library, "curl_multi_poll", &a.multi_poll, e) &
              Bind(*library, "curl_multi_info_read", &a.multi_info_read, e) &
              Bind(*library, "curl_multi_setopt", &a.multi_setopt, e) &
              Bind(*library, "curl_multi_socket_action", &a.multi_socket_action, e) &
              Bind(*library, "curl_multi_assign", &a.multi_assign, e) &
              Bind(*library, "curl_url", &a.url, e) &
              Bind(*library, "curl_url_cleanup", &a.url_cleanup, e) &
              Bind(*library, "curl_url_set", &a.url_set, e) &
              Bind(*library, "curl_url_get", &a.url_get, e) &
              Bind(*library, "curl_free", &a.free, e) &
              Bind(*library, "curl_slist_append", &a.slist_append, e) &
              Bind(*library, "curl_slist_free_all", &a.slist_free_all, e);
  return loaded;
}

}  // namespace

const CurlApi* Curl(std::string* error) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = Load(); });
  if (!loaded.ok && error) *error = loaded.error;
  return loaded.ok ? &loaded.api : nullptr;
}

}  // namespace platform
