// Sessions with Boost.Beast.  A session lives on a strand of its own; its request's body goes
// straight into the connection's folder, and only a complete body becomes a job.  The pool's
// answer is posted back to the strand, so a slow client is only ever held by this side.
#include "service/http_server.h"

#include <sys/stat.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <optional>

#include "common/file_io.h"
#include "service/page.h"
#include "service/problems.h"
#include "service/routes.h"
#include "service/tasks.h"

namespace jqr::service {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr uint32_t kHeaderLimit = 16 * 1024;
// After an answer that ends the connection while the client may still be sending, what it
// sends is read and dropped for a moment, so that closing does not reset the connection
// before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;

Reply plain(unsigned status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply simple_problem(unsigned status, std::string detail) {
  return problem_reply(Problem(status, "about:blank", std::move(detail)));
}

std::string_view view_of(beast::string_view text) {
  return {text.data(), text.size()};
}

bool disk_trouble(const beast::error_code& ec) {
  return ec == beast::errc::no_space_on_device || ec == beast::errc::file_too_large ||
         ec == beast::errc::io_error;
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer& server)
      : stream_(std::move(socket)), server_(server), service_(server.service()) {}
  ~Session() { server_.leave(this); }

  void start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::read_header, shared_from_this()));
  }

  // A connection that waits for its next request is closed; one with a request in hand
  // finishes it and then closes.
  void stop() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_ && self->buffer_.size() == 0 && !self->parser_->got_some()) {
        self->stream_.cancel();
      }
    });
  }

  void close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's size is judged once the path is known.  (Not boost::none: this Beast compares
    // a Content-Length with an unset limit as larger.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    if (server_.stopping() && buffer_.size() == 0) return;
    waiting_ = true;
    stream_.expires_after(service_.limits.read_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, size_t) {
    waiting_ = false;
    if (ec == http::error::header_limit) {
      begin();
      return answer(simple_problem(431, "the request's head is longer than 16 KiB"), true);
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::eof ||
        ec == net::error::connection_reset) {
      return;
    }
    if (ec) {
      begin();
      return answer(simple_problem(400, "the request cannot be read as HTTP/1.1: " + ec.message()),
                    true);
    }
    begin();
    route();
  }

  void begin() {
    started_ = Clock::now();
    bytes_in_ = 0;
    path_label_ = "other";
    head_ = false;
    service_.metrics.request_started();
  }

  bool has_body() const { return !parser_->is_done(); }

  void route() {
    const auto& request = parser_->get();
    const Target target = split_target(view_of(request.target()));
    path_label_ = metrics_path(target.path);
    const Route* r = find_route(target.path);
    if (r == nullptr) {
      return answer(simple_problem(404, "there is nothing at this path"), has_body());
    }
    const std::string method(request.method_string());
    if (!allows(*r, method)) {
      Reply reply = simple_problem(405, "this path takes " + std::string(r->method));
      reply.headers.emplace_back("Allow", r->method == "GET" ? "GET, HEAD" : r->method);
      return answer(std::move(reply), has_body());
    }
    head_ = method == "HEAD";
    if (!is_conversion(r->endpoint)) return answer(fixed_reply(r->endpoint), has_body());
    auto task = task_request(r->endpoint, target.query, view_of(request[http::field::content_type]),
                             view_of(request[http::field::accept]));
    if (auto* problem = std::get_if<Reply>(&task)) return answer(std::move(*problem), has_body());
    task_ = std::get<TaskRequest>(task);
    receive_body();
  }

  Reply fixed_reply(Endpoint endpoint) const {
    if (endpoint == Endpoint::page) return page_reply();
    if (endpoint == Endpoint::healthz) return plain(200, "ok\n");
    const ConversionPool::Load load = service_.pool.load();
    Reply reply = plain(200, service_.metrics.text({.busy_workers = load.busy,
                                                    .queued = load.queued,
                                                    .workers = service_.pool.size()}));
    reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
    return reply;
  }

  void receive_body() {
    const uint64_t limit = service_.limits.max_bytes;
    const auto length = parser_->content_length();
    if (length && *length > limit) return too_large();
    int error = 0;
    if (!folder_) folder_ = service_.folder.request_folder(error);
    if (!folder_) {
      return answer(
          simple_problem(500, "cannot make a folder for the request: " + cli::error_text(error)),
          has_body());
    }
    beast::error_code ec;
    folder_->in_use();
    parser_->get().body().open(folder_->file(kBodyFile).c_str(), beast::file_mode::write_new, ec);
    if (ec) {
      return answer(simple_problem(500, "cannot store the request's body: " + ec.message()),
                    has_body());
    }
    if (!has_body()) return on_body({}, 0);
    parser_->body_limit(limit);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      stream_.expires_after(service_.limits.read_timeout);
      return http::async_write(stream_, *go_on,
                               [self = shared_from_this(), go_on](beast::error_code e, size_t) {
                                 if (e) return self->end_unanswered(499);
                                 self->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(service_.limits.read_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::on_body, shared_from_this()));
  }

  void too_large() {
    answer(simple_problem(413, "the body is larger than the service takes (" +
                                   std::to_string(service_.limits.max_bytes) + " bytes)"),
           true);
  }

  uint64_t body_size() {
    if (const auto length = parser_->content_length()) return *length;
    struct stat info;
    const int fd = parser_->get().body().file().native_handle();
    return ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  }

  void on_body(beast::error_code ec, size_t) {
    if (ec == http::error::body_limit) return too_large();
    if (ec && disk_trouble(ec)) {
      return answer(simple_problem(507, "no room for the request's body: " + ec.message()), true);
    }
    if (ec) return end_unanswered(ec == beast::error::timeout ? 408 : 499);
    bytes_in_ = body_size();
    parser_->get().body().close();
    queue_job();
  }

  // The client went away (499) or stalled (408) mid-request: there is no one to answer.
  void end_unanswered(unsigned status) {
    parser_->get().body().close();
    folder_->clear();
    service_.metrics.request_finished(path_label_, status, bytes_in_, 0, seconds_since_start());
  }

  void queue_job() {
    auto job = std::make_unique<Job>();
    job->work = [task = task_, folder = folder_](JqrtConversion* conversion) {
      Reply reply = perform(task, *folder, conversion);
      folder->clear();
      return reply;
    };
    job->done = [self = shared_from_this()](Reply reply) {
      net::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
        self->answer(std::move(reply), false);
      });
    };
    job->deadline = Clock::now() + service_.limits.timeout;
    if (auto refused = service_.pool.submit(std::move(job))) {
      refused.reset();
      Reply reply = simple_problem(503, "every worker is busy and the queue is full");
      reply.headers.emplace_back("Retry-After", "1");
      answer(std::move(reply), false);
    }
  }

  void answer(Reply reply, bool close) {
    // The request's files go before its answer does, whatever the answer.
    parser_->get().body().close();
    if (folder_) folder_->clear();
    if (reply.result >= 0) service_.metrics.conversion_ended(reply.result);
    const unsigned version = parser_->get().version() == 10 ? 10 : 11;
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version);
    res->set(http::field::server, "jqr18t");
    res->set(http::field::content_type, reply.content_type);
    res->set("X-Content-Type-Options", "nosniff");
    res->set(http::field::cache_control, "no-store");
    res->set("Content-Security-Policy",
             reply.csp.empty() ? std::string(kDocumentPolicy) : reply.csp);
    for (const auto& [name, value] : reply.headers) res->set(name, value);
    const size_t size = reply.body.size();
    res->body() = head_ ? std::string() : std::move(reply.body);
    res->keep_alive(!close && parser_->get().keep_alive() && !server_.stopping());
    res->content_length(size);
    stream_.expires_after(service_.limits.read_timeout);
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res, status = reply.status, size](
            beast::error_code ec, size_t) { self->on_written(ec, *res, status, size); });
  }

  void on_written(beast::error_code ec, const http::response<http::string_body>& res,
                  unsigned status, size_t size) {
    service_.metrics.request_finished(path_label_, status, bytes_in_, head_ ? 0 : size,
                                      seconds_since_start());
    if (ec) return;  // the client went away: it has no answer
    server_.count_answer();
    if (!res.keep_alive()) return linger();
    read_header();
  }

  // Ends the connection: no more to send, and what the client still sends is dropped, for a
  // moment and up to a limit.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    if (drained_ >= kLingerBytes) return;
    stream_.async_read_some(net::buffer(discard_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (!ec) self->drain();
                            });
  }

  double seconds_since_start() const {
    return std::chrono::duration<double>(Clock::now() - started_).count();
  }

  beast::tcp_stream stream_;
  HttpServer& server_;
  Service& service_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::file_body>> parser_;
  std::shared_ptr<RequestFolder> folder_;  // made at the connection's first conversion
  TaskRequest task_;
  std::string path_label_ = "other";
  Clock::time_point started_;
  uint64_t bytes_in_ = 0;
  bool waiting_ = false;  // for the head of the next request
  bool head_ = false;     // the request is a HEAD
  size_t drained_ = 0;
  std::array<char, 4096> discard_;
};

HttpServer::HttpServer(net::io_context& io, Service& service, const tcp::endpoint& endpoint)
    : io_(io), service_(service), acceptor_(net::make_strand(io)) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
}

tcp::endpoint HttpServer::local_endpoint() const {
  return acceptor_.local_endpoint();
}

void HttpServer::start() {
  accept();
}

void HttpServer::accept() {
  acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping_) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<Session>(std::move(socket), *this);
      enter(session);
      session->start();
    }
    accept();
  });
}

void HttpServer::enter(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex_);
  sessions_.emplace(session.get(), session);
}

void HttpServer::leave(Session* session) {
  std::function<void()> drained;
  {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
    if (stopping_ && sessions_.empty()) drained.swap(drained_);
  }
  if (drained) net::post(io_, std::move(drained));
}

size_t HttpServer::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void HttpServer::stop(std::function<void()> drained) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [raw, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    if (sessions_.empty()) {
      net::post(io_, std::move(drained));
    } else {
      drained_ = std::move(drained);
    }
  }
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
  for (auto& s : live) s->stop();
}

void HttpServer::close_all() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [raw, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->close();
}

}  // namespace jqr::service
