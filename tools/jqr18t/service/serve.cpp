// Starting and stopping the service: its folder, the conversion slots, the listening socket
// and the threads; SIGTERM and SIGINT stop accepting, let the requests in flight finish within
// the grace period, and end the run with 0 (13 when the stop cut some short); SIGHUP opens the
// access log again, as after it was rotated.
#include "service/serve.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/exit_status.h"
#include "common/file_io.h"
#include "common/messages.h"
#include "service/http_server.h"

namespace jqr::service {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr unsigned kQueuePerWorker = 4;
constexpr unsigned kShortestQueue = 64;
constexpr unsigned kLargestIoThreads = 4;
constexpr unsigned kWorkersPerIoThread = 4;
// Descriptors kept aside: the process's own (standard streams, the listening socket, epoll,
// its folder, fonts) and, for each worker, the files of a conversion and of its answer.
constexpr uint64_t kReservedDescriptors = 32;
constexpr uint64_t kDescriptorsPerWorker = 8;
constexpr uint64_t kDescriptorsPerConnection = 3;

// The soft limit on descriptors raised to the hard one (nothing here uses select), and what
// it is then.
uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

std::chrono::milliseconds milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// The address to listen on; for no host, every address of both families, on one socket that
// takes IPv4 connections too.
std::optional<tcp::endpoint> resolve(const Listen& listen) {
  if (listen.host.empty()) return tcp::endpoint(tcp::v6(), listen.port);
  net::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const std::string& host = listen.host;
  const auto found = resolver.resolve(host, std::to_string(listen.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    std::fprintf(stderr, "jqr18t: cannot find the address '%s': %s\n", host.c_str(),
                 ec ? ec.message().c_str() : "no address");
    return std::nullopt;
  }
  return found.begin()->endpoint();
}

std::string url_of(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(endpoint.port()) + "/";
}

// Runs the service on its I/O threads until the stop has drained it.  The signals, the grace
// period and the end of the draining meet on one strand, whichever threads they come on.
class Running {
 public:
  Running(const ServeOptions& o, Service& service, const tcp::endpoint& endpoint)
      : options_(o),
        stop_strand_(net::make_strand(io_)),
        server_(io_, service, endpoint),
        signals_(stop_strand_, SIGINT, SIGTERM),
        hangup_(stop_strand_, SIGHUP),
        grace_(stop_strand_),
        pool_(service.pool),
        log_(service.log) {}

  tcp::endpoint endpoint() const { return server_.local_endpoint(); }

  void run() {
    server_.start();
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) begin_stop();
    });
    reopen_on_hangup();
    // A conversion runs on the thread that read its body, so a thread for each slot, and a few
    // more that are never all converting: they read, write and answer /healthz meanwhile.
    const unsigned threads = static_cast<unsigned>(pool_.size()) +
                             std::clamp(options_.jobs / kWorkersPerIoThread, 1u, kLargestIoThreads);
    std::vector<std::thread> io_threads;
    for (unsigned i = 1; i < threads; ++i) io_threads.emplace_back([this] { io_.run(); });
    io_.run();
    for (std::thread& t : io_threads) t.join();
    // What the watchdog still answers after a forced stop goes to closed connections; running
    // it ends those sessions here, while the server they belong to is still there.
    pool_.stop();
    io_.restart();
    io_.run();
  }

  uint64_t answered() const { return server_.answered(); }
  uint64_t cut() const { return server_.cut(); }

 private:
  void reopen_on_hangup() {
    hangup_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (const int error = log_.reopen(); error != 0) {
        std::fprintf(stderr,
                     "jqr18t: cannot open the access log %s again: %s; it goes on in "
                     "the file it was\n",
                     cli::quoted_path(options_.access_log, true).c_str(),
                     cli::error_text(error).c_str());
      }
      reopen_on_hangup();
    });
  }

  // /readyz fails at once, so that a balancer stops sending; the listener stays open for the
  // drain delay, while the balancer notices, then closes; the grace period starts there.
  void begin_stop() {
    server_.drain();
    std::fprintf(stderr,
                 "jqr18t: stopping: /readyz answers 503; closing the listener in %g s; "
                 "%zu connections open\n",
                 options_.drain_delay, server_.sessions());
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) end_now();
    });
    grace_.expires_after(milliseconds(options_.drain_delay));
    grace_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) close_listener();
    });
  }

  void close_listener() {
    std::fprintf(stderr, "jqr18t: no new connections; %zu open\n", server_.sessions());
    grace_.expires_after(milliseconds(options_.grace));
    grace_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // drained in time
      std::fprintf(stderr, "jqr18t: the grace period is over\n");
      end_now();
    });
    server_.stop([this] {
      net::post(stop_strand_, [this] {
        grace_.cancel();
        signals_.cancel();
        hangup_.cancel();
      });
    });
  }

  // A second signal, or the end of the grace period: what is still open is closed.
  void end_now() {
    std::fprintf(stderr, "jqr18t: closing %zu connections\n", server_.sessions());
    grace_.cancel();
    signals_.cancel();
    hangup_.cancel();
    pool_.cancel_all();
    if (!server_.stopping()) server_.stop([] {});
    server_.close_all();
  }

  const ServeOptions& options_;
  net::io_context io_;
  net::strand<net::io_context::executor_type> stop_strand_;
  HttpServer server_;
  net::signal_set signals_;
  net::signal_set hangup_;
  net::steady_timer grace_;
  ConversionPool& pool_;
  const AccessLog& log_;
};

}  // namespace

