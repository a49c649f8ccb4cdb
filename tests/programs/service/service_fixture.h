// A running `jqr18t serve` on a free port of the loopback, and HTTP clients to talk to it.
// After each test the server is stopped with SIGTERM and must end with 0, leaving nothing in
// TMPDIR.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"

namespace jqr::test {

class ServerProcess {
 public:
  // Starts the server with `options` after "serve --listen 127.0.0.1:0" (or after "serve" when
  // they name an address of their own) and waits until it
  // listens; TMPDIR is `tmpdir`.  With `file_size_limit`, writes past that many bytes fail
  // (EFBIG), as on a full disk.  With `descriptor_limit`, the server runs under prlimit
  // --nofile=N.
  ServerProcess(const std::vector<std::string>& options, const std::string& tmpdir,
                long file_size_limit = 0, long descriptor_limit = 0);
  // Stops reading the server's standard error and closes it, as a terminal that went away.
  void close_err();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool listening() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends the signal and waits for the end: the exit status, or 128 + signal.
  int stop(int signal = SIGTERM);
  // Sends SIGTERM and returns once the server says it stops.
  bool begin_stop();
  // Waits for the end of a server that stops by itself: the exit status, or 128 + signal.
  int wait();
  bool running() const { return pid_ > 0; }
  std::string err() const;         // standard error so far
  long resident_kib() const;       // VmRSS
  long peak_resident_kib() const;  // VmHWM
  double cpu_seconds() const;      // user and system time so far

 private:
  void collect(int fd);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int err_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string err_;
};

struct HttpAnswer {
  bool sent = false;     // the request was written whole
  unsigned status = 0;   // 0: no complete answer came
  std::string reason;    // the status line's phrase
  bool cut_off = false;  // part of an answer came, and then the connection ended
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One connection, kept open from request to request.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port);
  ~HttpClient();
  HttpAnswer send(const std::string& method, const std::string& target,
                  const std::string& body = {}, const Headers& headers = {});
  bool open() const;
  // The server has closed its side (what a client sees before it sends on a kept connection).
  bool closed_by_peer() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
HttpAnswer ask(uint16_t port, const std::string& method, const std::string& target,
               const std::string& body = {}, const Headers& headers = {});

// A plain socket to the server, for requests that are not well formed.
class RawConnection {
 public:
  // To the loopback address of IPv4, or of IPv6; not open when it cannot connect.
  explicit RawConnection(uint16_t port, bool ipv6 = false);
  bool connected() const { return fd_ >= 0; }
  ~RawConnection();
  bool send(const std::string& bytes);
  void stop_sending();  // a half close: the server reads the end of the stream
  void reset();         // gone at once: the server's next write or read fails
  // Everything until the server closes the connection or `seconds` pass.
  std::string receive_all(double seconds);
  // Appends what comes next, waiting up to `seconds`; false once the server has closed its side
  // (or nothing came in time).
  bool receive_more(std::string& received, double seconds);
  // How the connection ends, reading (and dropping) what comes until then: 0 for the server's
  // orderly end, the errno of a reset or other failure, -1 when it has not ended in `seconds`.
  int how_it_ends(double seconds);
  // Whether the server has closed its side, waiting up to `seconds`.
  bool closed_by_server(double seconds);
  void close();

 private:
  int fd_ = -1;
};

// The value of a sample line of Prometheus' text format ("name{labels} value"), or -1.
double metric(const std::string& text, const std::string& series);

class ServiceTest : public ProgramTest {
 protected:
  void TearDown() override;

  // Starts the server (stopping one that runs); its port.
  uint16_t start(const std::vector<std::string>& options = {"-j", "2"}, long file_size_limit = 0);
  // The service's own folder in TMPDIR: exactly one, holding no file of a request; the
  // folders of connections still open are empty.
  void expect_no_request_files() const;
  // Once every connection has closed, their folders have gone too.
  void expect_no_connection_folders() const;
  // Waits until no request is in flight but the one that asks, as after clients that left
  // with requests under way.
  void settle() const;
  // The intermediate document of a sample in examples/, encoded by the program.
  std::string sample(const std::string& name);
  // What `jqr18t convert` makes of `document`: its exit status and output.
  ProgramRun convert_with_program(const std::string& document,
                                  const std::vector<std::string>& options = {});

  std::unique_ptr<ServerProcess> server;
  uint16_t port = 0;
};

}  // namespace jqr::test
