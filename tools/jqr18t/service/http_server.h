// The HTTP side of the service: a listening socket, one session per connection, reading each
// request whole under a time limit before its job is queued, and a stop that lets what is in
// flight finish.  Everything here runs on the I/O threads; the conversions run on the pool's.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "service/access_log.h"
#include "service/folders.h"
#include "service/metrics.h"
#include "service/pool.h"

namespace jqr::service {

struct Limits {
  uint64_t max_bytes = 0;                     // the largest body read
  std::chrono::milliseconds timeout{0};       // from a body's end to its answer
  std::chrono::milliseconds head_timeout{0};  // for a request's head, from the connection or
                                              // the answer before
  std::chrono::milliseconds read_timeout{0};  // for a body, and for each piece of an answer
  size_t max_connections = 0;                 // connections open at once; past it none is taken
};

// What the sessions share.
struct Service {
  const Limits limits;
  const ServerFolder& folder;
  ConversionPool& pool;
  Metrics& metrics;
  const AccessLog& log;
};

class Session;

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, Service& service,
             const boost::asio::ip::tcp::endpoint& endpoint);

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  void start();
  // The service is about to stop: /readyz answers 503, and every answer ends its connection.
  void drain();
  // Takes the connections waiting to be accepted, stops accepting, and closes each connection
  // once it has no request in hand; calls `drained` on an I/O thread once the last has gone.
  void stop(std::function<void()> drained);
  // Closes every connection, whatever it is doing.
  void close_all();

  bool draining() const;
  bool stopping() const { return stopping_.load(); }
  uint64_t answered() const { return answered_.load(); }
  // Requests the stop cut short: closed before their answer went, or cancelled.
  uint64_t cut() const { return cut_.load(); }
  size_t sessions() const;

  // For the sessions.
  Service& service() { return service_; }
  void enter(const std::shared_ptr<Session>& session);
  void leave(Session* session);
  void count_answer() { answered_.fetch_add(1); }
  void count_cut() { cut_.fetch_add(1); }

 private:
  void accept();
  void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  // Out of descriptors: waits before the next accept instead of failing it again at once.
  void back_off(const boost::system::error_code& ec);
  void take_waiting();

  boost::asio::io_context& io_;
  Service& service_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint accepted_peer_;  // the pending accept's client, as accept saw it
  boost::asio::steady_timer retry_;               // on the acceptor's strand
  bool accepting_ = false;                        // an accept is pending or waits for its retry
  bool backing_off_ = false;  // since accept last failed for want of descriptors
  std::atomic<bool> draining_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> answered_{0};
  std::atomic<uint64_t> cut_{0};
  mutable std::mutex mutex_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  std::function<void()> drained_;
};

}  // namespace jqr::service
