// One HTTPS GET on libcurl, bound to a cancellation token: HTTPS only (also
// after redirects), an overall time-out, and only 2xx answers accepted.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace cofrix::update {

// Takes each piece of the body as it arrives; an error stops the transfer
// and is returned by httpsGet unchanged.
using BodySink = std::function<Result<void>(std::span<const uint8_t>)>;

// `ref` resolved against `base` as a URL reference; parse failures read
// "parse URL <text>: <reason>".
Result<std::string> resolveURL(std::string_view base, std::string_view ref);

// A status outside 200-299 fails with "GET <url>: <code> <text>"; transport
// failures with "GET <url>: <reason>". The certificate authorities are the
// system's, or the file CURL_CA_BUNDLE or SSL_CERT_FILE names.
Result<void> httpsGet(const Context& ctx, const std::string& url, Duration timeout,
                      const BodySink& body);

}  // namespace cofrix::update
