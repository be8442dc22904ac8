#include "service/http/http_server.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "service/http/memory_trim.hpp"

namespace movra::service::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const std::string& Request::header(std::string_view name) const {
  static const std::string none;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return none;
}

bool Request::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

void Request::release_body() {
  std::string().swap(body);
  _body_hold.reset();
}

// --- work pool ---------------------------------------------------------------------------------------

WorkPool::WorkPool(int threads, size_t max_queued) : max_queued_(max_queued) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() { stop(); }

bool WorkPool::post(std::function<void()> work) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(work));
    wake = idle_ > 0;
  }
  // A busy thread takes the work when it is done; waking none spares the poster (an I/O thread) the
  // condition variable's own lock, which busy threads keep taken.
  if (wake) cv_.notify_one();
  return true;
}

void WorkPool::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    const auto started = std::chrono::steady_clock::now();
    work();
    --running_;
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const long long was = recent_work_ms_.load();
    recent_work_ms_ = was == 0 ? took : (7 * was + took) / 8;
  }
}

std::chrono::milliseconds WorkPool::expected_wait() {
  size_t waiting = 0;
  {
    std::lock_guard lock(mutex_);
    waiting = queue_.size();
  }
  return std::chrono::milliseconds(static_cast<long long>(waiting) * recent_work_ms_.load() /
                                   static_cast<long long>(std::max<size_t>(1, threads_.size())));
}

size_t WorkPool::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  std::lock_guard join(join_mutex_);
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

// --- server ------------------------------------------------------------------------------------------

