/*
 * Sends one outbound request through libcurl and follows redirects itself. send checks the
 * address, method and headers, then loops, calling perform once per hop with what is left of one
 * deadline. Each hop uses a fresh easy handle whose answer goes into a Sink capped at max_body. A
 * redirect status with a location goes on only after the scheme check and the caller's
 * RedirectCheck agree. Any other answer ends the loop as the reply. libcurl's global setup runs
 * once per process, when the first client is built.
 */
#include "util/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "util/format.h"
#include "util/strings.h"

namespace zb::util {

namespace {

using Clock = std::chrono::steady_clock;

// call_once keeps the global setup to one run even when clients are built on several threads at
// the same moment.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_web_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https";
}

std::string default_port(const std::string& scheme) {
  return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

// The explicit length of 3 keeps the NUL in the set; a plain literal would end the set before it.
bool holds_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct Sink {
  std::string body;
  size_t max = 0;
  bool truncated = false;
};

// Appends only what fits under max. A short return makes libcurl end the transfer with a write
// error. Example: max 10, 8 bytes held, a chunk of 5: 2 bytes are kept, truncated is set and 0 is
// returned.
size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  const size_t room = sink->max - sink->body.size();
  if (len <= room) {
    sink->body.append(data, len);
    return len;
  }
  sink->body.append(data, room);
  sink->truncated = true;
  return 0;  // ends the transfer: the rest is not read
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Hop {
  long status = 0;
  std::string location;  // absolute, for a redirect status
  Sink sink;
};

// One transfer, without following any redirect, bounded by left, the time that remains of the
// request's deadline.
Result<Hop> perform(const HttpClientOptions& o, const std::string& method, const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers, const std::string* body,
                    std::chrono::milliseconds left) {
  std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
  if (!c) return fail("curl init failed");
  curl_slist* lines = nullptr;
  bool listed = true;
  // A failed append leaves lines at the list built so far, so that list is still freed, and the
  // failure is recorded in listed.
  auto add = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(lines, line.c_str());
    if (head) lines = head;
    listed = listed && head;
  };
  for (const auto& [name, value] : headers) add(name + ": " + value);
  // A header with no value stops libcurl from sending Expect: 100-continue before a POST body.
  add("Expect:");
  // libcurl keeps only a pointer to the header list, so the list must outlive curl_easy_perform.
  std::unique_ptr<curl_slist, CurlFree> list(lines);
  if (!listed) return fail("curl header list failed");

  Hop hop;
  hop.sink.max = o.max_body;
  char error_text[CURL_ERROR_SIZE] = {0};
  // The minimum is 1 ms because libcurl reads a timeout of 0 as no timeout at all.
  const long ms = static_cast<long>(std::max<int64_t>(1, left.count()));
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects come back to send, so each one passes the scheme and redirect checks.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string turns off proxies taken from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop.sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  // A write error after the sink set truncated is the cut at max_body, not a failure; the reply
  // keeps the bytes that fit.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.sink.truncated)) {
    std::string why = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) why = "deadline exceeded (" + why + ")";
    return fail(util::trim(why), static_cast<int>(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  // libcurl resolves the redirect target against the request's address; location stays empty when
  // the answer names none.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
  return hop;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string url_for_message(const Url& u) {
  return u.scheme + "://" + u.host + u.escaped_path();
}

// The hostname is lower-cased and an empty port becomes the scheme's default, so an https address
// without a port and the same address with port 443 count as one origin.
Result<void> same_origin_redirect(const Url& first, const Url& next) {
  auto port = [](const Url& u) {
    std::string p = u.port();
    return p.empty() ? default_port(u.scheme) : p;
  };
  if (first.scheme == next.scheme && to_lower(first.hostname()) == to_lower(next.hostname()) &&
      port(first) == port(next))
    return {};
  return fail("redirect to another origin refused (" + url_for_message(next) + ")");
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
}

Result<OutboundReply> HttpClient::send(const OutboundRequest& request, const RedirectCheck& check) const {
  auto first = url_parse(request.url);
  if (!first) return fail_wrap("address", first.error());
  // Upper-casing lets "post" pass as POST; an empty method means GET.
  std::string method = to_upper(request.method.empty() ? "GET" : request.method);
  const std::string label = method + " " + url_for_message(*first);
  if (!is_web_scheme(first->scheme) || first->host.empty())
    return fail(label + ": only http and https addresses with a host are fetched");
  if (method != "GET" && method != "POST" && method != "HEAD") return fail(label + ": unsupported method");
  // When the name itself holds a break, the message says "name" instead of the name, so the error
  // text stays on one line.
  for (const auto& [name, value] : request.headers)
    if (name.empty() || holds_line_break(name) || holds_line_break(value))
      return fail(label + ": header " + (holds_line_break(name) ? std::string("name") : name) +
                  " holds a line break");

  // The deadline is fixed once; each hop gets only the time that remains, so redirects share one
  // budget.
  const auto deadline = Clock::now() + options_.timeout;
  auto headers = request.headers;
  bool with_body = method == "POST";
  Url at = *first;
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(label + ": deadline exceeded");
    auto hop = perform(options_, method, url, headers, with_body ? &request.body : nullptr, left);
    if (!hop) return fail_wrap(method + " " + url_for_message(at), hop.error());
    if (!is_redirect(hop->status) || hop->location.empty()) {
      return OutboundReply{.status = hop->status,
                           .body = std::move(hop->sink.body),
                           .truncated = hop->sink.truncated,
                           .url = url};
    }
    // redirects counts the hops already followed. With max_redirects 10, ten are followed and the
    // eleventh redirect answer fails.
    if (redirects >= options_.max_redirects)
      return fail(util::sprintf("%s: stopped after %d redirects", label, options_.max_redirects));
    auto next = url_parse(hop->location);
    if (!next || !is_web_scheme(next->scheme) || next->host.empty())
      return fail(label + ": redirect to an address that is not http or https refused");
    // The check always compares against the first address, not the previous hop.
    if (auto ok = check(*first, *next); !ok) return fail_wrap(label, ok.error());
    // After 301, 302 or 303, a request that is not HEAD continues as GET. A POST also drops its
    // body and Content-Type, once. 307 and 308 keep the method and the body.
    if (hop->status != 307 && hop->status != 308 && method != "HEAD") {
      method = "GET";
      if (with_body) {
        with_body = false;
        std::erase_if(headers, [](const auto& h) { return iequals(h.first, "Content-Type"); });
      }
    }
    at = *next;
    url = hop->location;
  }
}

}  // namespace zb::util
