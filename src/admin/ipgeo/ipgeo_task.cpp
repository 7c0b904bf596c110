// The download task: start, download, checks and installation.
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "admin/ipgeo/ipgeo_detail.h"
#include "admin/ipgeo/ipgeo_fs.h"
#include "admin/ipgeo/ipgeo_policy.h"
#include "core/config.h"
#include "core/i18n.h"
#include "util/crypto.h"
#include "util/download_client.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::admin::ipgeo {

namespace {

// The limit is fifteen minutes for the whole transfer, handed to the client as milliseconds.
constexpr std::chrono::seconds kDownloadTimeout{900};

// SHA-256 over the bytes as they arrive.
class StreamDigest {
 public:
  // ok_ records whether every OpenSSL step so far has succeeded. Once it is false, update skips
  // its work and hex_final returns an empty string.
  StreamDigest() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  ~StreamDigest() { EVP_MD_CTX_free(ctx_); }
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;
  void update(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
  }
  // Lower-case hex; empty when the digest failed (which then matches no offer).
  std::string hex_final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &n) != 1) return "";
    // Clearing ok_ after finalizing makes a second hex_final call return empty instead of
    // finalizing the context again.
    ok_ = false;
    return util::hex_encode(std::string_view(reinterpret_cast<const char*>(md), n));
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

// Writes the body to the partial file, the digest and the progress counter, and
// stops the transfer once one byte more than the bound has arrived.
class PackageSink : public util::DownloadSink {
 public:
  PackageSink(std::string path, int64_t offer_size, int64_t max_bytes)
      : path_(std::move(path)), offer_size_(offer_size), max_bytes_(max_bytes) {}
  ~PackageSink() override { close_file(); }
  PackageSink(const PackageSink&) = delete;
  PackageSink& operator=(const PackageSink&) = delete;

  // A non-200 response opens no file and leaves fd_ at -1, so write drops the body and opened()
  // stays false.
  Result<void> begin(const util::DownloadHead& head) override {
    if (head.status != 200) return {};  // not a body of ours; the status ends the task
    auto fd = create_truncated(path_);
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
    // A positive Content-Length wins; without one the offer's announced size is used. For example,
    // no header and an offer of 1000 gives a total of 1000.
    total_ = head.content_length >= 1 ? head.content_length : offer_size_;
    // progress_ is created only here, which is why opened() tests it.
    progress_.emplace(total_);
    int64_t total = total_;
    setIpgeoStatus([total](ipgeoDownloadStatus& r) {
      r.Total = total;
      r.Received = 0;
      r.Percent = 0;
    });
    return {};
  }

  Result<void> write(std::string_view bytes) override {
    if (fd_ < 0) return {};
    // room lets at most max_bytes + 1 bytes through in all. With a bound of 100 and 95 already
    // copied, a 10-byte chunk is cut to 6, making 101, which sets over_.
    int64_t room = max_bytes_ + 1 - copied_;
    if (static_cast<int64_t>(bytes.size()) > room) bytes = bytes.substr(0, static_cast<size_t>(room));
    if (auto w = write_all(fd_, bytes.data(), bytes.size(), path_); !w) return w;
    digest_.update(bytes);
    copied_ += static_cast<int64_t>(bytes.size());
    progress_->add(bytes.size());
    if (copied_ > max_bytes_) {
      over_ = true;
      return fail("package over its bound");  // the task reports it from over()
    }
    return {};
  }

  // Writes the file through to disk and closes it.
  Result<void> finish() {
    // The call does nothing once the file is closed. A sync failure is kept, and a close failure
    // is reported only when sync succeeded, so the first error wins.
    if (fd_ < 0) return {};
    Result<void> r;
    if (::fsync(fd_) != 0) r = fail("sync " + path_ + ": " + std::strerror(errno), errno);
    if (::close(fd_) != 0 && r) r = fail("close " + path_ + ": " + std::strerror(errno), errno);
    fd_ = -1;
    return r;
  }

