// Sessions with Boost.Beast.  A session lives on a strand of its own; its request's body goes
// straight into the connection's folder, and only a complete body becomes a job.  The pool's
// answer is posted back to the strand, so a slow client is only ever held by this side.
#include "service/http_server.h"

#include <sys/stat.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <limits>
#include <optional>

#include "common/file_io.h"
#include "service/framing.h"
#include "service/page.h"
#include "service/problems.h"
#include "service/request_body.h"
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
// How long a connection that waits for its next request may stay quiet once the service
// stops before it is closed.
constexpr auto kQuietTime = std::chrono::milliseconds(500);
// How long accept waits after it failed for want of descriptors: a connection that waits is
// not taken before one closes, and trying again at once would only spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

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

bool disk_trouble(int error) {
  return error == ENOSPC || error == EFBIG || error == EIO || error == EDQUOT;
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer& server)
      : stream_(std::move(socket)),
        quiet_(stream_.get_executor()),
        server_(server),
        service_(server.service()) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      const auto address = peer.address();
      peer_ = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
              std::to_string(peer.port());
    }
  }
  ~Session() { server_.leave(this); }

  void start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::read_header, shared_from_this()));
  }

  // The listener has closed.  A connection with a request in hand finishes it and then
  // closes; one that waits for its next request is given a moment to send it (a client between
  // two requests sends the next at once), and is closed once it has sent nothing for that long.
  void stop() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_ && self->buffer_.size() == 0 && !self->parser_->got_some()) {
        self->close_when_quiet();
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
    waiting_ = true;
    stream_.expires_after(service_.limits.read_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
    if (server_.stopping() && buffer_.size() == 0) close_when_quiet();
  }

  // A lingering close of a connection that sends nothing for a moment: the service sends its
  // end first and goes on reading until the client ends too, so that what the client may
  // have sent meanwhile is never answered with a reset.
  void close_when_quiet() {
    quiet_.expires_after(kQuietTime);
    quiet_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec || !self->waiting_ || self->buffer_.size() != 0 || self->parser_->got_some()) return;
      self->ended_ = true;
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // The head's read ends, and the reading goes on under the linger's own time limit.
      self->stream_.socket().cancel(ignored);
    });
  }

  void on_header(beast::error_code ec, size_t) {
    waiting_ = false;
    quiet_.cancel();
    // After its end was sent, a connection can carry no answer: what comes is read and dropped.
    if (ended_) {
      stream_.expires_after(kLingerTime);
      return drain();
    }
    if (ec) {
      // A head that cannot be read is refused; a client that went or stalled before its head
      // was whole made no request.
      if (auto problem = unreadable_problem(ec)) {
        begin();
        answer(std::move(*problem), true);
      }
      return;
    }
    begin();
    if (auto problem = framing_problem(parser_->get().base())) {
      return answer(std::move(*problem), true);
    }
    route();
  }

  void begin() {
    started_ = Clock::now();
    bytes_in_ = 0;
    path_label_ = "other";
    head_ = false;
    answer_result_ = -1;
    method_.clear();
    path_.clear();
    std::string_view offered;
    if (parser_->is_header_done()) {
      const auto& request = parser_->get();
      method_ = std::string(request.method_string());
      path_ = std::string(split_target(view_of(request.target()))
                              .value_or(Target{view_of(request.target()), {}})
                              .path);
      if (request.count("X-Request-Id") == 1) offered = view_of(request["X-Request-Id"]);
    }
    request_id_ = request_id(offered);
    service_.metrics.request_started();
  }

  void log(unsigned status, uint64_t bytes_out) const {
    service_.log.write(
        {.request_id = request_id_,
         .method = method_,
         .path = path_,
         .status = status,
         .bytes_in = bytes_in_,
         .bytes_out = bytes_out,
         .seconds = seconds_since_start(),
         .result = answer_result_ >= 0 ? std::optional<int>(answer_result_) : std::nullopt,
         .peer = peer_});
  }

  bool has_body() const { return !parser_->is_done(); }

  void route() {
    const auto& request = parser_->get();
    const std::optional<Target> split = split_target(view_of(request.target()));
    if (!split) {
      return answer(simple_problem(400, "the request's target is not a path of this service"),
                    true);
    }
    const Target target = *split;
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
    if (!is_conversion(r->endpoint)) {
      if (!target.query.empty()) {
        return answer(simple_problem(400, "this path takes no parameters"), has_body());
      }
      return answer(fixed_reply(r->endpoint), has_body());
    }
    request_head_ = RequestHead{.endpoint = r->endpoint,
                                .query = std::string(target.query),
                                .content_type = std::string(request[http::field::content_type]),
                                .accept = std::string(request[http::field::accept])};
    auto task = task_request(request_head_);
    if (auto* problem = std::get_if<Reply>(&task)) return answer(std::move(*problem), has_body());
    task_ = std::get<TaskRequest>(task);
    // Refused before the body is read, or asked for: it could only wait in a full queue.
    if (service_.pool.full()) return answer(busy_reply(), has_body());
    receive_body();
  }

  static Reply busy_reply() {
    Reply reply = simple_problem(503, "every worker is busy and the queue is full");
    reply.headers.emplace_back("Retry-After", "1");
    return reply;
  }

  Reply fixed_reply(Endpoint endpoint) const {
    if (endpoint == Endpoint::page) return page_reply(service_.limits.max_bytes);
    if (endpoint == Endpoint::healthz) return plain(200, "ok\n");
    if (endpoint == Endpoint::readyz) {
      if (server_.draining()) return simple_problem(503, "the service is stopping");
      return plain(200, "ready\n");
    }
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
    folder_->in_use();
    RequestBody::value_type& body = parser_->get().body();
    if (!body.open(folder_->file(kBodyFile))) {
      return answer(
          simple_problem(500, "cannot store the request's body: " + cli::error_text(errno)),
          has_body());
    }
    if (!task_.boundary.empty()) body.expect_form(task_.boundary);
    if (!has_body()) {
      if (!task_.boundary.empty()) {
        return answer(simple_problem(400, "the form has no body"), false);
      }
      return on_body({}, 0);
    }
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
    answer(simple_problem(413, "the body is larger than the " +
                                   size_text(service_.limits.max_bytes) + " the service takes"),
           true);
  }

  void on_body(beast::error_code ec, size_t) {
    RequestBody::value_type& body = parser_->get().body();
    bytes_in_ = body.size;
    if (ec == http::error::body_limit) return too_large();
    if (ec && disk_trouble(body.write_error)) {
      return answer(simple_problem(507, "no room for the request's body: " +
                                            cli::error_text(body.write_error)),
                    true);
    }
    if (ec && !body.refused.empty()) {
      return answer(simple_problem(400, "the form cannot be read: " + body.refused), true);
    }
    if (ec) {
      if (auto problem = unreadable_problem(ec)) return answer(std::move(*problem), true);
      return end_unanswered(ec == beast::error::timeout ? 408 : 499);
    }
    if (body.form) {
      auto task = form_task_request(request_head_, body.form->fields(), body.form->notation());
      if (auto* problem = std::get_if<Reply>(&task)) return answer(std::move(*problem), false);
      task_ = std::get<TaskRequest>(task);
    }
    body.close();
    queue_job();
  }

  // The client went away (499) or stalled (408) mid-request: there is no one to answer.
  void end_unanswered(unsigned status) {
    parser_->get().body().close();
    folder_->clear();
    service_.metrics.request_finished(path_label_, status, bytes_in_, 0, seconds_since_start());
    log(status, 0);
  }

  // With a slot free, the job runs here, on this connection's strand, and answers at once;
  // one that waits is resumed on this strand when a slot comes free.
  void queue_job() {
    auto job = std::make_unique<Job>();
    job->work = [task = task_, folder = folder_](const Worker& worker) {
      Reply reply = perform(task, *folder, worker);
      folder->clear();
      return reply;
    };
    job->done = [self = shared_from_this()](Reply reply) {
      if (self->on_strand()) return self->answer(std::move(reply), false);
      net::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
        self->answer(std::move(reply), false);
      });
    };
    job->resume = [self = shared_from_this()](std::function<void()> run) {
      net::post(self->stream_.get_executor(), std::move(run));
    };
    job->deadline = Clock::now() + service_.limits.timeout;
    if (auto refused = service_.pool.submit(std::move(job))) {
      refused.reset();
      answer(busy_reply(), false);
    }
  }

  bool on_strand() {
    const auto* strand =
        stream_.get_executor().target<net::strand<net::io_context::executor_type>>();
    return strand != nullptr && strand->running_in_this_thread();
  }

  void answer(Reply reply, bool close) {
    // The request's files go before its answer does, whatever the answer: a body sent from a
    // file is sent from the file kept open.
    parser_->get().body().close();
    if (folder_) folder_->clear();
    if (reply.result >= 0) service_.metrics.conversion_ended(reply.result);
    answer_result_ = reply.result;
    add_request_id(reply, request_id_);
    reply.headers.emplace_back("X-Request-Id", request_id_);
    keep_alive_ = !close && parser_->get().keep_alive() && !server_.draining();
    answer_status_ = reply.status;
    if (reply.file && !head_) {
      auto res = make_response<http::file_body>(reply);
      beast::file file;
      file.native_handle(reply.file->fd);
      reply.file->fd = -1;
      beast::error_code ec;
      res->body().reset(std::move(file), ec);
      answer_size_ = res->body().size();
      res->content_length(answer_size_);
      return send(std::move(res));
    }
    auto res = make_response<http::string_body>(reply);
    answer_size_ = reply.file ? reply.file->size : reply.body.size();
    if (!head_) res->body() = std::move(reply.body);
    res->content_length(answer_size_);
    send(std::move(res));
  }

  template <class Body>
  std::shared_ptr<http::response<Body>> make_response(const Reply& reply) const {
    const unsigned version = parser_->get().version() == 10 ? 10 : 11;
    auto res =
        std::make_shared<http::response<Body>>(static_cast<http::status>(reply.status), version);
    res->reason(status_title(reply.status));
    res->set(http::field::server, "jqr18t");
    res->set(http::field::content_type, reply.content_type);
    res->set("X-Content-Type-Options", "nosniff");
    res->set(http::field::cache_control, "no-store");
    res->set("Content-Security-Policy",
             reply.csp.empty() ? std::string(kDocumentPolicy) : reply.csp);
    for (const auto& [name, value] : reply.headers) res->set(name, value);
    res->keep_alive(keep_alive_);
    if (!keep_alive_) res->set(http::field::connection, "close");
    return res;
  }

  // Writes the answer a piece at a time, each piece within the time limit: a large answer
  // takes as long as it takes, a client that stops reading is let go.
  template <class Body>
  void send(std::shared_ptr<http::response<Body>> res) {
    auto serializer = std::make_shared<http::response_serializer<Body>>(*res);
    write_more(std::move(res), std::move(serializer));
  }

  template <class Body>
  void write_more(std::shared_ptr<http::response<Body>> res,
                  std::shared_ptr<http::response_serializer<Body>> serializer) {
    stream_.expires_after(service_.limits.read_timeout);
    http::async_write_some(
        stream_, *serializer,
        [self = shared_from_this(), res, serializer](beast::error_code ec, size_t) mutable {
          if (!ec && !serializer->is_done()) {
            return self->write_more(std::move(res), std::move(serializer));
          }
          self->on_written(ec);
        });
  }

  void on_written(beast::error_code ec) {
    service_.metrics.request_finished(path_label_, answer_status_, bytes_in_,
                                      head_ ? 0 : answer_size_, seconds_since_start());
    log(ec ? 499 : answer_status_, ec || head_ ? 0 : answer_size_);
    if (ec) return;  // the client went away: it has no answer
    server_.count_answer();
    if (!keep_alive_) return linger();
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
  net::steady_timer quiet_;  // a stop's wait for an idle connection to send its next request
  bool ended_ = false;       // this side's end has been sent
  HttpServer& server_;
  Service& service_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<RequestBody>> parser_;
  std::shared_ptr<RequestFolder> folder_;  // made at the connection's first conversion
  RequestHead request_head_;
  TaskRequest task_;
  std::string path_label_ = "other";
  Clock::time_point started_;
  uint64_t bytes_in_ = 0;
  bool waiting_ = false;     // for the head of the next request
  bool head_ = false;        // the request is a HEAD
  bool keep_alive_ = false;  // the connection goes on after the answer being sent
  unsigned answer_status_ = 0;
  int answer_result_ = -1;
  std::string request_id_;
  std::string method_;
  std::string path_;
  std::string peer_;
  uint64_t answer_size_ = 0;
  size_t drained_ = 0;
  std::array<char, 4096> discard_;
};

