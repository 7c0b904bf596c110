#include "http/server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "http/client_share.h"
#include "http/cookie.h"
#include "http/http_date.h"
#include "http/mime.h"
#include "http/request_parser.h"
#include "http/worker_pool.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/thread_name.h"
#include "util/url.h"

namespace zb::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// A connection's read buffer while it reads a request (none while it waits for one), grown for
// larger heads; the whole of it is charged to the memory budget.
constexpr size_t kInitialBuffer = 4 << 10;
// The next request is read only once the answers before it are sent but this much.
constexpr int kDrainedBytes = 16 << 10;
constexpr uint64_t kInlineFileBytes = 64 << 10;  // files up to this size go out in one write
constexpr size_t kKeptBuffer = 16 << 10;         // larger reply buffers are not kept between requests
constexpr auto kLinger = std::chrono::seconds(1);
// A reply that has made no progress for this long is one nobody reads: it may give way.
constexpr auto kStalled = std::chrono::seconds(1);
// An orderly stop waits this long for the replies to the requests it has read.
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// A descriptor owned until handed over.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 32;
  return s;
}

// The Date header value, formatted once per second and thread.
std::string_view cached_date() {
  thread_local int64_t last = -1;
  thread_local std::string text;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now != last) {
    last = now;
    text = http_date(now);
  }
  return text;
}

void append_number(std::string& out, uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, buf + sizeof buf - p);
}