namespace {

struct Route {
  std::string method;
  std::string prefix;  // the pattern's literal start: a path without it is not tried against the pattern
  bool literal;        // the pattern is its prefix: the path is compared, never run through the pattern
  std::regex pattern;
  Handler handler;
  HeaderCheck check;
};

// Bytes of request bodies held at once, across all connections.
struct BodyBudget {
  explicit BodyBudget(size_t l) : limit(l) {}
  bool reserve(size_t n) {
    size_t cur = used.load();
    do {
      if (n > limit || cur > limit - n) return false;
    } while (!used.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void release(size_t n) { used.fetch_sub(n); }
  std::atomic<size_t> used{0};
  size_t limit;
};

// Counts what a connection has received, so that a full table can tell its slowest senders; never limits.
class ReadCounter {
 public:
  explicit ReadCounter(std::atomic<uint64_t>* received) : received_(received) {}

 private:
  friend class beast::rate_policy_access;
  static constexpr size_t ALL = std::numeric_limits<size_t>::max();
  size_t available_read_bytes() const noexcept { return ALL; }
  size_t available_write_bytes() const noexcept { return ALL; }
  void transfer_read_bytes(size_t n) const noexcept { received_->fetch_add(n, std::memory_order_relaxed); }
  void transfer_write_bytes(size_t) const noexcept {}
  void on_timer() const noexcept {}
  std::atomic<uint64_t>* received_;
};

using Stream = beast::basic_stream<tcp, net::any_io_executor, ReadCounter>;

constexpr size_t READ_BUFFER_BYTES = 64 * 1024;
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{50};
constexpr int ACCEPT_BATCH = 256;  // connections taken from the backlog at once
// A newcomer that finds the table full waits this long for room, looked for every ROOM_RETRY.
constexpr std::chrono::milliseconds ROOM_WAIT{2000};
constexpr std::chrono::milliseconds ROOM_RETRY{5};
constexpr size_t MAX_WAITING_ROOM = 256;
constexpr size_t SPARE_DESCRIPTORS = 8;  // idle connections closed when descriptors run out
// A sender is judged by its rate only after its first second.
constexpr std::chrono::seconds SENDER_GRACE{1};
constexpr size_t LARGE_BYTES = 1u << 20;
constexpr size_t DRAIN_LIMIT_BYTES = 64u << 20;
constexpr std::chrono::milliseconds DRAIN_DEADLINE{2000};
// A refused body still coming in is read while its client keeps sending: this long without a byte ends it.
constexpr std::chrono::seconds DRAIN_SILENCE{10};

const char* default_reason(int status) {
  switch (status) {
    case 400:
      return "The request could not be read.";
    case 404:
      return "Not found.";
    case 408:
      return "The request took too long to arrive.";
    case 413:
      return "The request body is larger than this service accepts.";
    case 414:
      return "The request address is too long.";
    case 431:
      return "The request's header block is too large.";
    case 503:
      return "The service is busy; try again shortly.";
    default:
      return status >= 500 ? "Internal service error." : "The request was refused.";
  }
}

bool bad_value(std::string_view v) { return v.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

}  // namespace

struct HttpServer::Impl {
  explicit Impl(ServerLimits l, std::atomic<bool>& s)
      : limits(l), budget(std::make_shared<BodyBudget>(l.max_bodies_in_flight)), stopping(s) {}

  ServerLimits limits;
  net::io_context io;
  // Accepting has a thread of its own: queued behind the connections' work, each newcomer would wait a whole
  // turn of every busy connection, and the ones behind it a turn each. The acceptor and its back-off timer are
  // used by their handlers and by the stop: one strand runs them all.
  net::io_context accept_io;
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(accept_io)};
  tcp::acceptor acceptor{accept_strand};
  // A new connection is served on a thread of its own until its first reply is out: behind the queue of every
  // busy connection, a login would wait a whole turn of them to be read and again to be answered. Kept alive,
  // it then moves to the I/O threads, so the newcomers' thread stays free for the next newcomer.
  net::io_context fresh_io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> fresh_guard;
  std::thread fresh_thread;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> accept_guard;
  std::thread accept_thread;
  // Who joins the accept and newcomers' threads: `run` once its loop ends, or else `stop`. `stop` may come from any
  // thread, while `run` or `start` sets the thread up: both under the lock.
  std::mutex accept_thread_lock;
  bool accept_joined_by_run = false;
  std::vector<Route> routes;
  RequestLogger logger;
  std::function<Response(std::exception_ptr)> on_exception;
  std::function<void()> thread_start;
  void serve(net::io_context& ctx) {
    if (thread_start) thread_start();
    ctx.run();
  }
  std::shared_ptr<BodyBudget> budget;
  std::atomic<bool>& stopping;
  std::vector<std::thread> threads;
  std::mutex conn_mutex;
  using ConnectionList = std::list<std::weak_ptr<Connection>>;
  ConnectionList connections;
  net::steady_timer accept_backoff{accept_strand};
  bool told_out_of_descriptors = false;
  // Held for the moment descriptors run out: given up, it takes the waiting connection while the oldest idle
  // one is closed, so a newcomer does not wait for idle connections to time out. Taken again once one is free.
  int reserve_fd = -1;
  void take_reserve() {
    if (reserve_fd < 0) reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  void give_up_reserve() {
    if (reserve_fd >= 0) ::close(reserve_fd);
    reserve_fd = -1;
  }

  void start_accepting(bool joined_by_run);
  void accept();
  void on_accept_error(const beast::error_code& ec);
  void admit(tcp::socket socket);
  bool try_admit(tcp::socket& socket);  // false: no room, the socket is left as it was
  void admit_waiting();
  // Newcomers that found the table full, oldest first (accept strand only).
  struct Waiting {
    tcp::socket socket;
    std::chrono::steady_clock::time_point until;
  };
  std::deque<Waiting> waiting_room;
  net::steady_timer room_timer{accept_strand};
  bool room_timer_armed = false;
  // With the table full: the oldest kept-alive idle connection, else the oldest new one that has sent nothing,
  // else the slowest sender past its first second.
  std::shared_ptr<Connection> make_room(bool senders_too);
  std::vector<std::shared_ptr<Connection>> oldest_idle(size_t n);
  void close_all();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `fresh`: on the newcomers' thread, until its first reply is out.
  Connection(HttpServer::Impl& srv, tcp::socket socket, bool fresh)
      : srv_(srv), stream_(ReadCounter(&received_), std::move(socket)), buffer_(READ_BUFFER_BYTES), fresh_(fresh) {
    fd_ = stream_.socket().native_handle();
  }
  // Its place in the server's list (set under the list's lock, before the connection starts).
  HttpServer::Impl::ConnectionList::iterator listed;

  // From the accept strand, before any other thread knows the connection: its first read starts at once
  // rather than after a turn through the I/O threads' queue.
  void start() { wait_request(); }

  // From any thread.
  void close_soon() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // Bytes already read go along (a next request sent before the reply was read).
  void carry(const beast::flat_buffer& from, bool input_ended) {
    buffer_.commit(net::buffer_copy(buffer_.prepare(from.size()), from.data()));
    input_ended_ = input_ended;
    served_ = true;
  }
  void resume() { wait_request(); }
  bool idle() const { return idle_.load(); }
  // Whether a reply has gone out on it: an idle connection that has been answered is a kept-alive one.
  bool served() const { return served_.load(); }
  // Bytes have arrived that its read has not taken yet (a request the I/O threads have not come to).
  bool input_waiting() const {
    const int fd = fd_.load();
    int n = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
  }
  std::chrono::steady_clock::time_point idle_since() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(idle_since_.load()));
  }
  // Bytes per second of the request being received, once it has been arriving for `grace`; nothing for a
  // connection that is not receiving one (idle, or waiting for its answer) or is still in its grace.
  std::optional<double> send_rate(std::chrono::steady_clock::time_point now,
                                  std::chrono::steady_clock::duration grace) const {
    const auto since = receiving_since_.load();
    if (since == 0) return std::nullopt;
    const auto took = now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
    if (took < grace) return std::nullopt;
    return static_cast<double>(received_.load(std::memory_order_relaxed)) / std::chrono::duration<double>(took).count();
  }