  bool opened() const { return progress_.has_value(); }
  bool over() const { return over_; }
  int64_t copied() const { return copied_; }
  std::string hex_digest() { return digest_.hex_final(); }

 private:
  // The destructor uses this path, closing without sync when finish was never reached.
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string path_;
  int64_t offer_size_;
  int64_t max_bytes_;
  int fd_ = -1;
  int64_t total_ = 0;
  int64_t copied_ = 0;
  bool over_ = false;
  StreamDigest digest_;
  std::optional<ipgeoProgressWriter> progress_;
};

}  // namespace

// Runs on the task thread. It downloads into a .part file, checks size, HTTP status and digest,
// and renames the file to the zip. It then extracts the single xdb into data/ip2region, records
// metadata and reloads the lookup. Each failure after the download removes the partial file, and
// the returned text becomes the status error.
TextResult<void> runIpgeoDownloadAndInstall(const hubIpgeoPackage& offer) {
  auto wd = working_directory();
  if (!wd) return fail_plain(wd.error());
  const std::string staging = *wd + "/cache/ipgeo-download";
  if (auto d = make_dirs(staging); !d) return fail_plain(d.error());

  // Only the base name of the offered filename is used; when nothing usable remains, a name is
  // built from the kind.
  std::string name = util::safe_base_name(offer.Filename);
  if (name.empty()) name = "ip2region_" + offer.Kind + ".zip";
  const std::string zip_path = staging + "/" + name;
  const std::string part_path = zip_path + ".part";
  // A partial file left by an earlier run is removed before the new transfer starts.
  remove_file(part_path);

  const IpgeoSettings& settings = ipgeo_settings();
  util::DownloadOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout);
  // The sink enforces the package bound itself (with its own message); the
  // client's bound is a backstop one byte above it.
  options.max_bytes = settings.max_package_bytes + 1;
  util::DownloadClient client(package_policy(), options);
  PackageSink sink(part_path, offer.SizeBytes, settings.max_package_bytes);
  util::DownloadRequest request;
  request.url = offer.PackageURL;
  auto head = client.get(request, sink);
  // finish runs before any result is examined, so the file is synced and closed on every path. Its
  // own result is judged only after the size, transport and status checks.
  auto closed = sink.finish();
  // This is checked first, so an oversized package gets its own message whatever the client
  // returned.
  if (sink.over()) {
    remove_file(part_path);
    return fail_later("admin.ipgeo.err_package_size");
  }
  if (!head) {
    // Whether the sink had opened the file decides the message. Before that, the failure belongs
    // to the transfer and gets the translated download text with the client's message.
    if (sink.opened()) {
      remove_file(part_path);
      return fail_plain(head.error());  // a write of the partial file failed
    }
    return fail_later("admin.ipgeo.err_download", head.error().message);
  }
  if (head->status != 200) {
    remove_file(part_path);
    return fail_later("admin.ipgeo.err_download_status", std::to_string(head->status));
  }
  if (!closed) {
    remove_file(part_path);
    return fail_plain(closed.error());
  }
  // The comparison ignores case, since the digest is lower-case hex and the offer's value may not
  // be.
  if (!util::iequals(sink.hex_digest(), offer.SHA256)) {
    remove_file(part_path);
    return fail_later("admin.ipgeo.err_sha256");
  }
  // An older zip of the same name is removed first so that the rename can take its place.
  remove_file(zip_path);
  if (std::rename(part_path.c_str(), zip_path.c_str()) != 0) {
    int err = errno;
    remove_file(part_path);
    return std::unexpected(plain_text("rename " + part_path + " " + zip_path + ": " + std::strerror(err)));
  }
  int64_t copied = sink.copied();
  // The download stage ends at 90 percent; 100 is set only when the thread releases the task as
  // done. A Total still below 1 takes the bytes actually received.
  setIpgeoStatus([copied](ipgeoDownloadStatus& r) {
    r.Received = copied;
    if (r.Total < 1) r.Total = copied;
    r.Percent = 90;
    r.SpeedBPS = 0;
  });

  // Any kind other than "v6" installs as the v4 file.
  const bool v6 = offer.Kind == "v6";
  const std::string data_dir = *wd + "/data/ip2region";
  if (auto d = make_dirs(data_dir); !d) return fail_plain(d.error());
  const std::string target_name = v6 ? "ip2region_v6.xdb" : "ip2region_v4.xdb";
  // The zip must hold exactly one entry whose last name segment equals the target file name. The
  // entry is written to the target path through a temporary file.
  if (auto x = extractIpgeoZipSingleXdb(zip_path, data_dir + "/" + target_name, target_name,
                                        settings.max_xdb_bytes);
      !x)
    return x;
  remove_file(zip_path);

  ipgeoMetaEntry entry{.PublishedAt = offer.PublishedAt,
                       .SHA256 = util::to_lower(offer.SHA256),
                       .Filename = offer.Filename,
                       .InstalledAt = static_cast<int64_t>(std::time(nullptr))};
  // A metadata failure is only logged; the install still succeeds because the data file is already
  // in place.
  if (auto m = saveIpgeoMetaKind(*wd, v6 ? "v6" : "v4", entry); !m)
    util::logf("warn: [ipgeo] metadata: %v", m.error().message);

  core::PersistIPGeoDefaultsIfNeeded();
  auto cfg = core::GetConfig();
  InitIPGeo(*wd, cfg ? cfg->ipgeo.v4_xdb_path : "", cfg ? cfg->ipgeo.v6_xdb_path : "");
  return {};
}