HttpServer::HttpServer(net::io_context& io, Service& service, const tcp::endpoint& endpoint)
    : io_(io),
      service_(service),
      acceptor_(net::make_strand(io)),
      retry_(acceptor_.get_executor()) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
}

tcp::endpoint HttpServer::local_endpoint() const {
  return acceptor_.local_endpoint();
}

bool HttpServer::draining() const {
  return draining_.load();
}

void HttpServer::start() {
  net::dispatch(acceptor_.get_executor(), [this] { accept(); });
}

// On the acceptor's strand.  At the connection limit no accept is pending: the connections
// that come wait in the listening socket's queue until one closes.
void HttpServer::accept() {
  if (accepting_ || stopping_ || !acceptor_.is_open()) return;
  if (sessions() >= service_.limits.max_connections) return;
  accepting_ = true;
  acceptor_.async_accept(net::make_strand(io_),
                         [this](const beast::error_code& ec, tcp::socket socket) {
                           on_accept(ec, std::move(socket));
                         });
}

void HttpServer::on_accept(const beast::error_code& ec, tcp::socket socket) {
  accepting_ = false;
  if (!ec && stopping_) {
    // Accepted just before the listener closed: its client is answered like any other.
    auto session = std::make_shared<Session>(std::move(socket), *this);
    enter(session);
    session->start();
    return;
  }
  if (stopping_ || ec == net::error::operation_aborted) return;
  if (ec == beast::errc::too_many_files_open || ec == beast::errc::too_many_files_open_in_system ||
      ec == beast::errc::no_buffer_space || ec == beast::errc::not_enough_memory) {
    return back_off(ec);
  }
  if (backing_off_) {
    backing_off_ = false;
    std::fprintf(stderr, "jqr18t: accepting connections again\n");
  }
  if (!ec) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), *this);
    enter(session);
    session->start();
  }
  accept();
}