  void answer(Response res) {
    if (answered_.exchange(true)) {
      if (res.on_sent) res.on_sent(false);
      return;
    }
    // An answer made on the connection's own strand (a handler that answers at once) is written now: posted,
    // it would wait behind all the work queued meanwhile on every connection.
    net::dispatch(stream_.get_executor(),
                  [self = shared_from_this(), res = std::move(res)]() mutable { self->write(std::move(res)); });
  }
  bool cancelled() const { return gone_.load() || srv_.stopping.load(); }

 private:
  void set_idle(bool on) {
    if (on) idle_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
    idle_ = on;
  }
  void set_receiving(bool on) {
    receiving_since_ = on ? std::chrono::steady_clock::now().time_since_epoch().count() : 0;
  }

  // Waits for the first byte of the next request; a connection that closes now sent no request.
  void wait_request() {
    if (closed_) return;
    if (fresh_ && served_) return move_on();
    received_ = buffer_.size();
    if (buffer_.size() > 0) {
      set_receiving(true);
      read_header();
      return;
    }
    set_idle(true);
    stream_.expires_after(srv_.limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->set_idle(false);
      if (ec || n == 0) return self->close();
      self->set_receiving(true);
      self->buffer_.commit(n);
      self->read_header();
    });
  }

  void read_header() {
    body_cap_ = srv_.limits.max_body_bytes;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.max_header_bytes));
    // The declared length is judged after the route's own checks; the limit itself is set for the body read.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // not boost::none: 1.74 compares it as 0
    // A header block that has arrived whole (most do, in the first read) is parsed now; a read would finish
    // only after another turn through the I/O threads' queue.
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_header_done()) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || used == 0) break;
    }
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || parser_->is_header_done()) return on_header(ec);
    stream_.expires_after(srv_.limits.header_deadline);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    auto req = std::make_shared<Request>();
    const auto& msg = parser_->get();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->path = req->target.substr(0, req->target.find('?'));
    if (req->target.empty()) req->method.clear();  // no request line yet: nothing to log
    if (ec) {
      if (ec == bhttp::error::header_limit) return refuse(req, 431);
      if (ec == beast::error::timeout) return refuse(req, 408);
      if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
          ec == net::error::operation_aborted)
        return close();
      return refuse(req, 400);
    }
    for (const auto& f : msg) {
      req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (bad_value(req->headers.back().second)) return refuse(req, 400, "A header value holds a control character.");
    }
    if (req->headers.size() > srv_.limits.max_header_count) return refuse(req, 431);
    if (req->target.size() > srv_.limits.max_target_bytes) return refuse(req, 414);
    // A coding other than chunked last leaves the body's end unknown: read as bodiless, the body would be
    // parsed as a next request.
    if (req->has_header("Transfer-Encoding") && !parser_->chunked())
      return refuse(req, 400, "The request's Transfer-Encoding must end in chunked.");
    beast::error_code peer_ec;
    const auto remote = stream_.socket().remote_endpoint(peer_ec);
    if (!peer_ec) req->peer = remote.address().to_string();

    const auto length = parser_->content_length();
    const bool has_body = parser_->chunked() || (length && *length > 0);
    const Route* route = nullptr;
    for (const auto& r : srv_.routes) {
      if (r.method != req->method || req->path.compare(0, r.prefix.size(), r.prefix) != 0) continue;
      if (r.literal) {
        if (req->path.size() != r.prefix.size()) continue;
        route = &r;
        req->matches.push_back(req->path);
        break;
      }
      std::smatch m;
      if (std::regex_match(req->path, m, r.pattern)) {
        route = &r;
        for (const auto& g : m) req->matches.push_back(g.str());
        break;
      }
    }
    if (!route) return refuse(req, 404, default_reason(404), has_body);
    if (route->check) {
      std::optional<Response> refused;
      try {
        refused = route->check(*req);
      } catch (...) {
        refused = exception_reply(std::current_exception());
      }
      if (refused) {
        refused->close = refused->close || has_body;
        req_ = req;
        return write(std::move(*refused));
      }
    }
    if (!has_body) return dispatch(req, *route);
    const size_t limit =
        req->body_limit ? std::min(req->body_limit, srv_.limits.max_body_bytes) : srv_.limits.max_body_bytes;
    body_cap_ = limit;
    if (length && *length > limit) return refuse(req, 413, default_reason(413), true);
    const size_t reserve = length ? static_cast<size_t>(*length) : limit;
    if (!srv_.budget->reserve(reserve)) {
      Response busy = HttpServer::refusal(503, default_reason(503));
      busy.headers.emplace_back("Retry-After", "2");
      busy.close = true;
      req_ = req;
      return write(std::move(busy));
    }
    req->_body_hold = std::shared_ptr<void>(nullptr, [b = srv_.budget, reserve](void*) { b->release(reserve); });
    const auto expect = msg[bhttp::field::expect];
    if (iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, msg.version());
      stream_.expires_after(srv_.limits.write_deadline);
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont, req, route, limit](beast::error_code e, size_t) {
                           if (e) return self->close();
                           self->read_body(req, route, limit);
                         });
      return;
    }
    read_body(req, route, limit);
  }

  // A chunked body is stopped at `limit` as it arrives.
  void read_body(const std::shared_ptr<Request>& req, const Route* route, size_t limit) {
    parser_->body_limit(limit);
    stream_.expires_after(srv_.limits.body_deadline);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this(), req, route](beast::error_code ec, size_t) {
                        if (ec == bhttp::error::body_limit) return self->refuse(req, 413, default_reason(413), true);
                        if (ec == beast::error::timeout) return self->refuse(req, 408, default_reason(408), true);
                        if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
                            ec == net::error::connection_reset || ec == net::error::operation_aborted)
                          return self->close();
                        if (ec) return self->refuse(req, 400, default_reason(400), true);
                        req->body = std::move(self->parser_->get().body());
                        self->dispatch(req, *route);
                      });
  }

  void dispatch(const std::shared_ptr<Request>& req, const Route& route) {
    set_receiving(false);
    req_ = req;
    answered_ = false;
    gone_ = false;
    watch_client();
    try {
      route.handler(req, Reply(shared_from_this()));
    } catch (...) {
      answer(exception_reply(std::current_exception()));
    }
  }

  Response exception_reply(std::exception_ptr ep) {
    if (srv_.on_exception) return srv_.on_exception(ep);
    return HttpServer::refusal(500, default_reason(500));
  }

  // While the answer is being made, notice a client that resets its connection: its work need not be done.
  // A real read (not a readiness wait, which may wake spuriously): bytes that come are a next request and
  // are kept. End of input after a whole request is a client that has said all it will (a half-close), not
  // one that left: it still gets its answer, then the connection closes.
  void watch_client() {
    if (buffer_.size() > 0 || input_ended_) return;  // a next request is already here, or none will come
    watching_ = true;
    stream_.socket().async_read_some(buffer_.prepare(4096),
                                     [self = shared_from_this()](beast::error_code ec, size_t n) {
                                       self->watching_ = false;
                                       if (n > 0) self->buffer_.commit(n);
                                       if (ec == net::error::eof)
                                         self->input_ended_ = true;
                                       else if (ec && ec != net::error::operation_aborted)
                                         self->gone_ = true;
                                       if (self->resume_after_watch_) {
                                         self->resume_after_watch_ = false;
                                         if (self->gone_) return self->close();
                                         self->wait_request();
                                       }
                                     });
  }

  void refuse(const std::shared_ptr<Request>& req, int status, const std::string& detail = "", bool close = true) {
    req_ = req;
    Response res = HttpServer::refusal(status, detail.empty() ? default_reason(status) : detail);
    res.close = close;
    answered_ = true;
    write(std::move(res));
  }

  // Logged as the reply starts out, so that lines keep the order in which their clients saw the replies.
  void log_request() {
    if (!req_ || req_->method.empty() || !srv_.logger) return;
    Response logged;
    logged.status = logged_status_;
    try {
      srv_.logger(*req_, logged);
    } catch (...) {}
  }

  void write(Response res) {
    if (closed_) {
      if (res.on_sent) res.on_sent(false);
      return;
    }
    if (res.hold > std::chrono::steady_clock::duration::zero()) {
      answered_ = true;
      auto timer = std::make_shared<net::steady_timer>(stream_.get_executor(), res.hold);
      res.hold = {};
      timer->async_wait([self = shared_from_this(), timer, res = std::move(res)](beast::error_code) mutable {
        self->write(std::move(res));
      });
      return;
    }
    on_sent_ = std::move(res.on_sent);
    set_receiving(false);
    answered_ = true;
    writing_ = true;
    if (watching_) {
      beast::error_code ec;
      stream_.socket().cancel(ec);
    }
    // The request's own wish (HTTP/1.0, Connection: close) and the reply's.
    const bool keep = parser_ && parser_->is_header_done() && parser_->get().keep_alive() && !res.close &&
                      !input_ended_ && !srv_.stopping.load();
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    logged_status_ = res.status;
    large_reply_ = res.body.size() >= LARGE_BYTES;
    auto fill = [&](auto& msg) {
      msg.result(static_cast<unsigned>(res.status));
      msg.version(version);
      if (!res.content_type.empty()) msg.set(bhttp::field::content_type, res.content_type);
      for (const auto& [n, v] : res.headers) msg.insert(n, v);
      msg.keep_alive(keep);
    };
    stream_.expires_after(srv_.limits.write_deadline);
    if (!res.file.empty()) {
      auto msg = std::make_shared<bhttp::response<bhttp::file_body>>();
      beast::error_code ec;
      msg->body().open(res.file.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        fill(*msg);
        msg->prepare_payload();
        log_request();
        bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg, keep](beast::error_code e, size_t) {
          self->after_write(e, keep);
        });
        return;
      }
      res = HttpServer::refusal(404, "The file is missing on the service.");
      logged_status_ = 404;
    }
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    fill(*msg);
    msg->body() = std::move(res.body);
    msg->prepare_payload();
    log_request();
    bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg, keep](beast::error_code e, size_t) {
      self->after_write(e, keep);
    });
  }

  // A reply that settles something (a charge) is settled once the whole of it has been written: a stop before
  // that leaves it unsettled, and the next start gives the charge back, in the client's favour.
  void after_write(beast::error_code ec, bool keep) {
    writing_ = false;
    served_ = true;
    if (auto told = std::move(on_sent_)) {
      on_sent_ = nullptr;
      try {
        told(!ec);
      } catch (...) {}
    }
    if (!ec && !keep) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    // A large request or reply leaves freed pages behind once both are gone.
    const bool large = large_reply_ || (req_ && req_->body.size() >= LARGE_BYTES);
    const std::optional<uint64_t> unread = unread_body();
    req_.reset();
    parser_.reset();
    if (large) release_memory_soon();
    if (ec) return close();
    if (!keep) return linger(unread);
    if (watching_) {
      resume_after_watch_ = true;  // the watch's read must finish before the buffer is read again
      return;
    }
    wait_request();
  }

  // Bytes of the request's body still to come from the client, once the answer is out: a refusal may come
  // before the body or within it. Nothing when its end cannot be told (a chunked body).
  std::optional<uint64_t> unread_body() const {
    if (!parser_ || !parser_->is_header_done() || parser_->is_done()) return uint64_t{0};
    if (parser_->chunked()) return std::nullopt;
    const uint64_t left = parser_->content_length_remaining().value_or(0);
    return left - std::min<uint64_t>(left, buffer_.size());
  }

  // After the half-close, read what the client still sends, so that the answer is not lost to a reset while
  // unread bytes are pending: a client that sends its whole body before it reads the answer (most do) gets it
  // at its own pace, up to the largest body its route takes, then a short while more. The bytes
  // are thrown away unread; the connection meanwhile counts as a sender, so a full table may close the
  // slowest. One with no body left to drain is only waiting for its close: the first to make room.
  void linger(std::optional<uint64_t> unread) {
    drain_buf_ = std::make_unique<char[]>(16 * 1024);
    buffer_.clear();
    drain_left_ = std::min<uint64_t>(unread.value_or(body_cap_), body_cap_);
    drain_limit_ = drain_left_ + DRAIN_LIMIT_BYTES;
    drain_until_ = std::chrono::steady_clock::now() + srv_.limits.body_deadline;
    received_ = 0;
    set_idle(drain_left_ == 0);
    set_receiving(drain_left_ > 0);
    drain();
  }
  void drain() {
    const auto now = std::chrono::steady_clock::now();
    if (drain_left_ > 0 && now >= drain_until_) return close();
    stream_.expires_after(drain_left_ > 0
                              ? std::min<std::chrono::steady_clock::duration>(DRAIN_SILENCE, drain_until_ - now)
                              : std::chrono::steady_clock::duration(DRAIN_DEADLINE));
    stream_.async_read_some(net::buffer(drain_buf_.get(), 16 * 1024),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              const uint64_t was = self->drain_left_;
                              self->drain_left_ -= std::min<uint64_t>(n, was);
                              if (was > 0 && self->drain_left_ == 0) {
                                self->set_receiving(false);
                                self->set_idle(true);
                              }
                              if (ec || self->drained_ > self->drain_limit_) return self->close();
                              self->drain();
                            });
  }
  // Its first reply is out and it is kept alive: the same socket, with what has been read of it, goes on as a
  // connection of the I/O threads. A close asked of this one afterwards is passed on.
  void move_on() {
    beast::error_code ec;
    const auto protocol = stream_.socket().local_endpoint(ec).protocol();
    if (ec) return close();
    std::shared_ptr<Connection> next;
    {
      std::lock_guard lock(srv_.conn_mutex);
      if (srv_.stopping.load()) return close();  // the list is being emptied
      const auto fd = stream_.socket().release(ec);
      if (ec) return close();
      tcp::socket moved(net::make_strand(srv_.io));
      moved.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        closed_ = true;
        return;
      }
      next = std::make_shared<Connection>(srv_, std::move(moved), false);
      next->carry(buffer_, input_ended_);
      next->listed = listed;
      *listed = next;
      moved_to_ = next;
    }
    closed_ = true;
    set_idle(false);
    set_receiving(false);
    fd_ = -1;
    net::post(next->stream_.get_executor(), [next] { next->resume(); });
  }

  void close() {
    if (auto next = moved_to_.lock()) return next->close_soon();
    if (closed_) return;
    closed_ = true;
    gone_ = true;  // a failed write or read: work still running for this connection has nobody to answer
    set_idle(false);
    set_receiving(false);
    fd_ = -1;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  HttpServer::Impl& srv_;
  std::atomic<uint64_t> received_{0};  // bytes of the request being received (declared before the stream)
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Request> req_;
  std::unique_ptr<char[]> drain_buf_;
  std::function<void(bool)> on_sent_;  // of the reply being written
  size_t drained_ = 0;
  uint64_t drain_left_ = 0;   // of a body the answer left unread
  uint64_t body_cap_ = 0;     // the largest body the request's route takes: no more of one is read
  uint64_t drain_limit_ = 0;  // bytes read after the answer before the connection is closed regardless
  std::chrono::steady_clock::time_point drain_until_{};
  int logged_status_ = 0;
  bool large_reply_ = false;
  bool watching_ = false;
  bool resume_after_watch_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool input_ended_ = false;
  const bool fresh_;
  std::weak_ptr<Connection> moved_to_;  // where it went on (set on its strand, under the list's lock)
  std::atomic<bool> answered_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> idle_{false};
  std::atomic<bool> served_{false};
  std::atomic<int> fd_{-1};  // the socket's descriptor while it is open, for input_waiting() from other threads
  std::atomic<std::chrono::steady_clock::rep> idle_since_{0};
  std::atomic<std::chrono::steady_clock::rep> receiving_since_{0};  // 0: no request is being received
};