std::optional<Listen> parse_listen(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    // An IPv6 address, and nothing else, goes in brackets.
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    net::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  return Listen{std::string(host), static_cast<uint16_t>(value)};
}

std::optional<uint64_t> parse_size(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc()) return std::nullopt;
  const std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  static constexpr std::pair<std::string_view, unsigned> kUnits[] = {
      {"", 0}, {"K", 10}, {"M", 20}, {"G", 30}, {"k", 10}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
  for (const auto& [name, shift] : kUnits) {
    if (unit != name) continue;
    if (value == 0 || value > (kLargestBody >> shift)) return std::nullopt;
    return value << shift;
  }
  return std::nullopt;
}

std::string seconds_problem(const std::string& text, double lowest) {
  // Decimal only: strtod would take hexadecimal and a leading space, and the general format an
  // exponent.
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (!text.empty() && error == std::errc() && end == text.data() + text.size() &&
      value >= lowest && value <= kLongestTime) {
    return {};
  }
  char range[64];
  std::snprintf(range, sizeof range, "%g to %g", lowest, kLongestTime);
  return "takes seconds from " + std::string(range) + " (a day), not '" + text + "'";
}

size_t default_max_connections(uint64_t descriptors, unsigned jobs) {
  const uint64_t reserved = kReservedDescriptors + kDescriptorsPerWorker * jobs;
  const uint64_t left = descriptors > reserved ? descriptors - reserved : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(left / kDescriptorsPerConnection, 1, 1 << 20));
}

int run_serve(const ServeOptions& o) {
  // A standard error that went away (a closed terminal, a log reader that stopped) must not end
  // the service as it writes a line; the sockets never raise SIGPIPE themselves.
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f, a unit's LimitFSIZE) must fail the request whose file reached
  // it, with 507, and not end the service for every other client.
  std::signal(SIGXFSZ, SIG_IGN);
  ServerFolder folder;
  if (const auto error = folder.create()) {
    std::fprintf(stderr, "jqr18t: cannot create the service's folder in %s: %s\n",
                 cli::quoted_path(error->path, true).c_str(),
                 cli::error_text(error->error).c_str());
    return cli::kCannotStart;
  }
  const unsigned queue = o.queue > 0 ? o.queue : std::max(kShortestQueue, o.jobs * kQueuePerWorker);
  ConversionPool pool(o.jobs, queue);
  if (pool.size() == 0) {
    std::fprintf(stderr, "jqr18t: not enough memory for a conversion\n");
    return cli::kCannotStart;
  }
  Metrics metrics;
  AccessLog log;
  if (const int error = log.open(o.access_log); error != 0) {
    std::fprintf(stderr, "jqr18t: cannot open the access log %s: %s\n",
                 cli::quoted_path(o.access_log, true).c_str(), cli::error_text(error).c_str());
    return cli::kCannotStart;
  }
  const uint64_t descriptors = raise_descriptor_limit();
  const size_t connections =
      o.max_connections > 0 ? o.max_connections : default_max_connections(descriptors, o.jobs);
  Service service{.limits = {.max_bytes = o.max_bytes,
                             .timeout = milliseconds(o.timeout),
                             .head_timeout = milliseconds(o.head_timeout),
                             .read_timeout = milliseconds(o.read_timeout),
                             .max_connections = connections},
                  .folder = folder,
                  .pool = pool,
                  .metrics = metrics,
                  .log = log};
  const auto endpoint = resolve({o.host, o.port});
  if (!endpoint) return cli::kCannotStart;
  std::optional<Running> running;
  try {
    try {
      running.emplace(o, service, *endpoint);
    } catch (const boost::system::system_error& e) {
      // A machine without IPv6 has every address in IPv4 alone.
      if (!o.host.empty() || e.code() != net::error::address_family_not_supported) throw;
      running.emplace(o, service, tcp::endpoint(tcp::v4(), o.port));
    }
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "jqr18t: cannot listen on %s: %s\n", url_of(*endpoint).c_str(),
                 e.code().message().c_str());
    return cli::kCannotStart;
  }
  const tcp::endpoint bound = running->endpoint();
  std::fprintf(stderr, "jqr18t: listening on %s%s with %zu workers, up to %zu connections\n",
               url_of(bound).c_str(),
               o.host.empty() ? (bound.address().is_v6() ? " (every address, IPv6 and IPv4)"
                                                         : " (every address)")
                              : "",
               pool.size(), connections);
  running->run();
  if (running->cut() > 0) {
    std::fprintf(stderr,
                 "jqr18t: stopped after answering %llu requests; %llu were cut short by the "
                 "stop\n",
                 static_cast<unsigned long long>(running->answered()),
                 static_cast<unsigned long long>(running->cut()));
    return JQRT_ABORTED;
  }
  std::fprintf(stderr, "jqr18t: stopped after answering %llu requests\n",
               static_cast<unsigned long long>(running->answered()));
  return 0;
}

}  // namespace jqr::service