void HttpServer::back_off(const beast::error_code& ec) {
  if (!backing_off_) {
    backing_off_ = true;
    std::fprintf(stderr,
                 "jqr18t: cannot accept a connection with %zu open: %s; trying again every "
                 "%lld ms\n",
                 sessions(), ec.message().c_str(), static_cast<long long>(kAcceptRetry.count()));
  }
  accepting_ = true;
  retry_.expires_after(kAcceptRetry);
  retry_.async_wait([this](const beast::error_code& waited) {
    accepting_ = false;
    if (!waited) accept();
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
  // Below the connection limit again: the next one waiting is taken.
  if (!stopping_) net::post(acceptor_.get_executor(), [this] { accept(); });
}

size_t HttpServer::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void HttpServer::drain() {
  draining_ = true;
}

void HttpServer::stop(std::function<void()> drained) {
  draining_ = true;
  net::post(acceptor_.get_executor(), [this, drained = std::move(drained)]() mutable {
    // The connections the listening socket holds are taken before it closes: their clients
    // have connected, and may have sent a request already.
    take_waiting();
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
    beast::error_code ignored;
    retry_.cancel();
    acceptor_.close(ignored);
    for (auto& s : live) s->stop();
  });
}

// On the acceptor's strand: every connection the listening socket holds, without waiting.
void HttpServer::take_waiting() {
  beast::error_code ec;
  acceptor_.cancel(ec);
  acceptor_.non_blocking(true, ec);
  while (!ec) {
    tcp::socket socket(net::make_strand(io_));
    acceptor_.accept(socket, ec);
    if (ec) break;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), *this);
    enter(session);
    session->start();
  }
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