void Reply::send(Response res) const {
  if (conn_) conn_->answer(std::move(res));
}

bool Reply::cancelled() const { return !conn_ || conn_->cancelled(); }

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(fresh_io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) return on_accept_error(ec);
    admit(std::move(socket));
    // What else waits in the backlog is taken now, not one per wake-up.
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
      beast::error_code more_ec;
      tcp::socket more = acceptor.accept(net::make_strand(fresh_io), more_ec);
      if (more_ec == net::error::would_block || more_ec == net::error::try_again) break;
      if (more_ec) {
        take_reserve();
        return on_accept_error(more_ec);
      }
      admit(std::move(more));
    }
    take_reserve();
    accept();
  });
}

// Re-arming at once after a failed accept spins a core while the cause lasts (out of descriptors, the
// pending connection stays queued): wait a little, and make room when descriptors are what is missing.
void HttpServer::Impl::on_accept_error(const beast::error_code& ec) {
  const bool no_descriptors = ec == net::error::no_descriptors || ec.value() == ENFILE;
  if (no_descriptors) {
    if (!told_out_of_descriptors) {
      told_out_of_descriptors = true;
      std::fprintf(stderr,
                   "movra-service: out of file descriptors (%s); new connections wait while idle ones are closed\n",
                   ec.message().c_str());
    }
    // A few at once: the newcomer and the work its request brings (a database connection, a file) each
    // need a descriptor too.
    std::vector<std::shared_ptr<Connection>> idle;
    {
      std::lock_guard lock(conn_mutex);
      idle = oldest_idle(SPARE_DESCRIPTORS);
    }
    for (auto& c : idle) c->close_soon();
    if (!idle.empty() && reserve_fd >= 0) {
      give_up_reserve();
      return accept();
    }
  }
  accept_backoff.expires_after(ACCEPT_BACKOFF);
  accept_backoff.async_wait([this](beast::error_code e) {
    if (!e) accept();
  });
}