// Runs on the caller's thread. It checks the kind, takes the busy flag, fetches the offer and
// marks the record running before the thread starts, so a status poll right after a successful
// return already sees running.
Result<void> StartIpgeoDownload(std::string_view kind) {
  std::string k = normalize_kind(kind);
  if (k.empty()) return fail(core::T("admin.ipgeo.err_kind"));
  if (!try_take_ipgeo_task()) return fail(core::T("admin.ipgeo.err_busy"));
  auto offer = fetchHubIpgeoPackage(k);
  // Both a fetch error and an empty offer give the flag back, since no thread exists to release
  // it.
  if (!offer || !*offer) {
    release_ipgeo_task(nullptr);
    if (!offer) return std::unexpected(offer.error());
    return fail(core::T("admin.ipgeo.err_no_offer"));
  }
  hubIpgeoPackage package = std::move(**offer);
  setIpgeoStatus([&](ipgeoDownloadStatus& r) {
    r.State = "running";
    r.Kind = k;
    r.Filename = package.Filename;
    r.Received = 0;
    r.Total = package.SizeBytes;
    r.Percent = 0;
    r.SpeedBPS = 0;
    r.Error = {};
  });
  try {
    std::thread([package = std::move(package)] {
      // done starts as a failure, so if the body never assigns it the task still ends with an
      // error status.
      TextResult<void> done = std::unexpected(plain_text("internal error"));
      util::run_logged("[ipgeo] download task", [&] { done = runIpgeoDownloadAndInstall(package); });
      if (!done) util::logf("[ipgeo] download: %v", done.error().text(core::fallback_locale()));
      // Releasing is the thread's last step: the final state, the percent or error, and the busy
      // flag all change under one lock.
      release_ipgeo_task([&done](ipgeoDownloadStatus& r) {
        if (done) {
          r.State = "done";
          r.Percent = 100;
          r.Error = {};
        } else {
          r.State = "error";
          r.Error = done.error();
        }
      });
    }).detach();
  } catch (const std::system_error& e) {
    // The busy flag was taken but the thread never ran, so it is released here with the start
    // failure recorded as the status error.
    release_ipgeo_task([&e](ipgeoDownloadStatus& r) {
      r.State = "error";
      r.Error = plain_text(e.what());
    });
    return fail(std::string("start download task: ") + e.what());
  }
  return {};
}

}  // namespace zb::admin::ipgeo
