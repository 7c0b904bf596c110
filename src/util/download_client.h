#pragma once
// Streaming downloads of files from addresses an outside service hands out (software packages,
// IP-geolocation data), safe by construction:
//
// - Every address is judged by an AddressPolicy (util/address_policy.h) before it is requested:
//   the first one and each redirect target. Redirects (301, 302, 303, 307, 308) are followed by
//   this client, one hop at a time, at most max_redirects of them.
// - A name that is not on the allow-list is resolved once, judged, and the connection is pinned
//   to the judged addresses; the address actually connected to is judged again when the socket
//   opens, so a name that changes its answer in between cannot reach a special address.
// - Only http and https; no proxy from the environment; TLS verification always on; no
//   compressed answers.
// - The body is bounded: a Content-Length above max_bytes is refused before the body is read,
//   and the transfer stops once more than max_bytes would be stored.
// - A transfer that moves less than one byte a second for stall_time is aborted; the cancel
//   function is polled while the transfer runs (at least once a second).
// - With an offset above 0 the request asks for "Range: bytes=<offset>-". A 206 answer must
//   carry a Content-Range that starts at the offset, else it is refused; a 200 answer is the
//   whole file (DownloadHead::restarted), which the sink must write from its start.
// - The sink sees begin and write only for 200 and 206; any other final status is returned in
//   the head without a body.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/address_policy.h"
#include "util/error.h"

namespace zb::util {

// Error code of a transfer ended by its cancel function.
inline constexpr int kDownloadCancelled = 125;  // ECANCELED

struct DownloadOptions {
  int max_redirects = 10;
  int64_t max_bytes = int64_t{4} << 30;  // bytes stored, offset included
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_time{60};   // below one byte a second for this long: aborted
  std::chrono::milliseconds timeout{0};  // whole transfer; 0: none
  std::string user_agent;
};

struct DownloadHead {
  long status = 0;
  int64_t offset = 0;           // where the body starts in the file (0 for a 200)
  int64_t content_length = -1;  // -1 when the answer gave none
  bool restarted = false;       // a range was asked for and the whole file came (200)
  std::string url;              // the address that answered
};

class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // Before the first byte of a 200 or 206 body; an error ends the transfer with it.
  virtual Result<void> begin(const DownloadHead& head) = 0;
  virtual Result<void> write(std::string_view bytes) = 0;
};

struct DownloadRequest {
  std::string url;
  int64_t offset = 0;
  std::function<bool()> cancelled;  // optional
};

class DownloadClient {
 public:
  explicit DownloadClient(AddressPolicy policy, DownloadOptions options = {});

  // The final answer's head (redirects followed); an error for a refused address, redirect or
  // connection, a refused range answer, a body over the bound, a stall, a cancel
  // (code kDownloadCancelled), a transport failure or an error of the sink.
  Result<DownloadHead> get(const DownloadRequest& request, DownloadSink& sink) const;

  // Seam for test programs: the policy's resolver and special-address test.
  AddressPolicy& policy() { return policy_; }
  const AddressPolicy& policy() const { return policy_; }
  DownloadOptions& options() { return options_; }

 private:
  AddressPolicy policy_;
  DownloadOptions options_;
};

// A sink that writes the body to a file: from the offset of a 206 into the existing file
// (not created), or for a 200 into the file created or emptied (mode 0644). finish() writes it
// through to disk and closes it.
class FileSink : public DownloadSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Result<void> begin(const DownloadHead& head) override;
  Result<void> write(std::string_view bytes) override;
  Result<void> finish();
  int64_t written() const { return written_; }

 private:
  std::string path_;
  int fd_ = -1;
  int64_t written_ = 0;
};

// The last segment of a name ("\" read as "/"), trimmed of blanks; empty for "", "." and "..",
// and for a name holding a NUL or a control character. Staging files are named by it only.
std::string safe_base_name(std::string_view name);

}  // namespace zb::util