std::vector<std::shared_ptr<Connection>> HttpServer::Impl::oldest_idle(size_t n) {
  std::vector<std::shared_ptr<Connection>> idle;
  for (auto& w : connections)
    if (auto c = w.lock(); c && c->idle()) idle.push_back(std::move(c));
  const size_t keep = std::min(n, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(keep), idle.end(),
                    [](const auto& a, const auto& b) { return a->idle_since() < b->idle_since(); });
  idle.resize(keep);
  return idle;
}

std::shared_ptr<Connection> HttpServer::Impl::make_room(bool senders_too) {
  // A kept-alive idle connection goes first. A new one that has not been answered yet goes only when it has
  // sent nothing for a while: under load its request may have arrived before an I/O thread comes to read it,
  // or its client may not have been given the processor yet to send it, and closing it would turn away a
  // newcomer the room was made for (a login closed unanswered).
  std::shared_ptr<Connection> kept, slow;
  std::vector<std::shared_ptr<Connection>> fresh;
  double slowest = 0.0;
  const auto now = std::chrono::steady_clock::now();
  for (auto& w : connections) {
    auto c = w.lock();
    if (!c) continue;
    if (c->idle()) {
      if (!c->served()) {
        if (now - c->idle_since() >= SENDER_GRACE) fresh.push_back(c);
      } else if (!kept || c->idle_since() < kept->idle_since())
        kept = c;
    } else if (senders_too) {
      const auto rate = c->send_rate(now, SENDER_GRACE);
      if (rate && (!slow || *rate < slowest)) {
        slow = c;
        slowest = *rate;
      }
    }
  }
  if (kept) return kept;
  // The oldest few are asked (a system call each); a full table of new connections that all have their
  // requests waiting has none to give.
  const size_t asked = std::min<size_t>(fresh.size(), 16);
  std::partial_sort(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(asked), fresh.end(),
                    [](const auto& a, const auto& b) { return a->idle_since() < b->idle_since(); });
  for (size_t i = 0; i < asked; ++i)
    if (!fresh[i]->input_waiting()) return fresh[i];
  return slow;
}

