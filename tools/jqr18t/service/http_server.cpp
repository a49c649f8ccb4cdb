// Sessions with Boost.Beast.  A session lives on a strand of its own; its request's body goes
// straight into the connection's folder, and only a complete body becomes a job.  The pool's
// answer is posted back to the strand, so a slow client is only ever held by this side.
#include "service/http_server.h"

#include <sys/stat.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <limits>
#include <optional>
#include <sstream>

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
// What is read of a request at a time; a head, a chunk's line and a trailer must fit in it.
constexpr size_t kReadBuffer = std::max(kHeadLimit, kChunkLineLimit);

Reply plain(unsigned status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply problem(std::string_view slug, std::string detail) {
  return problem_reply(Problem(slug, std::move(detail)));
}

std::string_view view_of(beast::string_view text) {
  return {text.data(), text.size()};
}

bool disk_trouble(int error) {
  return error == ENOSPC || error == EFBIG || error == EIO || error == EDQUOT;
}

std::string_view buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// How a request ended, as the access log and the metrics name it.
enum class Outcome : uint8_t { answered, client_gone, body_timeout, write_timeout, stopped };

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::answered:
      return "answered";
    case Outcome::client_gone:
      return "client-gone";
    case Outcome::body_timeout:
      return "body-timeout";
    case Outcome::write_timeout:
      return "write-timeout";
    case Outcome::stopped:
      return "stopped";
  }
  return "answered";
}

