/*
 * Opens libcurl at run time and gives out one table of its functions for the whole process.
 * curlLibrary runs load once; load opens the library, fills the table and initialises libcurl, so
 * a caller that gets a pointer can use every entry. Success and failure are both kept, and later
 * calls return the same outcome without a new attempt.
 */
#include "update/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace cofrix::update {
namespace {

#ifdef __APPLE__
constexpr char kLibrary[] = "libcurl.4.dylib";
#else
constexpr char kLibrary[] = "libcurl.so.4";
#endif

template <typename F>
bool bind(void* handle, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

Result<CurlLibrary> load() {
  void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!h) return fail(std::string("HTTPS is unavailable: ") + ::dlerror());
  CurlLibrary c{};
  // The chain stops at the first missing symbol, so the dlerror text used below belongs to that
  // symbol and no later lookup replaces it.
  bool ok = bind(h, c.global_init, "curl_global_init") && bind(h, c.easy_init, "curl_easy_init") &&
            bind(h, c.easy_cleanup, "curl_easy_cleanup") &&
            bind(h, c.easy_setopt, "curl_easy_setopt") &&
            bind(h, c.easy_getinfo, "curl_easy_getinfo") &&
            bind(h, c.easy_strerror, "curl_easy_strerror") &&
            bind(h, c.multi_init, "curl_multi_init") &&
            bind(h, c.multi_cleanup, "curl_multi_cleanup") &&
            bind(h, c.multi_add_handle, "curl_multi_add_handle") &&
            bind(h, c.multi_remove_handle, "curl_multi_remove_handle") &&
            bind(h, c.multi_perform, "curl_multi_perform") &&
            bind(h, c.multi_poll, "curl_multi_poll") &&
            bind(h, c.multi_wakeup, "curl_multi_wakeup") &&
            bind(h, c.multi_info_read, "curl_multi_info_read") && bind(h, c.url, "curl_url") &&
            bind(h, c.url_cleanup, "curl_url_cleanup") && bind(h, c.url_set, "curl_url_set") &&
            bind(h, c.url_get, "curl_url_get") && bind(h, c.url_strerror, "curl_url_strerror") &&
            bind(h, c.free, "curl_free");
  // A library too old for what this program asks of it.
  if (!ok) return fail(std::string("HTTPS is unavailable: ") + kLibrary + " lacks " + ::dlerror());
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return fail("HTTPS is unavailable: libcurl did not initialise");
  return c;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
  static std::once_flag once;
  // Empty until call_once fills it. Threads that arrive during the load wait for it, and static
  // storage keeps the returned pointer valid after the call.
  static std::optional<Result<CurlLibrary>> loaded;
  std::call_once(once, [] { loaded.emplace(load()); });
  if (!*loaded) return fail(loaded->error());
  return &loaded->value();
}

}  // namespace cofrix::update