void HttpServer::Impl::admit(tcp::socket socket) {
  if (stopping.load()) return;
  // Behind those already waiting for room, in order; a newcomer turned away at once would lose to whichever
  // connection happens to come back first, and a login must not be a matter of luck with a full table.
  if (waiting_room.empty() && try_admit(socket)) return;
  if (waiting_room.size() >= MAX_WAITING_ROOM) waiting_room.pop_front();  // the longest waiting is turned away
  waiting_room.push_back(Waiting{std::move(socket), std::chrono::steady_clock::now() + ROOM_WAIT});
  admit_waiting();
}

void HttpServer::Impl::admit_waiting() {
  const auto now = std::chrono::steady_clock::now();
  while (!waiting_room.empty()) {
    Waiting& w = waiting_room.front();
    if (w.until < now || !w.socket.is_open()) {
      waiting_room.pop_front();
      continue;
    }
    if (!try_admit(w.socket)) break;
    waiting_room.pop_front();
  }
  if (waiting_room.empty() || room_timer_armed) return;
  room_timer_armed = true;
  room_timer.expires_after(ROOM_RETRY);
  room_timer.async_wait([this](beast::error_code ec) {
    room_timer_armed = false;
    if (!ec && !stopping.load()) admit_waiting();
  });
}

bool HttpServer::Impl::try_admit(tcp::socket& socket) {
  std::shared_ptr<Connection> evict;
  {
    std::lock_guard lock(conn_mutex);
    size_t open = 0;
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->expired()) {
        it = connections.erase(it);
      } else {
        ++open;
        ++it;
      }
    }
    if (open >= limits.max_connections) {
      // Slow senders must not hold the whole table: the oldest idle connection makes room, else the one
      // sending its request slowest. With neither (every connection waits for its answer or has only just
      // started) the newcomer waits for room a little while, then is turned away.
      evict = make_room(true);
      if (!evict) return false;
    }
  }
  if (evict) evict->close_soon();
  auto conn = std::make_shared<Connection>(*this, std::move(socket), true);
  {
    std::lock_guard lock(conn_mutex);
    conn->listed = connections.insert(connections.end(), conn);
  }
  conn->start();
  return true;
}