// The status logged for a request none of whose answer was sent: 499 for a client that went
// away, 408 for a body or an answer that did not move in time, 503 for the service's stop.
unsigned unanswered_status(Outcome outcome) {
  switch (outcome) {
    case Outcome::body_timeout:
    case Outcome::write_timeout:
      return 408;
    case Outcome::stopped:
      return 503;
    default:
      return 499;
  }
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `peer` is the client as accept saw it: a connection reset at once has no peer to ask for.
  Session(tcp::socket socket, const tcp::endpoint& peer, HttpServer& server)
      : stream_(std::move(socket)),
        head_timer_(stream_.get_executor()),
        server_(server),
        service_(server.service()) {
    buffer_.max_size(kReadBuffer);
    if (peer.port() != 0 || !peer.address().is_unspecified()) {
      const auto address = peer.address();
      const bool v6 = address.is_v6() && !address.to_v6().is_v4_mapped();
      const std::string host =
          v6 ? "[" + address.to_string() + "]"
             : (address.is_v6() ? address.to_v6().to_v4().to_string() : address.to_string());
      peer_ = host + ":" + std::to_string(peer.port());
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
      if (self->waiting_ && self->nothing_received()) self->wait_quietly();
    });
  }

  // The stop cannot wait: the connection goes now, and a request in hand is cut short.
  void close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
      if (self->in_request_ && self->waiting_for_job_) self->finish(503, Outcome::stopped, 0);
    });
  }

 private:
  bool nothing_received() const { return buffer_.size() == 0 && !parser_->got_some(); }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // The body's size is judged once the path is known.  (Not boost::none: this Beast compares
    // a Content-Length with an unset limit as larger.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    waiting_ = true;
    stream_.expires_never();
    head_deadline_ = Clock::now() + service_.limits.head_timeout;
    if (server_.stopping() && buffer_.size() == 0) {
      wait_quietly();
    } else {
      wait_for_head(head_deadline_, false);
    }
    parse_head();
  }

  // Once the service stops, a connection between two requests has a moment to send its next.
  void wait_quietly() { wait_for_head(std::min(Clock::now() + kQuietTime, head_deadline_), true); }

  // The head must be whole within the time; past it, a connection that has sent nothing (or,
  // for a stop, one that has sent nothing since its last answer) is ended with a lingering
  // close: the service sends its end first and goes on reading until the client ends too, so
  // that what the client may have sent meanwhile is never answered with a reset.
  void wait_for_head(Clock::time_point until, bool only_if_quiet) {
    head_timer_.expires_at(until);
    head_timer_.async_wait([self = shared_from_this(), only_if_quiet](beast::error_code ec) {
      if (ec || !self->waiting_ || self->ended_) return;
      if (only_if_quiet && !self->nothing_received()) {
        return self->wait_for_head(self->head_deadline_, false);
      }
      self->ended_ = true;
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // The head's read ends, and the reading goes on under the linger's own time limit.
      self->stream_.socket().cancel(ignored);
    });
  }

  // Parses what has come of the head, and reads more while it is not whole.  Empty lines
  // before the request line are skipped, as RFC 9112 says a server should.
  void parse_head() {
    while (!parser_->got_some() && buffered(buffer_).starts_with("\r\n")) buffer_.consume(2);
    const std::string_view unread = buffered(buffer_);
    if (!unread.empty() && !(unread == "\r" && !parser_->got_some())) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      if (!ec) {
        folded_ = folded_field(unread.substr(0, used));
        buffer_.consume(used);
        return on_header({});
      }
      buffer_.consume(used);
      if (ec != http::error::need_more) return on_header(ec);
    }
    const size_t room = beast::read_size(buffer_, kReadBuffer);
    if (room == 0) return on_header(http::error::header_limit);
    stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec,
                                                                               size_t n) {
      self->buffer_.commit(n);
      if (ec == net::error::eof) {
        ec = self->nothing_received() ? http::error::end_of_stream : http::error::partial_message;
      }
      if (ec) return self->on_header(ec);
      self->parse_head();
    });
  }

  void on_header(beast::error_code ec) {
    waiting_ = false;
    head_timer_.cancel();
    // After its end was sent, a connection can carry no answer: what comes is read and dropped.
    if (ended_) {
      stream_.expires_after(kLingerTime);
      return drain();
    }
    if (ec) {
      // A head that cannot be read is refused; a client that went or stalled before its head
      // was whole made no request.
      if (auto refusal = unreadable_problem(ec)) {
        begin();
        answer(std::move(*refusal), true);
      }
      return;
    }
    begin();
    if (folded_) return answer(std::move(*folded_), true);
    if (auto refusal = framing_problem(parser_->get().base())) {
      return answer(std::move(*refusal), true);
    }
    route();
  }

  // What is known of the request: after a head that could not be read, the method and the
  // target if its request line was read.
  void begin() {
    started_ = Clock::now();
    in_request_ = true;
    waiting_for_job_ = false;
    bytes_in_ = 0;
    answer_result_ = -1;
    answer_problem_.clear();
    const auto& request = parser_->get();
    method_ = std::string(request.method_string());
    const std::string_view target = view_of(request.target());
    path_ = std::string(split_target(target).value_or(Target{target, {}}).path);
    path_label_ = metrics_path(path_);
    head_ = request.method() == http::verb::head;
    std::string_view offered;
    if (parser_->is_header_done() && request.count("X-Request-Id") == 1) {
      offered = view_of(request["X-Request-Id"]);
    }
    request_id_ = request_id(offered);
    service_.metrics.request_started();
  }

  // The request's line in the log and its count in the metrics, once, however it ended.
  void finish(unsigned status, Outcome outcome, uint64_t bytes_out) {
    if (!in_request_) return;
    in_request_ = false;
    const double seconds = seconds_since_start();
    const std::string_view how = outcome_name(outcome);
    service_.metrics.request_finished(path_label_, status, how, bytes_in_, bytes_out, seconds);
    service_.log.write(
        {.request_id = request_id_,
         .method = method_,
         .path = path_,
         .status = status,
         .bytes_in = bytes_in_,
         .bytes_out = bytes_out,
         .seconds = seconds,
         .outcome = how,
         .problem = answer_problem_,
         .result = answer_result_ >= 0 ? std::optional<int>(answer_result_) : std::nullopt,
         .peer = peer_});
    if (outcome == Outcome::stopped || answer_problem_ == "stopped") server_.count_cut();
  }

  bool has_body() const { return !parser_->is_done(); }

  void route() {
    const auto& request = parser_->get();
    const std::optional<Target> split = split_target(view_of(request.target()));
    if (!split) {
      return answer(problem("bad-target", "the request's target is not a path of this service"),
                    true);
    }
    const Target target = *split;
    if (const std::string fault = escape_fault(target.path); !fault.empty()) {
      return answer(problem("bad-target", "the request's path " + fault), has_body());
    }
    const Route* r = find_route(target.path);
    if (r == nullptr) {
      return answer(problem("not-found", "there is nothing at this path"), has_body());
    }
    const std::string method(request.method_string());
    if (!allows(*r, method)) {
      Reply reply = problem("method-not-allowed", "this path takes " + std::string(r->method));
      reply.headers.emplace_back("Allow", r->method == "GET" ? "GET, HEAD" : r->method);
      return answer(std::move(reply), has_body());
    }
    if (!is_conversion(r->endpoint)) {
      if (!target.query.empty()) {
        return answer(problem("bad-parameter", "this path takes no parameters"), has_body());
      }
      return answer(fixed_reply(r->endpoint), has_body());
    }
    if (request.count(http::field::content_type) > 1) {
      return answer(problem("bad-content-type", "a request may have one Content-Type"), has_body());
    }
    std::string accept;
    const auto [first, last] = request.equal_range(http::field::accept);
    for (auto field = first; field != last; ++field) {
      accept += (accept.empty() ? "" : ", ") + std::string(field->value());
    }
    request_head_ = RequestHead{.endpoint = r->endpoint,
                                .query = std::string(target.query),
                                .content_type = std::string(request[http::field::content_type]),
                                .accept = std::move(accept)};
    auto task = task_request(request_head_);
    if (auto* refusal = std::get_if<Reply>(&task)) {
      return answer(std::move(*refusal), has_body());
    }
    task_ = std::get<TaskRequest>(task);
    // Refused before the body is read, or asked for: it could only wait in a full queue.
    if (service_.pool.full()) return answer(busy_reply(), has_body());
    receive_body();
  }

  static Reply busy_reply() {
    Reply reply = problem("busy", "every worker is busy and the queue is full");
    reply.headers.emplace_back("Retry-After", "1");
    return reply;
  }

  Reply fixed_reply(Endpoint endpoint) const {
    if (endpoint == Endpoint::page) return page_reply(service_.limits.max_bytes);
    if (endpoint == Endpoint::healthz) return plain(200, "ok\n");
    if (endpoint == Endpoint::readyz) {
      if (server_.draining()) return problem("not-ready", "the service is stopping");
      return plain(200, "ready\n");
    }
    const ConversionPool::Occupancy load = service_.pool.occupancy();
    Reply reply =
        plain(200, service_.metrics.text({.busy_workers = load.busy,
                                          .queued = load.queued,
                                          .workers = service_.pool.size(),
                                          .connections = server_.sessions(),
                                          .max_connections = service_.limits.max_connections,
                                          .log_lines_lost = service_.log.lost()}));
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
      return answer(problem("server-files",
                            "cannot make a folder for the request: " + cli::error_text(error)),
                    has_body());
    }
    folder_->in_use();
    RequestBody::value_type& body = parser_->get().body();
    if (!body.open(folder_->file(kBodyFile))) {
      return answer(
          problem("server-files", "cannot store the request's body: " + cli::error_text(errno)),
          has_body());
    }
    if (!task_.boundary.empty()) body.expect_form(task_.boundary);
    if (!has_body()) {
      if (!task_.boundary.empty())
        return answer(problem("bad-form", "the form has no body"), false);
      return on_body({});
    }
    parser_->body_limit(limit);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      stream_.expires_after(service_.limits.read_timeout);
      return http::async_write(stream_, *go_on,
                               [self = shared_from_this(), go_on](beast::error_code e, size_t) {
                                 if (e) return self->end_unanswered(e);
                                 self->read_body();
                               });
    }
    read_body();
  }

  // The whole body within the read timeout; every byte of it as sent (a chunked body's sizes,
  // extensions and trailer too) counts against the limit.
  void read_body() {
    stream_.expires_after(service_.limits.read_timeout);
    read_body_piece();
  }

  void read_body_piece() {
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t used) {
                            self->bytes_in_ += used;
                            if (!ec && self->bytes_in_ > self->service_.limits.max_bytes)
                              return self->too_large();
                            if (ec == http::error::buffer_overflow) {
                              return self->answer(long_chunk_line(buffered(self->buffer_)), true);
                            }
                            if (ec || self->parser_->is_done()) return self->on_body(ec);
                            self->read_body_piece();
                          });
  }

  void too_large() {
    answer(problem("too-large", "the body is larger than the " +
                                    size_text(service_.limits.max_bytes) + " the service takes"),
           true);
  }

  void on_body(beast::error_code ec) {
    RequestBody::value_type& body = parser_->get().body();
    if (ec == http::error::body_limit) return too_large();
    if (ec && disk_trouble(body.write_error)) {
      return answer(problem("no-room",
                            "no room for the request's body: " + cli::error_text(body.write_error)),
                    true);
    }
    if (ec && !body.refused.empty()) {
      return answer(problem("bad-form", "the form cannot be read: " + body.refused), true);
    }
    if (ec) {
      if (auto refusal = unreadable_problem(ec)) return answer(std::move(*refusal), true);
      return end_unanswered(ec);
    }
    if (body.form) {
      auto task = form_task_request(request_head_, body.form->fields(), body.form->notation());
      if (auto* refusal = std::get_if<Reply>(&task)) return answer(std::move(*refusal), false);
      task_ = std::get<TaskRequest>(task);
    }
    body.close();
    queue_job();
  }

  // The client went away or stalled mid-request, or the stop closed the connection: there is
  // no one to answer.
  void end_unanswered(beast::error_code ec) {
    parser_->get().body().close();
    folder_->clear();
    const Outcome outcome = closed_                       ? Outcome::stopped
                            : ec == beast::error::timeout ? Outcome::body_timeout
                                                          : Outcome::client_gone;
    finish(unanswered_status(outcome), outcome, 0);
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
    waiting_for_job_ = true;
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
    waiting_for_job_ = false;
    // The request's files go before its answer does, whatever the answer: a body sent from a
    // file is sent from the file kept open.
    parser_->get().body().close();
    if (folder_) folder_->clear();
    if (reply.result >= 0) service_.metrics.conversion_ended(reply.result);
    answer_result_ = reply.result;
    if (reply.problem) answer_problem_ = reply.problem->slug;
    add_request_id(reply, request_id_);
    reply.headers.emplace_back("X-Request-Id", request_id_);
    keep_alive_ = !close && parser_->get().keep_alive() && !server_.draining();
    answer_status_ = reply.status;
    written_ = 0;
    // The request was cut short by the stop: its answer has nowhere to go.
    if (closed_) return finish(unanswered_status(Outcome::stopped), Outcome::stopped, 0);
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
        [self = shared_from_this(), res, serializer](beast::error_code ec, size_t n) mutable {
          self->written_ += n;
          if (!ec && !serializer->is_done()) {
            return self->write_more(std::move(res), std::move(serializer));
          }
          if (!ec) return self->on_written();
          // What of the body went: all that was written but the head.
          std::ostringstream head;
          head << res->base();
          const uint64_t head_size = head.str().size();
          self->on_write_failed(ec, self->written_ > head_size ? self->written_ - head_size : 0);
        });
  }

  void on_written() {
    finish(answer_status_, Outcome::answered, head_ ? 0 : answer_size_);
    server_.count_answer();
    if (!keep_alive_) return linger();
    read_header();
  }

  void on_write_failed(beast::error_code ec, uint64_t body_sent) {
    const Outcome outcome = closed_                       ? Outcome::stopped
                            : ec == beast::error::timeout ? Outcome::write_timeout
                                                          : Outcome::client_gone;
    finish(written_ > 0 ? answer_status_ : unanswered_status(outcome), outcome, body_sent);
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
  net::steady_timer head_timer_;  // the time a head has, or a stop's wait for a quiet one
  Clock::time_point head_deadline_;
  bool ended_ = false;   // this side's end has been sent
  bool closed_ = false;  // the stop closed the connection, whatever it was doing
  HttpServer& server_;
  Service& service_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<RequestBody>> parser_;
  std::optional<Reply> folded_;            // the refusal of a head that folds a field
  std::shared_ptr<RequestFolder> folder_;  // made at the connection's first conversion
  RequestHead request_head_;
  TaskRequest task_;
  std::string path_label_ = "other";
  Clock::time_point started_;
  uint64_t bytes_in_ = 0;         // of the body, as it came on the wire
  bool waiting_ = false;          // for the head of the next request
  bool in_request_ = false;       // a head was read, and the request is not yet logged
  bool waiting_for_job_ = false;  // the body is whole, and the job not yet answered
  bool head_ = false;             // the request is a HEAD: its answer has no body
  bool keep_alive_ = false;       // the connection goes on after the answer being sent
  unsigned answer_status_ = 0;
  int answer_result_ = -1;
  std::string answer_problem_;
  std::string request_id_;
  std::string method_;
  std::string path_;
  std::string peer_;
  uint64_t answer_size_ = 0;
  uint64_t written_ = 0;  // of the answer, its head included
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
  // Every address of IPv6 takes IPv4's too, whatever the system's default says.
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor_.set_option(net::ip::v6_only(false));
  }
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
  acceptor_.async_accept(net::make_strand(io_), accepted_peer_,
                         [this](const beast::error_code& ec, tcp::socket socket) {
                           on_accept(ec, std::move(socket));
                         });
}

void HttpServer::on_accept(const beast::error_code& ec, tcp::socket socket) {
  accepting_ = false;
  if (!ec && stopping_) {
    // Accepted just before the listener closed: its client is answered like any other.
    auto session = std::make_shared<Session>(std::move(socket), accepted_peer_, *this);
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
    auto session = std::make_shared<Session>(std::move(socket), accepted_peer_, *this);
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
    acceptor_.accept(socket, accepted_peer_, ec);
    if (ec) break;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), accepted_peer_, *this);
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