void append_header_value(std::string& out, std::string_view v) {
  size_t start = out.size();
  out.append(v);
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

std::string format_peer(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string out;
  if (addr.is_v6())
    out = "[" + addr.to_string() + "]";
  else
    out = addr.to_string();
  out += ":" + std::to_string(ep.port());
  return out;
}

class Connection;

struct IoThread {
  Connection* head = nullptr;                  // connections served by this thread (sweep list); outlives ioc
  std::array<char, kInitialBuffer> dropped{};  // what closing connections still get is read into it
  asio::io_context ioc{1};
  asio::steady_timer sweep{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
};

// A condition logged once while it lasts: again only after a quiet minute.
class Episode {
 public:
  bool fresh(Clock::time_point now) {
    bool first = !seen_ || now - last_ > std::chrono::minutes(1);
    seen_ = true;
    last_ = now;
    return first;
  }

 private:
  bool seen_ = false;
  Clock::time_point last_{};
};

struct ServerCore {
  ServerOptions opt;
  Handler root;
  RoutePolicy policy;
  // Connections give their share back and count themselves out when they go, which may be
  // while io and pool are torn down: these two outlive both.
  MemoryBudget budget;
  std::atomic<size_t> open_connections{0};
  std::optional<ClientTable> clients;  // set by listen(), with the connection limit
  std::vector<std::unique_ptr<IoThread>> io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_backoff;
  std::optional<asio::steady_timer> stop_poll;  // an orderly stop waits for the connections to end
  Clock::time_point stop_deadline{};
  WorkerPool<std::shared_ptr<Connection>> pool;
  size_t max_connections = 0;
  int spare_fd = -1;  // given up to accept and close a connection when descriptors run out
  Episode out_of_descriptors, at_capacity, at_client_bound;
  std::atomic<bool> stopping{false};
  bool listening = false, ran = false;
  uint16_t port = 0;
  size_t next_io = 0;
  Clock::duration sweep_every{};

  ServerCore(ServerOptions o, Handler h, RoutePolicy p);
  ~ServerCore() {
    if (spare_fd >= 0) ::close(spare_fd);
  }
  void accept_loop();
  bool shed_connection();
  std::optional<ClientShare> admit(const sockaddr_storage& peer);
  void start_connection(IoThread& t, OwnedFd fd, ClientShare share);
  void arm_sweep(IoThread& t);
  void fit_connection_limit();
  void begin_stop();
  void wait_for_connections();
};

class Connection : public std::enable_shared_from_this<Connection>, private Response::Resumer {
 public:
  // Takes over one of core.open_connections.
  Connection(ServerCore& core, IoThread& io, tcp::socket sock, ClientShare client)
      : core_(core),
        io_(io),
        sock_(std::move(sock)),
        client_(std::move(client)),
        body_share_(core.budget, &client_),
        buffer_share_(core.budget, &client_),
        head_share_(core.budget, &client_) {
    res_.set_resumer(this);
    next_ = io_.head;
    if (next_) next_->prev_ = this;
    io_.head = this;
  }
  ~Connection() {
    if (prev_)
      prev_->next_ = next_;
    else if (io_.head == this)
      io_.head = next_;
    if (next_) next_->prev_ = prev_;
    core_.open_connections.fetch_sub(1, std::memory_order_relaxed);
  }

  void start() {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) req_.remote_addr = format_peer(ep);
    begin_request();
  }

  IoThread& io() { return io_; }
  Connection* next() const { return next_; }

  // Sweeper: ends the phase whose deadline has passed, or a head or body that gave way to a
  // lighter client's. A pending read is cancelled so that its handler can answer 408 (503 for a
  // read that gave way); anything else is cut.
  void expire(Clock::time_point now) {
    const bool cut = (state_ == State::Body && body_share_.cut()) ||
                     (state_ != State::Body && state_ != State::Handling && buffer_share_.cut());
    if (deadline_ > now && !too_slow(now) && !cut) return;
    deadline_ = Clock::time_point::max();
    if (state_ == State::Header || state_ == State::Body) return cancel_read(cut);
    reset();
  }

  // Sweeper: an idle connection goes when its client block owes the server one: one waiting for
  // a request is closed, one reading a head gets 503, one whose answers nobody reads is reset.
  void give_way(Clock::time_point now) {
    if (state_ == State::Writing && !stalled_ && now - progress_ >= kStalled) {
      stalled_ = true;
      client_.set_idle(true);
    }
    const bool writing = state_ == State::Draining || (state_ == State::Writing && stalled_);
    if ((state_ != State::Header && !writing) || !client_.claim_shed()) return;
    if (writing) return reset();
    if (request_seen_) return cancel_read(true);
    close();
  }

  // The server stops: a connection waiting for a request, or for its answers to be read, is
  // closed; one waiting for the rest of a request gets 503 (on_read_timeout); the others end
  // after their reply.
  void stop_reading() {
    if (state_ == State::Draining) return close();
    if (state_ != State::Header && state_ != State::Body) return;
    timed_out_ = true;
    deadline_ = Clock::time_point::max();
    error_code ec;
    sock_.cancel(ec);
  }

  // A request read whole that waited for a worker gave way to a lighter client's: 503, and the
  // connection goes on.
  void busy() {
    own_reply(503, "Service Unavailable");
    close_after_ = false;
    finish();
  }

  // On its I/O thread: a request read whole that no worker took before the stop.
  void refuse() {
    own_reply(503, "Service Unavailable");
    finish();
  }

  // On a worker thread, or inline for I/O-thread routes.
  void run_handler() {
    try {
      core_.root(req_, res_);
    } catch (const std::exception& e) {
      util::log_line("http: panic serving " + req_.remote_addr + ": " + e.what());
      panic_reply();
    } catch (...) {
      util::log_line("http: panic serving " + req_.remote_addr + ": unknown exception");
      panic_reply();
    }
  }

  // Back on the I/O thread: write the reply.
  void finish() {
    if (state_ == State::Closed) return;
    if (resume_dropped_.exchange(false)) own_reply(500, "Internal Server Error");
    enter(State::Writing);
    write_response();
  }

  // After the handler returned: the reply is written now, or, when the handler deferred it, by
  // whichever of the handler's return and its resume comes second. True when it is due now.
  bool handler_returned() { return !res_.deferred() || arrivals_.fetch_add(1) == 1; }

 private:
  // Draining: the answers are written, but more than kDrainedBytes of them wait to be sent.
  enum class State { Header, Body, Handling, Writing, Draining, Lingering, Closed };
  enum class Then { Reply, File, Continue };  // what follows a finished write

  // Enters the state; waiting for a request or reading its head, and waiting for the answers to
  // be read (a reply that makes no progress, too, see give_way), the connection is one of its
  // client's that may give way.
  void enter(State s) {
    state_ = s;
    stalled_ = false;
    client_.set_idle(s == State::Header || s == State::Draining);
  }

  // A write made progress: it is due again within the write time-out.
  void progressed() {
    progress_ = Clock::now();
    deadline_ = progress_ + core_.opt.write_timeout;
    if (stalled_) {
      stalled_ = false;
      client_.set_idle(false);
    }
  }

  // Ends a pending read: its handler answers 408, or 503 when the read gave way.
  void cancel_read(bool cut) {
    timed_out_ = true;
    cut_ = cut;
    error_code ec;
    sock_.cancel(ec);
  }

  // Resets the connection, so that the kernel drops what it still holds for a client that does
  // not read.
  void reset() {
    error_code ec;
    if (state_ == State::Writing || state_ == State::Draining)
      sock_.set_option(asio::socket_base::linger(true, 0), ec);
    sock_.close(ec);
  }

  // The read buffer, charged to the memory budget; false when it does not fit.
  bool take_buffer() {
    if (!buffer_share_.grow_to(kInitialBuffer)) return false;
    cap_ = kInitialBuffer;
    buf_ = std::make_unique<char[]>(cap_);
    return true;
  }
  // Gives the read buffer back; nothing of it may be unparsed.
  void drop_buffer() {
    buf_.reset();
    cap_ = begin_ = end_ = 0;
    buffer_share_.release();
  }

  // Gives back the memory the last request and its reply kept for the next one.
  void let_go() {
    std::string().swap(req_.body);
    std::string().swap(res_.body);
    std::string().swap(out_);
  }

  // Bytes written to the socket that the kernel has not sent yet.
  size_t unsent() const {
    int n = 0;
    if (::ioctl(const_cast<tcp::socket&>(sock_).native_handle(), SIOCOUTQNSD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
  }

  // The resume function of a deferred reply: holds the connection until the reply is written,
  // and releases it on the connection's I/O thread (a connection goes only there).
  class Resume {
   public:
    explicit Resume(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    ~Resume() {
      if (c_) resume(true);
    }
    Resume(const Resume&) = delete;
    Resume& operator=(const Resume&) = delete;
    void resume(bool dropped = false) {
      std::shared_ptr<Connection> c = std::move(c_);
      if (!c) return;
      IoThread& t = c->io();
      if (dropped) c->resume_dropped_ = true;  // finish answers 500
      asio::post(t.ioc, [c = std::move(c)] {
        if (c->arrivals_.fetch_add(1) == 1) c->finish();
      });
    }

   private:
    std::shared_ptr<Connection> c_;
  };

  std::function<void()> resume_later() override {
    auto r = std::make_shared<Resume>(shared_from_this());
    return [r] { r->resume(); };
  }

  // A handler threw. A deferred reply stays its resume's to complete (a resume dropped by the
  // throw answers 500); any other reply becomes 500.
  void panic_reply() {
    if (!res_.deferred()) own_reply(500, "Internal Server Error");
  }

  // A reply of the server's own (errors, "OPTIONS *"); after an error the connection closes.
  void own_reply(int status, std::string_view message) {
    res_.reset();
    if (!message.empty())
      error(res_, message, status);
    else
      res_.status = status;
    if (status >= 400) close_after_ = true;
    if (core_.opt.own_reply_headers) core_.opt.own_reply_headers(req_, res_);
  }

  void begin_request() {
    req_.reset();
    res_.reset();
    body_share_.release();
    head_share_.release();
    opts_ = RouteOptions{};
    close_after_ = false;
    asterisk_ = false;
    timed_out_ = false;
    cut_ = false;
    leading_line_ = true;
    parser_.emplace(req_, body_share_);
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(core_.opt.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    enter(State::Header);
    deadline_ = Clock::now() + core_.opt.header_timeout;
    request_seen_ = false;
    process();
  }

  // The first bytes of a head are here: from now on it is held to the floor rate, and its buffer
  // may be cut for a lighter client.
  void start_head() {
    request_seen_ = true;
    head_start_ = Clock::now();
    buffer_share_.count_read_from(end_ - begin_);
    buffer_share_.start_reading(head_start_);
  }

  void process() {
    while (true) {
      if (begin_ == end_) {
        begin_ = end_ = 0;
        if (state_ == State::Header && !request_seen_) return wait_idle();
        if (cap_ > kInitialBuffer) {  // a large header grew it: give the memory back
          cap_ = kInitialBuffer;
          buf_ = std::make_unique<char[]>(cap_);
          buffer_share_.shrink_to(kInitialBuffer);
        }
        return read_more();
      }
      if (state_ == State::Header && leading_line_) {
        // One empty line before a request line is ignored.
        if (buf_[begin_] == '\r') {
          if (end_ - begin_ < 2) return read_more();
          if (buf_[begin_ + 1] == '\n') begin_ += 2;
        }
        leading_line_ = false;
        continue;
      }
      if (!request_seen_) start_head();
      error_code ec;
      const char* in = buf_.get() + begin_;
      parser_->set_input(in, in + (end_ - begin_));
      size_t n = parser_->put(asio::const_buffer(in, end_ - begin_), ec);
      begin_ += n;
      if (ec == bhttp::error::need_more) return read_more();
      if (ec) return on_parse_error(ec);
      if (state_ == State::Header && parser_->is_header_done() && !on_header()) return;
      if (parser_->is_done()) return dispatch();
    }
  }

  void read_more() {
    if (core_.stopping.load()) return on_read_timeout();
    if (!buf_ && !take_buffer()) return reply_error(503, "Service Unavailable");
    if (cap_ - end_ < 2048 && begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == cap_) {
      size_t max_cap = core_.opt.max_header_bytes + 8192;
      if (cap_ >= max_cap) return reply_error(431, "431 Request Header Fields Too Large");
      size_t ncap = std::min(cap_ * 2, max_cap);
      if (!buffer_share_.grow_to(ncap)) return reply_error(503, "Service Unavailable");
      auto nbuf = std::make_unique<char[]>(ncap);
      std::memcpy(nbuf.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      buf_ = std::move(nbuf);
      cap_ = ncap;
    }
    sock_.async_read_some(
        asio::buffer(buf_.get() + end_, cap_ - end_),
        [self = shared_from_this()](const error_code& ec, size_t n) { self->on_read(ec, n); });
  }

  // Waiting for a request, a connection holds no read buffer and nothing of its last request and
  // reply: thousands of idle ones stay cheap.
  void wait_idle() {
    if (core_.stopping.load()) return close();
    drop_buffer();
    let_go();
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (self->timed_out_) return self->on_read_timeout();
      if (ec) return self->close();
      if (!self->take_buffer()) return self->reply_error(503, "Service Unavailable");
      error_code rec;
      size_t n = self->sock_.read_some(asio::buffer(self->buf_.get(), self->cap_), rec);
      if (rec == asio::error::would_block) return self->read_more();
      self->on_read(rec, n);
    });
  }

  void on_read(const error_code& ec, size_t n) {
    if (timed_out_) return on_read_timeout();
    if (ec) return close();
    end_ += n;
    if (state_ == State::Body) {
      deadline_ = body_deadline();
      body_share_.note_read(n);
    } else if (request_seen_) {
      buffer_share_.note_read(n);
    }
    process();
  }

  // After a time-out or at a stop: a silent kept-alive connection is closed; a request cut short
  // gets 408, or 503 at a stop or when its body gave way to a lighter client's.
  void on_read_timeout() {
    if (state_ == State::Header && !request_seen_ && begin_ == end_) return close();
    if (core_.stopping.load() || cut_) return reply_error(503, "Service Unavailable");
    reply_error(408, "408 Request Timeout");
  }

  // A head or a body that has come slower than the floor rate since its first byte (a body: since
  // its header), once the grace is over.
  bool too_slow(Clock::time_point now) const {
    const ServerOptions& o = core_.opt;
    const bool head = state_ == State::Header && request_seen_;
    if ((!head && state_ != State::Body) || o.min_body_rate == 0) return false;
    const Clock::time_point start = head ? head_start_ : body_start_;
    if (now < start + o.body_rate_grace) return false;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    const uint64_t read = head ? buffer_share_.read() : body_share_.read();
    return read * 1000 < o.min_body_rate * static_cast<uint64_t>(ms);
  }

  // A body read must progress within the header time and end within the body time.
  Clock::time_point body_deadline() const {
    return std::min(Clock::now() + core_.opt.header_timeout, body_end_);
  }

  void on_parse_error(const error_code& ec) {
    if (parser_->over_budget()) return reply_error(503, "Service Unavailable");
    if (ec == bhttp::error::header_limit) return reply_error(431, "431 Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return reply_too_large();
    reply_error(400, "400 Bad Request");
  }

  // Checks the header and chooses the body limit. False when a reply has been started instead.
  bool on_header() {
    // The head was cut for a lighter client's meanwhile; a large one is charged as parsed too (a
    // small one fits in what the buffer holds).
    if (!buffer_share_.done_reading() || !charge_parsed_head()) {
      reply_error(503, "Service Unavailable");
      return false;
    }
    enter(State::Body);
    if (!parse_request_target(req_, asterisk_)) {
      reply_error(400, "400 Bad Request");
      return false;
    }
    HeaderVerdict verdict = check_request_header(req_);
    if (verdict.status) {
      reply_error(verdict.status, verdict.message);
      return false;
    }
    keep_alive_ = parser_->keep_alive() && !verdict.close_asked;

    if (asterisk_)
      opts_ = RouteOptions{.run_on_io_thread = true, .no_body = true};
    else if (core_.policy)
      opts_ = core_.policy(req_.method, req_.raw_path);
    size_t limit = opts_.body_limit ? opts_.body_limit : core_.opt.default_body_bytes;
    if (opts_.no_body) {
      limit = core_.opt.unused_body_bytes;
      parser_->discard_body();
    }
    limit = std::min(limit, core_.opt.max_body_bytes);
    auto length = parser_->content_length();
    if (length && *length > limit) {
      reply_too_large();
      return false;
    }
    parser_->body_limit(static_cast<std::uint64_t>(limit));
    parser_->set_body_limit(limit);
    if (length && *length > 0 && !opts_.no_body && !body_share_.grow_to(static_cast<size_t>(*length))) {
      reply_error(503, "Service Unavailable");
      return false;
    }

    const std::string& expect = req_.headers.get("Expect");
    bool wants_continue = !expect.empty() && util::iequals(util::trim_view(expect), "100-continue");
    if (!expect.empty() && !wants_continue) {
      reply_error(417, "");
      return false;
    }
    if (!parser_->is_done()) {
      body_start_ = Clock::now();
      body_share_.count_read_from(end_ - begin_);
      if (!opts_.no_body) body_share_.start_reading(body_start_);
      body_end_ = body_start_ + core_.opt.body_timeout;
      deadline_ = body_deadline();
      parser_->eager(true);
      // The client waits for a go-ahead before sending the body, unless it already did.
      if (wants_continue && req_.version >= 11 && begin_ == end_) {
        static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
        send(asio::buffer(k100.data(), k100.size()), {}, Then::Continue);
        return false;
      }
    }
    return true;
  }

  bool charge_parsed_head() {
    size_t n = req_.method.size() + req_.target.size();
    for (const auto& [k, v] : req_.headers) n += k.size() + v.size();
    return n <= kInitialBuffer || head_share_.grow_to(n);
  }

  void dispatch() {
    if (!body_share_.done_reading()) return reply_error(503, "Service Unavailable");
    enter(State::Handling);
    deadline_ = Clock::time_point::max();
    arrivals_ = 0;
    if (begin_ == end_) {
      drop_buffer();  // nothing read ahead: no buffer while it is served
    } else {
      // What it sent ahead may be cut for a lighter client, as a read that makes no progress: its
      // next request is refused then, or the connection reset while its answer waits to be read.
      buffer_share_.count_read_from(0);
      buffer_share_.start_reading(Clock::now());
    }
    if (asterisk_) {
      own_reply(200, "");
      return finish();
    }
    if (opts_.run_on_io_thread) {
      run_handler();
      if (handler_returned()) finish();
      return;
    }
    auto self = shared_from_this();
    std::optional<std::shared_ptr<Connection>> gave_way;
    // A request refused by the queue was read whole: the connection can go on.
    if (!core_.pool.try_submit(self, client_.key(), &gave_way)) busy();
    if (gave_way) {
      std::shared_ptr<Connection> c = std::move(*gave_way);
      IoThread& t = c->io();
      asio::post(t.ioc, [c = std::move(c)] { c->busy(); });
    }
  }

  // An error reply written by the server itself; the connection closes after it.
  void reply_error(int status, std::string_view message) {
    enter(State::Writing);
    body_share_.release();  // the body is abandoned
    std::string().swap(req_.body);
    own_reply(status, message);
    close_after_ = true;
    write_response();
  }

  // A body over the route's limit: the route's own reply when it has one, else 413; the
  // connection closes after it.
  void reply_too_large() {
    if (!opts_.too_large) return reply_error(413, "http: request body too large");
    enter(State::Writing);
    body_share_.release();
    std::string().swap(req_.body);
    res_.reset();
    opts_.too_large(req_, res_);
    if (core_.opt.own_reply_headers) core_.opt.own_reply_headers(req_, res_);
    close_after_ = true;
    write_response();
  }

  // Reads the file region into memory when it is small. A file given by path is opened and its
  // size checked here; an open file comes from serve_file, which has examined it.
  bool prepare_file(std::shared_ptr<const FileHandle>& fh) {
    fh = res_.file_handle();
    uint64_t off = res_.file_offset(), len = res_.file_length();
    if (!fh) {
      int fd = ::open(res_.file_path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd < 0) return false;
      fh = std::make_shared<const FileHandle>(fd);
      struct stat st;
      if (::fstat(fh->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
      if (off > static_cast<uint64_t>(st.st_size) || len > static_cast<uint64_t>(st.st_size) - off)
        return false;
    }
    file_buf_.clear();
    if (len <= kInlineFileBytes) {
      file_buf_.resize(len);
      size_t got = 0;
      while (got < len) {
        ssize_t n = ::pread(fh->fd(), file_buf_.data() + got, len - got, static_cast<off_t>(off + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      fh.reset();
    }
    return true;
  }

  void write_response() {
    Response& w = res_;
    int status = w.status;
    if (status < 100 || status > 999) status = 500;
    const bool head = req_.method == "HEAD";
    const bool body_allowed = !(status < 200 || status == 204 || status == 304);
    if (!keep_alive_ || header_has_token(w.headers.get("Connection"), "close") || core_.stopping.load())
      close_after_ = true;

    std::shared_ptr<const FileHandle> fh;
    const bool file = w.has_file_body() && body_allowed;
    if (file && !head && !prepare_file(fh)) {
      own_reply(500, "Internal Server Error");
      return write_response();
    }
    const uint64_t body_len = file ? w.file_length() : w.body.size();

    out_.clear();
    out_.append("HTTP/1.1 ");
    append_number(out_, static_cast<uint64_t>(status));
    out_.push_back(' ');
    std::string_view text = status_text(status);
    if (text.empty()) {
      out_.append("status code ");
      append_number(out_, static_cast<uint64_t>(status));
    } else {
      out_.append(text);
    }
    out_.append("\r\n");
    bool have_date = false, have_type = false;
    std::string_view head_length;
    for (const auto& [k, v] : w.headers) {
      if (!is_token(k)) continue;
      if (util::iequals(k, "Content-Length")) {
        if (head_length.empty()) head_length = v;
        continue;
      }
      if (util::iequals(k, "Transfer-Encoding") || util::iequals(k, "Connection")) continue;
      if (!have_date && util::iequals(k, "Date")) have_date = true;
      if (!have_type && util::iequals(k, "Content-Type")) have_type = true;
      out_.append(k).append(": ");
      append_header_value(out_, v);
      out_.append("\r\n");
    }
    if (!have_date) out_.append("Date: ").append(cached_date()).append("\r\n");
    if (!have_type && body_allowed && !file && !w.body.empty())
      out_.append("Content-Type: ").append(sniff_content_type(w.body)).append("\r\n");
    if (body_allowed) {
      if (head && !file && w.body.empty()) {
        // A HEAD handler that wrote no body may say how long the GET body would be.
        if (!head_length.empty() && util::parse_uint64(head_length))
          out_.append("Content-Length: ").append(head_length).append("\r\n");
      } else {
        out_.append("Content-Length: ");
        append_number(out_, body_len);
        out_.append("\r\n");
      }
    }
    if (close_after_)
      out_.append("Connection: close\r\n");
    else if (req_.version == 10)
      out_.append("Connection: keep-alive\r\n");
    out_.append("\r\n");

    if (head || !body_allowed || body_len == 0) {
      send(asio::buffer(out_), {}, Then::Reply);
    } else if (!file) {
      send(asio::buffer(out_), asio::buffer(w.body), Then::Reply);
    } else if (!fh) {
      send(asio::buffer(out_), asio::buffer(file_buf_), Then::Reply);
    } else {
      sending_ = std::move(fh);
      send_off_ = static_cast<off_t>(w.file_offset());
      send_left_ = w.file_length();
      send(asio::buffer(out_), {}, Then::File);
    }
  }

  // Writes the two buffers; every write that makes progress moves the write deadline on.
  void send(asio::const_buffer first, asio::const_buffer second, Then then) {
    pending_ = {first, second};
    then_ = then;
    progressed();
    write_some();
  }

  void write_some() {
    sock_.async_write_some(
        pending_, [self = shared_from_this()](const error_code& ec, size_t n) { self->on_written(ec, n); });
  }

  void on_written(const error_code& ec, size_t n) {
    if (ec) return close();
    for (auto& b : pending_) {
      size_t k = std::min(n, b.size());
      b += k;
      n -= k;
    }
    if (pending_[0].size() + pending_[1].size() > 0) {
      progressed();
      return write_some();
    }
    switch (then_) {
      case Then::Reply:
        return after_write();
      case Then::File:
        return send_file();
      case Then::Continue:
        deadline_ = body_deadline();
        return process();
    }
  }

  // Streams the rest of a large file with sendfile(2).
  void send_file() {
    bool sent = false;
    while (send_left_ > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(send_left_, 1 << 20));
      ssize_t n = ::sendfile(sock_.native_handle(), sending_->fd(), &send_off_, chunk);
      if (n > 0) {
        send_left_ -= static_cast<uint64_t>(n);
        sent = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (sent) progressed();
        sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
          if (ec) return self->close();
          self->send_file();
        });
        return;
      }
      // The file shrank or the peer went away: the promised length cannot be met.
      return close();
    }
    sending_.reset();
    after_write();
  }

  void after_write() {
    if (file_buf_.capacity() > kKeptBuffer) std::string().swap(file_buf_);
    if (close_after_) return linger();
    if (unsent() > static_cast<size_t>(kDrainedBytes)) return wait_drained();
    begin_request();
  }

  // The answers are written but not read: the next request is read once they have drained,
  // meanwhile the connection holds nothing of the request it answered (a client that never reads
  // holds no worker and little memory), and it is reset after write_timeout without progress.
  // Without the socket's mark of unsent bytes (an old kernel) the next request is read at once.
  void wait_drained() {
    if (state_ != State::Draining) {
      if (!lowat_) {  // the socket is writable again once its unsent bytes are below the mark
        int mark = kDrainedBytes;
        if (::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark) != 0)
          return begin_request();
        lowat_ = true;
      }
      enter(State::Draining);
      req_.reset();
      res_.reset();
      body_share_.release();
      head_share_.release();
      let_go();
      unsent_ = unsent();
      deadline_ = Clock::now() + core_.opt.write_timeout;
    }
    sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
      if (ec || self->state_ != State::Draining) return self->close();
      const size_t left = self->unsent();
      if (left <= static_cast<size_t>(kDrainedBytes)) return self->begin_request();
      // Woken with nothing sent: the connection failed (the mark keeps it quiet otherwise).
      if (left >= self->unsent_) return self->close();
      self->unsent_ = left;
      self->deadline_ = Clock::now() + self->core_.opt.write_timeout;
      self->wait_drained();
    });
  }

  // Half-close and drain what the client still sends, so that it sees the reply instead of a
  // reset caused by unread data.
  void linger() {
    enter(State::Lingering);
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    deadline_ = Clock::now() + kLinger;
    drop_buffer();  // what is drained is dropped, into the thread's own buffer
    drain();
  }

  void drain() {
    sock_.async_read_some(asio::buffer(io_.dropped),
                          [self = shared_from_this()](const error_code& ec, size_t) {
                            if (ec) return self->close();
                            self->drain();
                          });
  }

  void close() {
    enter(State::Closed);
    deadline_ = Clock::time_point::max();
    sending_.reset();
    error_code ec;
    sock_.close(ec);
  }

  ServerCore& core_;
  IoThread& io_;
  tcp::socket sock_;
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point body_end_ = Clock::time_point::max();
  Clock::time_point body_start_{};
  Clock::time_point head_start_{};
  State state_ = State::Header;
  bool timed_out_ = false;        // the sweeper cancelled a read
  bool cut_ = false;              // ... because the body gave way to a lighter client's
  bool request_seen_ = false;     // bytes of the current request arrived
  bool leading_line_ = true;      // the empty line before a request line may still come
  bool lowat_ = false;            // the socket's mark of unsent bytes is set
  bool stalled_ = false;          // writing, and no progress for kStalled
  size_t unsent_ = 0;             // draining: what the kernel had still to send at the last look
  Clock::time_point progress_{};  // of the reply being written

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
  ClientShare client_;                                  // outlives the reservations charged to it
  Reservation body_share_, buffer_share_, head_share_;  // the body, the read buffer, a large parsed head
  std::optional<RequestParser> parser_;
  Request req_;
  Response res_;
  RouteOptions opts_;
  bool keep_alive_ = true, close_after_ = false, asterisk_ = false;
  std::atomic<int> arrivals_{0};  // a deferred reply: the handler's return and its resume
  std::atomic<bool> resume_dropped_{false};

  std::string out_;
  std::string file_buf_;
  std::array<asio::const_buffer, 2> pending_;
  Then then_ = Then::Reply;
  std::shared_ptr<const FileHandle> sending_;
  off_t send_off_ = 0;
  uint64_t send_left_ = 0;
};

ServerCore::ServerCore(ServerOptions o, Handler h, RoutePolicy p)
    : opt(std::move(o)),
      root(std::move(h)),
      policy(std::move(p)),
      budget(opt.memory_budget_bytes),
      pool(opt.worker_threads, opt.queue_capacity, [](std::shared_ptr<Connection>& c) {
        c->run_handler();
        if (!c->handler_returned()) return;  // its resume writes it
        IoThread& t = c->io();
        asio::post(t.ioc, [c = std::move(c)] { c->finish(); });
      }) {
  size_t n = opt.io_threads ? opt.io_threads : std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) io.push_back(std::make_unique<IoThread>());
  auto shortest = std::min({opt.header_timeout, opt.body_timeout, opt.write_timeout});
  sweep_every = std::clamp<Clock::duration>(std::chrono::duration_cast<Clock::duration>(shortest) / 10,
                                            std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

// Each connection may hold a socket and a file being sent; some descriptors stay for the rest
// of the process (database, logs, served folders).
void ServerCore::fit_connection_limit() {
  constexpr size_t kDefault = 10000, kReserved = 256;
  rlimit rl{};
  size_t fit = kDefault;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    fit = rl.rlim_cur > 2 * kReserved ? (rl.rlim_cur - kReserved) / 2 : std::max<size_t>(rl.rlim_cur / 4, 1);
  max_connections = std::min(opt.max_connections ? opt.max_connections : kDefault, fit);
  if (opt.max_connections > max_connections)
    util::logf("http: max_connections %d lowered to %d to fit the descriptor limit %d", opt.max_connections,
               max_connections, static_cast<uint64_t>(rl.rlim_cur));
}

void ServerCore::arm_sweep(IoThread& t) {
  t.sweep.expires_after(sweep_every);
  t.sweep.async_wait([this, &t](const error_code& ec) {
    if (ec) return;
    auto now = Clock::now();
    for (Connection* c = t.head; c;) {
      Connection* next = c->next();
      c->expire(now);
      c->give_way(now);
      c = next;
    }
    arm_sweep(t);
  });
}

// Runs with one of open_connections counted for it.
void ServerCore::start_connection(IoThread& t, OwnedFd fd, ClientShare share) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  tcp::socket sock(t.ioc);
  error_code ec;
  if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.fd, ec);
  if (!sock.is_open()) {
    open_connections.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  fd.release();
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  std::make_shared<Connection>(*this, t, std::move(sock), std::move(share))->start();
}

// Out of descriptors: the spare one is given up for a moment to accept a waiting connection and
// close it, so that clients are turned away at once instead of waiting in the backlog.
bool ServerCore::shed_connection() {
  if (spare_fd < 0) return false;
  ::close(spare_fd);
  int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

// The share of a new connection; nothing when it is to be closed at once (logged once per episode).
std::optional<ClientShare> ServerCore::admit(const sockaddr_storage& peer) {
  size_t open = open_connections.load(std::memory_order_relaxed);
  const bool full = open >= max_connections + clients->owed();
  std::optional<util::IPAddr> addr = peer_address(peer);
  std::optional<ClientShare> share = addr ? clients->admit(*addr, open, max_connections) : std::nullopt;
  if (!addr && !full) share.emplace();
  if (share) return share;
  if (full && at_capacity.fresh(Clock::now()))
    util::logf("http: %d connections open, the limit; new connections are closed", max_connections);
  if (!full && at_client_bound.fresh(Clock::now()))
    util::logf(
        "http: a client block holds %d connections or its network %d, the bound; its new connections "
        "are closed",
        clients->limits().block_connections, clients->limits().network_connections);
  return share;
}

void ServerCore::accept_loop() {
  acceptor->async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
    if (ec || stopping.load()) return;
    while (true) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE) {
          if (out_of_descriptors.fresh(Clock::now()))
            util::logf("http: accept: %s; new connections are closed until descriptors are free",
                       errno_text(err));
          if (shed_connection()) continue;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // No spare descriptor or no memory: wait a little instead of spinning.
          accept_backoff->expires_after(std::chrono::milliseconds(50));
          accept_backoff->async_wait([this](const error_code& e) {
            if (!e) accept_loop();
          });
          return;
        }
        break;
      }
      if (spare_fd < 0) spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      std::optional<ClientShare> share = admit(peer);
      if (!share) {
        ::close(fd);
        continue;
      }
      open_connections.fetch_add(1, std::memory_order_relaxed);
      IoThread& t = *io[next_io++ % io.size()];
      asio::post(t.ioc, [this, &t, owned = OwnedFd(fd), share = std::move(*share)]() mutable {
        start_connection(t, std::move(owned), std::move(share));
      });
    }
    accept_loop();
  });
}