void HttpServer::Impl::close_all() {
  beast::error_code ec;
  acceptor.close(ec);
  accept_backoff.cancel();
  room_timer.cancel();
  waiting_room.clear();
  give_up_reserve();
  std::lock_guard lock(conn_mutex);
  for (auto& w : connections)
    if (auto c = w.lock()) c->close_soon();
  connections.clear();
}

HttpServer::HttpServer(ServerLimits limits) : impl_(std::make_unique<Impl>(limits, stopping_)) {}

HttpServer::~HttpServer() {
  stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  if (impl_->fresh_thread.joinable()) impl_->fresh_thread.join();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
}

void HttpServer::route(const std::string& method, const std::string& pattern, Handler handler, HeaderCheck check) {
  // Up to the first character that means more than itself; before a quantifier the last literal may repeat
  // or be left out, so it is not part of the prefix. A pattern with a choice outside any group has none.
  size_t literal = pattern.find_first_of(".[](){}*+?|^$\\");
  const bool whole = literal == std::string::npos;
  if (whole) literal = pattern.size();
  if (literal < pattern.size() && literal > 0 &&
      std::string_view("*+?{").find(pattern[literal]) != std::string_view::npos)
    --literal;
  int depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\')
      ++i;
    else if (pattern[i] == '(')
      ++depth;
    else if (pattern[i] == ')')
      --depth;
    else if (pattern[i] == '|' && depth == 0)
      literal = 0;
  }
  impl_->routes.push_back(
      Route{method, pattern.substr(0, literal), whole, std::regex(pattern), std::move(handler), std::move(check)});
}

