// The HTTP client's URL reader and request builders. A URL that parses is
// written back in full (scheme, host, explicit port, path) and must parse to
// the same parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "host/call_helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlu;
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto parsed = sys::parse_url(url);
  if (!parsed) {
    fuzz::require(!parsed.error().empty(), "URL refused without a reason");
    return 0;
  }
  fuzz::require(!parsed->path.empty() && parsed->path.front() == '/', "path does not start with a slash");
  fuzz::require(parsed->host.find_first_of(":/") == std::string::npos, "host holds a port or path");
  (void)sys::get_request(parsed->path, parsed->host);
  (void)sys::post_request(parsed->path, parsed->host, url);

  std::string written = (parsed->scheme == sys::Scheme::Https ? "https://" : "http://") + parsed->host + ":" +
                        std::to_string(parsed->port) + parsed->path;
  auto again = sys::parse_url(written);
  fuzz::require(again.has_value(), "a written-back URL does not parse");
  fuzz::require(again->scheme == parsed->scheme && again->host == parsed->host && again->port == parsed->port &&
                    again->path == parsed->path,
                "a written-back URL parses to other parts");
  return 0;
}
