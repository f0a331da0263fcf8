/*
 * Posts each batch of spans as one HTTP request through libcurl and reports success only for a 2xx
 * answer. Options come from the caller or from fromEnvironment, which reads variables through the
 * parsers in the detail namespace. exportSpans encodes the batch, sets up a fresh curl handle and
 * blocks until the transfer ends or times out. Nothing is retried here: a failure is logged with
 * the URL stripped of user information, and the batch is given up.
 */
#include "tracing/otlp_http_exporter.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "logging/throttle.h"
#include "tracing/otlp_encoding.h"

namespace oxmira::tracing {

namespace {

const char* environment(const char* specific, const char* general) {
  const char* value = std::getenv(specific);
  // The general variable counts only when the specific one is not set at all; one that is set but
  // empty still wins.
  return value != nullptr ? value : std::getenv(general);
}

std::string_view trim(std::string_view text) {
  // The cast matters because isspace is undefined for negative char values, which bytes above 127
  // can be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string percentDecode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    // Both characters after the percent sign must be hex digits, which the check on the end
    // pointer ensures. "a%20b" becomes "a b", while "%2" and "%zz" are kept as they are.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      decoded += static_cast<char>(value);
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

void initialiseCurlOnce() {
  // Global initialisation is not thread-safe in every libcurl build, and exporters may be created
  // on several threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t discardResponse(char*, std::size_t size, std::size_t count, void*) {
  // Claiming all bytes as handled lets the transfer go on; a smaller number would make libcurl
  // abort it. Without this callback the response body would go to standard output.
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void logExportFailure(const std::string& url, const std::string& reason) {
  logging::detail::ThrottledLogRecord({logging::Severity::error}, 5)
      << "Failed to export spans to '" << detail::redactUrl(url) << "': " << reason;
}

}  // namespace

namespace detail {

std::optional<std::chrono::milliseconds> parseExporterTimeout(std::string_view text) {
  text = trim(text);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Parsing into an unsigned number rejects "-5", and empty or overflowing text fails here too.
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  // Whatever follows the digits is the unit, so "2 m" gives 120000 ms, "250" gives 250 ms, and
  // "1.5s" is refused because its unit would be ".5s".
  const std::string_view unit =
      trim(std::string_view(end, static_cast<std::size_t>(text.data() + text.size() - end)));
  if (unit.empty() || unit == "ms") {
    return std::chrono::milliseconds(number);
  }
  if (unit == "s") {
    return std::chrono::seconds(number);
  }
  if (unit == "m") {
    return std::chrono::minutes(number);
  }
  if (unit == "h") {
    return std::chrono::hours(number);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parseExporterHeaders(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Only the first equals sign separates, so "k=a=b" has the value "a=b".
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    // Decoding comes after splitting and trimming, so an encoded comma or space stays part of the
    // value: "k=a%2Cb" yields "a,b". The checks below must follow the decoding, since it can
    // produce line breaks and colons.
    std::string key = percentDecode(trim(entry.substr(0, equals)));
    std::string value = percentDecode(trim(entry.substr(equals + 1)));
    // A header name or value with a line break could smuggle further headers into the request.
    const auto unsafe = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
    if (key.empty() || unsafe(key) || unsafe(value) || key.find(':') != std::string::npos) {
      continue;
    }
    headers.emplace_back(std::move(key), std::move(value));
  }
  return headers;
}

std::string redactUrl(const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const auto hostEnd = url.find_first_of("/?#", hostStart);
  const auto at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
  if (at == std::string::npos || at < hostStart) {
    return url;
  }
  return url.substr(0, hostStart) + url.substr(at + 1);
}

}  // namespace detail

OtlpHttpExporterOptions OtlpHttpExporterOptions::fromEnvironment(std::string url) {
  OtlpHttpExporterOptions options;
  options.url = std::move(url);
  if (const char* timeout = environment("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    // Text that cannot be parsed leaves the default time-out in place.
    if (auto parsed = detail::parseExporterTimeout(timeout)) {
      options.timeout = *parsed;
    }
  }
  if (const char* headers = environment("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS")) {
    options.headers = detail::parseExporterHeaders(headers);
  }
  return options;
}

OtlpHttpExporter::OtlpHttpExporter(OtlpHttpExporterOptions options) : options_(std::move(options)) {
  initialiseCurlOnce();
}

ExportResult OtlpHttpExporter::exportSpans(const std::vector<SpanData>& spans) {
  // shutDown_ is a plain bool, so shutdown() must not run at the same time as an export;
  // BatchSpanProcessor joins its thread first.
  if (shutDown_ || spans.empty()) {
    return shutDown_ ? ExportResult::failure : ExportResult::success;
  }
  const std::string body = detail::encodeExportTraceServiceRequest(spans);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    logExportFailure(options_.url, "cannot create an HTTP request");
    return ExportResult::failure;
  }
  curl_slist* rawHeaders = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  for (const auto& [key, value] : options_.headers) {
    rawHeaders = curl_slist_append(rawHeaders, (key + ": " + value).c_str());
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(rawHeaders);
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, options_.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed by default in libcurl, so a 3xx answer ends up as a failure below.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // libcurl does not copy the body or the header list, so both must live until the transfer is
  // over. The explicit size is needed because the encoded body can contain zero bytes.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardResponse);
  const CURLcode result = curl_easy_perform(handle);
  // This covers transport errors only; an HTTP error status still counts as CURLE_OK, hence the
  // separate check below.
  if (result != CURLE_OK) {
    logExportFailure(options_.url, curl_easy_strerror(result));
    return ExportResult::failure;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    logExportFailure(options_.url, "HTTP status " + std::to_string(status));
    return ExportResult::failure;
  }
  return ExportResult::success;
}

}  // namespace oxmira::tracing
