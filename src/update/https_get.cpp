/*
 * Resolves URL references and runs a single HTTPS GET through the function table from curlLibrary.
 * httpsGet sets up an easy handle, and perform drives it on a multi handle of its own so that a
 * cancelled context can interrupt the wait. Meanwhile libcurl calls onHeader and onBody, which
 * share one Transfer: it carries the status line, a refused status and the sink's error out of the
 * callbacks. httpsGet then reads these in a fixed order to choose the error. The Transfer and the
 * error buffer must outlive the transfer.
 */
#include "update/https_get.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/text.h"
#include "update/curl_library.h"

namespace cofrix::update {
namespace {

struct EasyDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};
struct MultiDeleter {
  const CurlLibrary* lib;
  void operator()(CURLM* m) const { lib->multi_cleanup(m); }
};
struct UrlDeleter {
  const CurlLibrary* lib;
  void operator()(CURLU* u) const { lib->url_cleanup(u); }
};

// The reason phrase HTTP/2 no longer sends.
std::string_view standardStatusText(long code) {
  switch (code) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Transfer {
  const CurlLibrary* lib = nullptr;
  CURL* easy = nullptr;
  const BodySink* body = nullptr;
  std::string statusLine;  // the last response's "HTTP/x code reason"
  bool refusedStatus = false;
  std::optional<Error> sinkError;
};

long responseCode(const CurlLibrary& lib, CURL* easy) {
  // getinfo is variadic and writes through a pointer to long for this item, so the variable must
  // have exactly that type.
  long code = 0;
  lib.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Header lines of every response in a redirect chain come here, so a later status line replaces
  // an earlier one. Trimming also drops the line end, which statusText relies on.
  if (line.starts_with("HTTP/")) t->statusLine = std::string(trimSpace(line));
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = responseCode(*t->lib, t->easy);
  // The status is tested before each piece is passed on, so the sink does not receive an error
  // page as content. Returning 0 for a piece makes libcurl end the transfer with a write error;
  // refusedStatus and sinkError tell the two causes apart.
  if (code < 200 || code > 299) {
    t->refusedStatus = true;
    return 0;
  }
  auto r = (*t->body)({reinterpret_cast<const uint8_t*>(data), size * n});
  if (!r) {
    t->sinkError = r.error();
    return 0;
  }
  return size * n;
}

std::string statusText(const Transfer& t, long code) {
  std::string text = std::to_string(code);
  // "HTTP/1.1 404 Not Found": the reason follows the second blank.
  size_t first = t.statusLine.find(' ');
  size_t second = first == std::string::npos ? first : t.statusLine.find(' ', first + 1);
  // "HTTP/1.1 404 Not Found" has blanks at 8 and 12, so the reason starts at 13. "HTTP/2 404" has
  // only the blank at 6, so the reason comes from the table; a code missing there is shown as a
  // bare number.
  std::string_view reason = second == std::string::npos
                                ? standardStatusText(code)
                                : std::string_view(t.statusLine).substr(second + 1);
  if (!reason.empty()) text.append(" ").append(reason);
  return text;
}

void configure(const CurlLibrary& lib, CURL* easy, const std::string& url, Duration timeout,
               Transfer& t, char* errors) {
  auto set = lib.easy_setopt;
  set(easy, CURLOPT_URL, url.c_str());
  set(easy, CURLOPT_PROTOCOLS_STR, "https");
  set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(easy, CURLOPT_FOLLOWLOCATION, 1L);
  set(easy, CURLOPT_MAXREDIRS, 10L);
  set(easy, CURLOPT_NOSIGNAL, 1L);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  set(easy, CURLOPT_ERRORBUFFER, errors);
  set(easy, CURLOPT_HEADERFUNCTION, onHeader);
  set(easy, CURLOPT_HEADERDATA, &t);
  set(easy, CURLOPT_WRITEFUNCTION, onBody);
  set(easy, CURLOPT_WRITEDATA, &t);
  set(easy, CURLOPT_USERAGENT, "cofrix");
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    // The first variable that is set and not empty wins; with neither, libcurl keeps its default.
    if (const char* file = std::getenv(name); file && *file) {
      set(easy, CURLOPT_CAINFO, file);
      break;
    }
  }
}

// Runs the transfer until it ends or the token does; the token wakes the poll.
Result<CURLcode> perform(const Context& ctx, const CurlLibrary& lib, CURL* easy) {
  std::unique_ptr<CURLM, MultiDeleter> multi(lib.multi_init(), MultiDeleter{&lib});
  if (!multi) return fail("curl: cannot start a transfer");
  lib.multi_add_handle(multi.get(), easy);
  CURLcode result = CURLE_OK;
  {
    CURLM* m = multi.get();
    // multi_wakeup may be called from another thread while this one polls, so a cancellation need
    // not wait out the poll's 1000 ms. The loop then sees it through ctx.err().
    auto wake = ctx.onCancel([m, &lib] { lib.multi_wakeup(m); });
    for (int running = 1; running;) {
      if (auto e = ctx.err()) {
        lib.multi_remove_handle(m, easy);
        return fail(*e);
      }
      if (lib.multi_perform(m, &running) != CURLM_OK) break;
      if (running) lib.multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = lib.multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  lib.multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

Result<std::string> resolveURL(std::string_view base, std::string_view ref) {
  const CurlLibrary& lib = *TRY(curlLibrary());
  std::unique_ptr<CURLU, UrlDeleter> u(lib.url(), UrlDeleter{&lib});
  if (!u) return fail("curl: out of memory");
  const std::string b(base), r(ref);
  if (CURLUcode c = lib.url_set(u.get(), CURLUPART_URL, b.c_str(), 0); c != CURLUE_OK)
    return fail("parse URL " + b + ": " + lib.url_strerror(c));
  // Setting a whole URL on a handle that already holds one resolves it against the first. With the
  // base path "/a/b/", "latest.txt" gives "/a/b/latest.txt"; with "/a/b" it gives "/a/latest.txt".
  if (CURLUcode c = lib.url_set(u.get(), CURLUPART_URL, r.c_str(), 0); c != CURLUE_OK)
    return fail("parse URL " + r + ": " + lib.url_strerror(c));
  char* out = nullptr;
  if (CURLUcode c = lib.url_get(u.get(), CURLUPART_URL, &out, 0); c != CURLUE_OK)
    return fail("parse URL " + r + ": " + lib.url_strerror(c));
  std::string resolved = out;
  lib.free(out);
  return resolved;
}

Result<void> httpsGet(const Context& ctx, const std::string& url, Duration timeout,
                      const BodySink& body) {
  const CurlLibrary& lib = *TRY(curlLibrary());
  std::unique_ptr<CURL, EasyDeleter> easy(lib.easy_init(), EasyDeleter{&lib});
  if (!easy) return fail("curl: cannot start a transfer");
  Transfer t{&lib, easy.get(), &body, {}, false, std::nullopt};
  char errors[CURL_ERROR_SIZE] = {};
  configure(lib, easy.get(), url, timeout, t, errors);
  CURLcode code = TRY(perform(ctx, lib, easy.get()));
  // An error from the sink and a refused status both reach this point as a write error in code, so
  // the recorded causes are examined before code itself.
  if (t.sinkError) return fail(*t.sinkError);
  long status = responseCode(lib, easy.get());
  // A refused response without a body never reaches onBody and can end with CURLE_OK, so the
  // status is tested here as well.
  if (t.refusedStatus || (code == CURLE_OK && (status < 200 || status > 299)))
    return fail("GET " + url + ": " + statusText(t, status));
  if (code != CURLE_OK)
    return fail("GET " + url + ": " + (errors[0] ? std::string(errors) : lib.easy_strerror(code)));
  return {};
}

}  // namespace cofrix::update
