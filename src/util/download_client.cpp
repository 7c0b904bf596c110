/*
 * Downloads one address through libcurl and streams the answer's body into a DownloadSink,
 * following each redirect itself. get runs one hop per address: it parses the URL, has the policy
 * judge it and return pinned addresses, then calls perform, which builds a fresh easy handle whose
 * callbacks all share that hop's Hop. on_header keeps the latest Content-Range. on_body takes the
 * head on the first body chunk, decides whether the sink gets the body, and enforces max_bytes.
 * on_open_socket judges the address again, and on_progress polls the cancel function. FileSink
 * needs begin before write and ends with finish.
 */
#include "util/download_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/format.h"
#include "util/http_client.h"
#include "util/strings.h"

namespace zb::util {

namespace {

// call_once runs curl_global_init a single time even when several clients are built at once from
// different threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only these statuses count as redirects; any other status, 304 included, is a final answer.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One deleter type with two overloads, so unique_ptr can own both the easy handle and the resolve
// list.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The state of one hop's transfer, shared with libcurl's callbacks.
struct Hop {
  // Borrowed from get's caller and the client; they are only read while perform runs.
  const DownloadRequest* request = nullptr;
  const DownloadOptions* options = nullptr;
  const AddressPolicy* policy = nullptr;
  DownloadSink* sink = nullptr;
  CURL* handle = nullptr;
  std::string host;
  std::string url;

  std::string content_range;  // of the latest response's headers
  bool head_done = false;
  bool body_wanted = false;  // 200 or 206: the sink gets the body
  bool skipped = false;      // the transfer was stopped on purpose (a body nobody reads)
  DownloadHead head;
  int64_t stored = 0;            // body bytes handed to the sink
  std::optional<Error> failure;  // why a callback stopped the transfer
  std::string refused;           // a connection the policy refused
};

// libcurl calls this once per header line of every response, redirects and interim answers
// included. A status line starts a new response, so only the latest response's Content-Range
// survives. Returning size * n tells libcurl the line was taken; any other count aborts the
// transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) hop->content_range.clear();
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && iequals(trim_view(line.substr(0, colon)), "content-range"))
    hop->content_range = trim(line.substr(colon + 1));
  return size * n;
}