// A block's share of the request memory fits at least the largest body a route takes (an uploaded
// logo of 2 MiB) with its head.
constexpr size_t kLargestBody = (5 << 20) / 2;

// The per-client bounds: those the options give, else shares of the server-wide ones.
ClientLimits client_limits(const ServerOptions& o, size_t max_connections) {
  auto pick = [](size_t given, size_t share, size_t floor, size_t whole) {
    return std::min(given ? given : std::max(share, std::min(floor, whole)), whole);
  };
  ClientLimits l;
  l.block_connections = pick(o.block_connections, max_connections / 16, 64, max_connections);
  l.network_connections =
      std::max(pick(o.network_connections, max_connections / 4, 0, max_connections), l.block_connections);
  const size_t budget = o.memory_budget_bytes;
  l.block_bytes = pick(o.block_memory_bytes, budget / 16, kLargestBody, budget);
  l.network_bytes = std::max(pick(o.network_memory_bytes, budget / 8, 0, budget), l.block_bytes);
  return l;
}

// On the first I/O thread: no more connections; the requests queued for a worker get 503, the
// connections waiting for a request go, and the replies under way are written; the I/O loops
// stop once every connection has ended, or kStopGrace has passed.
void ServerCore::begin_stop() {
  error_code ec;
  if (acceptor) acceptor->close(ec);
  if (accept_backoff) accept_backoff->cancel();
  pool.stop([](std::shared_ptr<Connection>& c) {
    IoThread& t = c->io();
    asio::post(t.ioc, [c = std::move(c)] { c->refuse(); });
  });
  for (auto& t : io) {
    asio::post(t->ioc, [&t = *t] {
      for (Connection* c = t.head; c;) {
        Connection* next = c->next();
        c->stop_reading();
        c = next;
      }
    });
  }
  stop_deadline = Clock::now() + kStopGrace;
  stop_poll.emplace(io[0]->ioc);
  wait_for_connections();
}