void HttpServer::set_logger(RequestLogger logger) { impl_->logger = std::move(logger); }

void HttpServer::set_thread_start(std::function<void()> fn) { impl_->thread_start = std::move(fn); }

void HttpServer::set_exception_handler(std::function<Response(std::exception_ptr)> handler) {
  impl_->on_exception = std::move(handler);
}

Response HttpServer::refusal(int status, const std::string& detail) {
  Response res;
  res.status = status;
  res.set_content(nlohmann::json{{"detail", detail}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
  return res;
}

void HttpServer::after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  auto timer = std::make_shared<net::steady_timer>(impl_->io, delay);
  timer->async_wait([this, timer, fn = std::move(fn)](beast::error_code ec) {
    if (ec || stopping_.load()) return;
    fn();
  });
}

int HttpServer::bind(const std::string& numeric_host, int port) {
  beast::error_code ec;
  const auto address = net::ip::make_address(numeric_host, ec);
  if (ec) throw std::runtime_error("not a numeric address: " + numeric_host);
  const tcp::endpoint ep(address, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) a.non_blocking(true, ec);  // the backlog is emptied with plain accepts until none waits
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    throw std::runtime_error("cannot listen on " + numeric_host + ":" + std::to_string(port) + " (" + ec.message() +
                             ")");
  }
  return a.local_endpoint().port();
}

void HttpServer::Impl::start_accepting(bool joined_by_run) {
  guard.emplace(io.get_executor());
  fresh_guard.emplace(fresh_io.get_executor());
  accept_guard.emplace(accept_io.get_executor());
  take_reserve();
  accept();
  std::lock_guard lock(accept_thread_lock);
  accept_joined_by_run = joined_by_run;
  accept_thread = std::thread([this] { accept_io.run(); });
  fresh_thread = std::thread([this] { serve(fresh_io); });
}

void HttpServer::start() {
  impl_->start_accepting(false);
  for (int i = 0; i < std::max(1, impl_->limits.io_threads); ++i)
    impl_->threads.emplace_back([this] { impl_->serve(impl_->io); });
}

void HttpServer::run() {
  impl_->start_accepting(true);
  std::vector<std::thread> extra;
  for (int i = 1; i < std::max(1, impl_->limits.io_threads); ++i)
    extra.emplace_back([this] { impl_->serve(impl_->io); });
  impl_->serve(impl_->io);
  for (auto& t : extra) t.join();
  impl_->fresh_thread.join();
  impl_->accept_thread.join();  // the stop let go of its work, so its loop ends too
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  net::post(impl_->accept_strand, [this] {
    impl_->close_all();
    impl_->guard.reset();
    impl_->fresh_guard.reset();
    impl_->accept_guard.reset();
    // Whatever still waits on a closed socket finishes with it; then the threads run out of work.
    net::post(impl_->io, [this] { impl_->io.stop(); });
    net::post(impl_->fresh_io, [this] { impl_->fresh_io.stop(); });
  });
  for (auto& t : impl_->threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  std::thread accepting, fresh;
  {
    std::lock_guard lock(impl_->accept_thread_lock);
    if (!impl_->accept_joined_by_run && impl_->accept_thread.joinable() &&
        impl_->accept_thread.get_id() != std::this_thread::get_id())
      accepting = std::move(impl_->accept_thread);
    if (!impl_->accept_joined_by_run && impl_->fresh_thread.joinable() &&
        impl_->fresh_thread.get_id() != std::this_thread::get_id())
      fresh = std::move(impl_->fresh_thread);
  }
  if (fresh.joinable()) fresh.join();
  if (accepting.joinable()) accepting.join();
}

}  // namespace movra::service::http