// Start of "bytes START-END/TOTAL"; -1 when the text is not of that form.
int64_t range_start(std::string_view v) {
  if (!v.starts_with("bytes ")) return -1;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == 0 || dash == std::string_view::npos) return -1;
  int64_t n = 0;
  for (char c : v.substr(0, dash)) {
    // Refuses a digit once n could overflow on the next multiply, so a long number gives -1
    // instead of wrapping.
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Decides, once the final headers are in, what happens to the body.
Result<void> take_head(Hop& hop) {
  // Set first, so the head is taken at most once per hop, even when it is refused.
  hop.head_done = true;
  long status = 0;
  curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(hop.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  hop.head.status = status;
  hop.head.content_length = length;
  hop.head.url = hop.url;
  const int64_t offset = hop.request->offset;
  // Example: offset 1000 needs "bytes 1000-..."; "bytes 0-..." is refused and on_body stops the
  // transfer.
  if (status == 206) {
    int64_t start = range_start(hop.content_range);
    if (start != offset)
      return fail(util::sprintf("partial answer starts at %s, not at the requested offset %d",
                                start < 0 ? std::string("an unreadable range") : std::to_string(start),
                                offset));
    hop.head.offset = offset;
  } else if (status == 200) {
    // A 200 is the whole file, so the body starts at 0; restarted tells the sink that the range it
    // asked for was ignored.
    hop.head.offset = 0;
    hop.head.restarted = offset > 0;
  } else {
    return {};  // no body for the sink
  }
  // Checks up front when Content-Length is known. Example: offset 3 GiB plus 2 GiB exceeds the 4
  // GiB default, so it is refused before any byte is stored. With no length (-1), on_body's
  // running check is the only bound.
  if (length >= 0 && hop.head.offset + length > hop.options->max_bytes)
    return fail(util::sprintf("answer of %d bytes is larger than the bound of %d", hop.head.offset + length,
                              hop.options->max_bytes));
  hop.body_wanted = true;
  return hop.sink->begin(hop.head);
}

// Returning 0 makes libcurl end with CURLE_WRITE_ERROR. For the body of a redirect or of any
// status other than 200 and 206, skipped marks that stop as deliberate. For a non-redirect, the
// head is recorded first so get can return its status.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(hop->handle, CURLINFO_RESPONSE_CODE, &status);
  if (is_redirect(status) || (status != 200 && status != 206)) {
    if (!hop->head_done && !is_redirect(status)) {
      if (auto h = take_head(*hop); !h) hop->failure = h.error();
    }
    hop->skipped = true;
    return 0;  // a body nobody reads: stop here
  }
  // The first chunk of a 200 or 206 takes the head, which calls sink->begin before any write.
  if (!hop->head_done) {
    if (auto h = take_head(*hop); !h) {
      hop->failure = h.error();
      return 0;
    }
  }
  // Running bound. Example: offset 0, max 100, stored 90 and a chunk of 20 give 110, so the whole
  // chunk is dropped and the transfer stops.
  if (hop->head.offset + hop->stored + static_cast<int64_t>(len) > hop->options->max_bytes) {
    hop->failure =
        Error(util::sprintf("answer is larger than the bound of %d bytes", hop->options->max_bytes));
    return 0;
  }
  if (auto w = hop->sink->write(std::string_view(data, len)); !w) {
    hop->failure = w.error();
    return 0;
  }
  hop->stored += static_cast<int64_t>(len);
  return len;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. An empty cancel function
// never cancels.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  return hop->request->cancelled && hop->request->cancelled() ? 1 : 0;
}

// Runs before each connect on the address libcurl chose, pinned or not. The address goes to text,
// then to IPAddr, and is judged against this hop's host. Families other than IPv4 and IPv6 are
// refused. CURL_SOCKET_BAD makes the connect fail, and perform reports refused.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(user);
  char text[INET6_ADDRSTRLEN] = {0};
  std::optional<IPAddr> ip;
  if (address->family == AF_INET) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(&address->addr);
    if (inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text)) ip = ParseIP(text);
  } else if (address->family == AF_INET6) {
    auto* sa = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    if (inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text)) ip = ParseIP(text);
  }
  if (!ip || !hop->policy->connect_allowed(hop->host, *ip)) {
    hop->refused = ip ? ip->str() : std::string("an address of another family");
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string default_port(const std::string& scheme) {
  // Any scheme other than "https" maps to "80".
  return scheme == "https" ? "443" : "80";
}

// One request without following redirects; the next address for a redirect.
Result<std::string> perform(Hop& hop, const std::vector<IPAddr>& pinned, const std::string& port) {
  std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
  if (!c) return fail("curl init failed");
  CURL* h = c.get();
  hop.handle = h;
  curl_slist* resolve = nullptr;
  // Builds the CURLOPT_RESOLVE entry "host:port:a,b", with IPv6 addresses in brackets, so libcurl
  // connects only to the judged addresses and does not resolve the name again.
  if (!pinned.empty()) {
    std::string line = hop.host + ":" + port + ":";
    for (size_t i = 0; i < pinned.size(); ++i) {
      if (i) line += ",";
      line += pinned[i].v4 ? pinned[i].str() : "[" + pinned[i].str() + "]";
    }
    resolve = curl_slist_append(nullptr, line.c_str());
    if (!resolve) return fail("curl resolve list failed");
  }
  std::unique_ptr<curl_slist, CurlFree> resolve_list(resolve);
  const DownloadOptions& o = *hop.options;
  // libcurl writes failure detail here; it is registered by pointer, so it must outlive
  // curl_easy_perform.
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects come back to get, so each target is judged by the policy before it is requested.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy disables every proxy, including those set in the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // connect_timeout is in seconds and is converted to milliseconds; timeout is already in
  // milliseconds and is set only when positive.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count() * 1000));
  if (o.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  // Less than 1 byte a second for stall_time seconds (at least 1) ends with
  // CURLE_OPERATION_TIMEDOUT.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, o.stall_time.count())));
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  // The transfer-info callback runs only while progress is on; it is the cancel poll.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  std::string range;
  if (hop.request->offset > 0) {
    // Example: offset 1000 sends "Range: bytes=1000-", which asks for the rest of the file.
    range = std::to_string(hop.request->offset) + "-";
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // The order matters. A callback's own error and a policy refusal both surface from libcurl as
  // generic codes, so they are reported first, then a cancel. A write error from a deliberate skip
  // is not a failure.
  if (hop.failure) return std::unexpected(*hop.failure);
  if (!hop.refused.empty())
    return fail("connection to an address that is not public refused (" + hop.refused + ")");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("download cancelled", kDownloadCancelled);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.skipped)) {
    std::string why = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) why = "transfer stalled or timed out (" + trim(why) + ")";
    // The Error's code is the CURLcode.
    return fail(trim(why), static_cast<int>(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  // libcurl gives Location as an absolute URL. A redirect status without a Location falls through
  // and is treated as the final answer.
  if (is_redirect(status) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    return std::string(location);
  // An answer with no body never reaches on_body, so its head is taken here. For an empty 200 or
  // 206 this still calls sink->begin.
  if (!hop.head_done) {
    if (auto t = take_head(hop); !t) return std::unexpected(t.error());
  }
  return std::string();
}

}  // namespace

DownloadClient::DownloadClient(AddressPolicy policy, DownloadOptions options)
    : policy_(std::move(policy)), options_(std::move(options)) {
  global_init();
}

Result<DownloadHead> DownloadClient::get(const DownloadRequest& request, DownloadSink& sink) const {
  std::string url = trim(request.url);
  // Example with max_redirects 10: requests 1 to 10 may redirect, and a redirect from the 11th
  // request fails. The same offset and cancel function serve every hop.
  for (int redirects = 0;; ++redirects) {
    auto parsed = url_parse(url);
    if (!parsed) return fail_wrap("download address", parsed.error());
    const std::string where = url_for_message(*parsed);
    auto pinned = policy_.check_url(url);
    if (!pinned) return fail_wrap("GET " + where + ": refused", pinned.error());
    // A fresh Hop per address, so the state of one response never leaks into the next.
    Hop hop;
    hop.request = &request;
    hop.options = &options_;
    hop.policy = &policy_;
    hop.sink = &sink;
    hop.host = to_lower(parsed->hostname());
    hop.url = url;
    // An explicit port wins. The resolve entry must name the port libcurl will connect to.
    std::string port = parsed->port().empty() ? default_port(to_lower(parsed->scheme)) : parsed->port();
    const bool literal = ParseIP(hop.host).has_value();
    // An IP literal needs no pinning; on_open_socket still judges it.
    auto next = perform(hop, literal ? std::vector<IPAddr>{} : *pinned, port);
    if (!next) return fail_wrap("GET " + where, next.error());
    if (next->empty()) return hop.head;
    if (redirects >= options_.max_redirects)
      return fail(util::sprintf("GET %s: stopped after %d redirects", where, options_.max_redirects));
    url = *next;
  }
}

FileSink::~FileSink() {
  // Closes a file that finish never took over.
  if (fd_ >= 0) ::close(fd_);
}

// An earlier open descriptor is closed first, and written_ restarts at 0. Example: offset 1000 on
// a 1500-byte file seeks and cuts the file to 1000, so stale bytes past the offset are gone. The
// file must already exist.
Result<void> FileSink::begin(const DownloadHead& head) {
  if (fd_ >= 0) ::close(fd_);
  written_ = 0;
  if (head.offset > 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return fail("open " + path_ + ": " + std::strerror(errno), errno);
    if (::lseek(fd_, head.offset, SEEK_SET) < 0)
      return fail("seek " + path_ + ": " + std::strerror(errno), errno);
    if (::ftruncate(fd_, head.offset) != 0)
      return fail("truncate " + path_ + ": " + std::strerror(errno), errno);
  } else {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail("create " + path_ + ": " + std::strerror(errno), errno);
  }
  return {};
}

Result<void> FileSink::write(std::string_view bytes) {
  if (fd_ < 0) return fail("write " + path_ + ": not open");
  // Loops over short writes and retries on EINTR. written_ counts only this body's bytes, not the
  // offset.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write " + path_ + ": " + std::strerror(errno), errno);
    bytes.remove_prefix(static_cast<size_t>(n));
    written_ += n;
  }
  return {};
}

Result<void> FileSink::finish() {
  if (fd_ < 0) return fail("finish " + path_ + ": not open");
  // fd_ is cleared before syncing, so neither a second finish nor the destructor touches the
  // descriptor again. errno is saved before close can change it.
  int fd = fd_;
  fd_ = -1;
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail("sync " + path_ + ": " + std::strerror(e), e);
  }
  if (::close(fd) != 0) return fail("close " + path_ + ": " + std::strerror(errno), errno);
  return {};
}

std::string safe_base_name(std::string_view name) {
  // Example: "C:\\dl\\pkg.zip" becomes "pkg.zip", "a/.." becomes "", and "dir/" becomes "". NUL
  // counts as a control character.
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  s = trim(s);
  if (s == "." || s == "..") return "";
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return "";
  return s;
}

}  // namespace zb::util