void ServerCore::wait_for_connections() {
  if (open_connections.load(std::memory_order_relaxed) == 0 || Clock::now() >= stop_deadline) {
    for (auto& t : io) t->ioc.stop();
    return;
  }
  stop_poll->expires_after(kStopPoll);
  stop_poll->async_wait([this](const error_code& ec) {
    if (!ec) wait_for_connections();
  });
}

struct Endpoint {
  tcp::endpoint ep;
  bool dual_stack = false;
};

Result<std::vector<Endpoint>> resolve_address(const std::string& address) {
  std::string host, port;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return fail("missing ']' or port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("address " + address + ": missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      return fail("address " + address + ": too many colons in address");
  }
  auto p = util::parse_uint64(port);
  if (!p || *p > 65535 || port.front() == '+') return fail("address " + address + ": invalid port");
  auto portnum = static_cast<unsigned short>(*p);
  std::vector<Endpoint> out;
  if (host.empty()) {
    out.push_back({tcp::endpoint(asio::ip::address_v6::any(), portnum), true});
    out.push_back({tcp::endpoint(asio::ip::address_v4::any(), portnum), false});
    return out;
  }
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    out.push_back({tcp::endpoint(addr, portnum), false});
    return out;
  }
  asio::io_context ctx;
  tcp::resolver resolver(ctx);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return fail("lookup " + host + ": " + ec.message());
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) out.push_back({r.endpoint(), false});
  for (const auto& r : results)
    if (r.endpoint().address().is_v6()) out.push_back({r.endpoint(), false});
  if (out.empty()) return fail("lookup " + host + ": no such host");
  out.resize(1);
  return out;
}

}  // namespace

uint64_t raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {  // the kernel's own ceiling
    want = 1 << 20;
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    uint64_t v = 0;
    if (nr_open >> v && v > 0) want = static_cast<rlim_t>(v);
  }
  if (rl.rlim_cur < want) {
    rlimit raised{want, rl.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl.rlim_cur = want;
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

namespace {

// Runs an I/O loop until it is stopped. A completion handler that throws leaves the loop; the
// throw is logged and the loop goes on (asio lets run() be called again at once).
void run_io(asio::io_context& ioc) {
  util::name_this_thread("zb-io");
  bool done = false;
  while (!done)
    util::run_logged("http: io thread", [&] {
      ioc.run();
      done = true;
    });
}

}  // namespace

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(ServerOptions opt, Handler root, RoutePolicy policy)
    : impl_(std::make_unique<Impl>(std::move(opt), std::move(root), std::move(policy))) {}

Server::~Server() {
  stop();
  for (auto& t : impl_->io)
    if (t->thread.joinable()) t->thread.join();
}

Result<void> Server::listen() {
  ServerCore& c = *impl_;
  if (c.listening) return {};
  const std::string ctx = "listen tcp " + c.opt.address;
  auto eps = resolve_address(c.opt.address);
  if (!eps) return fail_wrap(ctx, eps.error());
  int last_err = 0;
  for (const auto& e : *eps) {
    int family = e.ep.address().is_v6() ? AF_INET6 : AF_INET;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    OwnedFd owned(fd);
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6 && e.dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, e.ep.data(), static_cast<socklen_t>(e.ep.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last_err = errno;
      // An all-interfaces address falls back to IPv4 only when IPv6 is missing.
      if (e.dual_stack && (last_err == EAFNOSUPPORT || last_err == EADDRNOTAVAIL)) continue;
      return fail(ctx + ": " + errno_text(last_err), last_err);
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    c.port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    error_code ec;
    c.acceptor.emplace(c.io[0]->ioc);
    c.acceptor->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), owned.release(), ec);
    if (ec) return fail(ctx + ": " + ec.message());
    c.accept_backoff.emplace(c.io[0]->ioc);
    c.fit_connection_limit();
    if (!c.clients) c.clients.emplace(client_limits(c.opt, c.max_connections), c.opt.shared_peer);
    if (c.spare_fd < 0) c.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    c.listening = true;
    return {};
  }
  return fail(ctx + ": " + errno_text(last_err ? last_err : EADDRNOTAVAIL), last_err);
}

uint16_t Server::port() const {
  return impl_->port;
}

size_t Server::queued() const {
  return impl_->pool.queued();
}

Result<void> Server::run() {
  ServerCore& c = *impl_;
  if (!c.listening) return fail("http: server is not listening");
  if (c.ran) return fail("http: server already ran");
  c.ran = true;
  c.pool.start();
  for (auto& t : c.io) {
    t->guard.emplace(t->ioc.get_executor());
    c.arm_sweep(*t);
  }
  asio::post(c.io[0]->ioc, [&c] { c.accept_loop(); });
  for (size_t i = 1; i < c.io.size(); ++i) {
    IoThread* t = c.io[i].get();
    t->thread = std::thread([t] { run_io(t->ioc); });
  }
  run_io(c.io[0]->ioc);
  for (size_t i = 1; i < c.io.size(); ++i)
    if (c.io[i]->thread.joinable()) c.io[i]->thread.join();
  c.pool.stop();
  c.pool.join();
  error_code ec;
  c.acceptor->close(ec);
  return {};
}

void Server::stop() {
  ServerCore& c = *impl_;
  if (c.stopping.exchange(true)) return;
  asio::post(c.io[0]->ioc, [&c] { c.begin_stop(); });
}

}  // namespace zb::http
