// The server as a child process, and the clients: Boost.Beast for well-formed HTTP, a plain
// socket for everything else.
#include "service_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "program_runner.h"

// Runs the server under test as a child process, talks to it over loopback TCP, and gives tests
// helpers to check its answers, metrics and leftover files. A background thread gathers the
// child's standard error into a string under a mutex; the foreground learns the port from that
// text and, later, that a stop has begun. The child's pid is the shared state of its life: it goes
// to -1 once the process is reaped, so nothing signals or waits for it twice. Requests go either
// through an HTTP client that parses answers or through a bare socket that can send any bytes and
// observe how the connection ends. The fixture on top stops a running server before it starts the
// next, and expects exit status 0 each time.
extern char** environ;

namespace jqr::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

// The result points into the given strings and ends with the null that exec-style calls need, so
// the strings must outlive it and stay unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

std::string lower(std::string text) {
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Returns once the child has logged its port, has died, or the start limit has passed. In the last
// case the child is still running and the destructor or stop() ends it.
ServerProcess::ServerProcess(const std::vector<std::string>& options, const std::string& tmpdir,
                             long file_size_limit, long descriptor_limit) {
  std::vector<std::string> args;
  if (descriptor_limit > 0) {
    // prlimit sets the limit on itself and then execs the server, so the limit holds from the
    // server's first instruction and pid_ is still the server's own.
    args = {"/usr/bin/prlimit", "--nofile=" + std::to_string(descriptor_limit), "--"};
  }
  args.insert(args.end(), {program_path(), "serve"});
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the real one is read
  // from the log below. Only a separate "--listen" element counts as the caller's own choice.
  if (std::find(options.begin(), options.end(), "--listen") == options.end()) {
    args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  }
  args.insert(args.end(), options.begin(), options.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited TMPDIR is left out, because with two entries of one name the first would
    // usually win over the one appended below.
    if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
  }
  env.push_back("TMPDIR=" + tmpdir);
  int err_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child, while the copy dup2 makes on its standard
  // error stays open. The parent closes its own writing end after the spawn; otherwise the reader
  // would never see the end of the stream.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto argv = pointers(args);
  auto envp = pointers(env);
  // SIGXFSZ keeps its default action here: the server must ignore it itself, as it must when
  // whoever starts it leaves the default in place.
  const int spawned = ::posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data());
  // posix_spawn has no attribute for resource limits, so this one is set from outside on the child
  // that has just started.
  if (spawned == 0 && file_size_limit > 0) {
    const rlimit limit{.rlim_cur = static_cast<rlim_t>(file_size_limit),
                       .rlim_max = static_cast<rlim_t>(file_size_limit)};
    ::prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr);
  }
  posix_spawn_file_actions_destroy(&files);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(err_pipe[0]);
    return;
  }
  err_fd_ = err_pipe[0];
  // The descriptor goes to the thread by value: collect() owns and closes it, while err_fd_ serves
  // as the flag by which close_err() asks the thread to finish.
  reader_ = std::thread([this, fd = err_pipe[0]] { collect(fd); });
  const std::regex listening("listening on http://[^ ]*:([0-9]+)/");
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch found;
    const std::string text = err();
    if (std::regex_search(text, found, listening)) {
      port_ = static_cast<uint16_t>(std::stoi(found[1]));
      return;
    }
    int status = 0;
    // A child that exits before it listens is reaped here, so a bad option ends the wait at once
    // instead of after the full limit.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The order matters: the child's death closes the writing end of the pipe, which lets the reader
// finish and be joined. Destroying a thread that is still joinable would terminate the test
// program.
ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

// Runs on the reader thread until the pipe ends, a read fails, or close_err() asks it to stop.
void ServerProcess::collect(int fd) {
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit lets the thread notice close_err() even when the server writes nothing. The
    // flag is looked at only after such a quiet spell, so output already waiting is taken first.
    if (::poll(&p, 1, 50) == 0) {
      std::lock_guard lock(mutex_);
      if (err_fd_ < 0) break;  // close_err(): the reading end goes now
      continue;
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    err_.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
}

// On return the pipe has no reading end left, so the server's next write to standard error fails.
// The text gathered so far stays available through err(). The lock is released before the join
// because the thread needs it to see the flag.
void ServerProcess::close_err() {
  {
    std::lock_guard lock(mutex_);
    err_fd_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

std::string ServerProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// Gives the exit status, or 128 plus the signal number if a signal ended the server: SIGKILL, 9,
// gives 137. With no process to stop it gives -1.
int ServerProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  // Where a signal may be lost (kInterruptRepeat), it is sent again only while the server has
  // not said, a second after it, that it stops: a second signal it has seen would close
  // everything at once.
  while (kInterruptRepeat.count() != 0 && still_running(pid_) &&
         err().find("jqr18t: stopping:") == std::string::npos) {
    std::this_thread::sleep_for(4 * kInterruptRepeat);
    if (err().find("jqr18t: stopping:") == std::string::npos) ::kill(pid_, signal);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // Joining after the server's end means that err() holds everything it wrote by the time this
  // returns.
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// For "VmRSS:     5120 kB" the text after the field is parsed as 5120, since stol skips the
// leading blanks and stops at the unit. A missing line or a process that is gone gives -1.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

// Returns as soon as the server says it is stopping, while it may still be finishing its work, and
// false if that takes over 10 seconds or the process ends first. The process is not reaped here;
// wait() does that without sending the further signal that stop() would.
bool ServerProcess::begin_stop() {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ::kill(pid_, SIGTERM);
  while (err().find("jqr18t: stopping:") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !still_running(pid_)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Where a signal may be lost, it is sent again until the server has seen one.
    if (kInterruptRepeat.count() != 0 && err().find("jqr18t: stopping:") == std::string::npos) {
      std::this_thread::sleep_for(kInterruptRepeat);
      if (err().find("jqr18t: stopping:") == std::string::npos) ::kill(pid_, SIGTERM);
    }
  }
  return true;
}

// Sends no signal and has no time limit, so it blocks until the server exits by itself. The result
// is coded as in stop().
int ServerProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long ServerProcess::resident_kib() const {
  return status_kib(pid_, "VmRSS:");
}

long ServerProcess::peak_resident_kib() const {
  return status_kib(pid_, "VmHWM:");
}

double ServerProcess::cpu_seconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command's name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  // The first field here is the process state, the third in the file, so f[11] and f[12] are the
  // user and system times in clock ticks. At 100 ticks a second, 150 and 50 give 2.0 seconds.
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  if (f.size() < 13) return -1;
  return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct HttpClient::Impl {
  net::io_context io;
  beast::tcp_stream stream{io};
  // Kept for the life of the connection, because a read may take in bytes beyond the answer it was
  // meant for.
  beast::flat_buffer buffer;
  bool connected = false;
};

// A failed connection does not throw; open() reports it.
HttpClient::HttpClient(uint16_t port) : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  impl_->stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  impl_->connected = !ec;
}

HttpClient::~HttpClient() {
  beast::error_code ignored;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

void HttpClient::close() {
  beast::error_code ignored;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->stream.close();
}

bool HttpClient::open() const {
  return impl_->connected && impl_->stream.socket().is_open();
}

// Asks without waiting and without reading. Unread bytes count as closed too, so the answer means
// something only when the last response has been read in full and no more is due.
bool HttpClient::closed_by_peer() const {
  if (!open()) return true;
  pollfd p{impl_->stream.socket().native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN)) != 0;
}

// One exchange on the kept connection. A failed write leaves sent false; a failed read leaves sent
// true and the status unset. Either way the stream is closed, so open() turns false.
HttpAnswer HttpClient::send(const std::string& method, const std::string& target,
                            const std::string& body, const Headers& headers) {
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, "127.0.0.1");
  // insert keeps an earlier field of the same name where set would replace it, so a test can send
  // duplicate headers, even a second Host.
  for (const auto& [name, value] : headers) request.insert(name, value);  // twice, if given so
  request.body() = body;
  // This adds the Content-Length; GET and HEAD go without one unless the caller's headers supply
  // it.
  if (method != "GET" && method != "HEAD") request.prepare_payload();
  HttpAnswer answer;
  beast::error_code ec;
  impl_->stream.expires_after(std::chrono::seconds(120));
  http::write(impl_->stream, request, ec);
  if (ec) {
    impl_->stream.close();
    return answer;
  }
  answer.sent = true;
  http::response_parser<http::string_body> parser;
  // Beast's default body limit would turn a large answer into a read error.
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  // An answer to HEAD may announce a length but carries no body, and the parser would otherwise
  // wait for it.
  parser.skip(method == "HEAD");
  http::read(impl_->stream, impl_->buffer, parser, ec);
  if (ec) {
    // Tells an answer that broke off after its first bytes from a connection that ended with none.
    answer.cut_off = parser.got_some();
    impl_->stream.close();
    return answer;
  }
  const auto& response = parser.get();
  answer.status = response.result_int();
  answer.reason = std::string(response.reason());
  for (const auto& field : response) {
    // Names are stored in lower case, so tests look them up that way; of a repeated field the last
    // value stays.
    answer.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  }
  answer.body = response.body();
  if (!response.keep_alive()) impl_->stream.close();
  return answer;
}

HttpAnswer ask(uint16_t port, const std::string& method, const std::string& target,
               const std::string& body, const Headers& headers) {
  HttpClient client(port);
  return client.send(method, target, body, headers);
}

// After a failed connection fd_ is -1, and the other methods then do nothing or report failure.
RawConnection::RawConnection(uint16_t port, bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = htons(port);
  address6.sin6_addr = in6addr_loopback;
  const int connected =
      ipv6 ? ::connect(fd_, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
           : ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (connected != 0) close();
}

RawConnection::~RawConnection() {
  close();
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would kill the test program.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

// Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
// end.
void RawConnection::reset() {
  if (fd_ < 0) return;
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

// Closes only the sending half: the server sees the end of the input, and its answer can still be
// received.
void RawConnection::stop_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Collects bytes until the server ends the connection, an error occurs or the time is up. The
// result does not say which. The limit covers the whole call, not each read.
std::string RawConnection::receive_all(double seconds) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  return received;
}

// Appends one read of at most 65536 bytes and keeps what received already held. A timeout, an end
// and an error all give false.
bool RawConnection::receive_more(std::string& received, double seconds) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
  char chunk[1 << 16];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  received.append(chunk, static_cast<size_t>(n));
  return true;
}

// Gives 0 for an orderly end, the errno for a reset or other error, and -1 if the connection is
// still open when the time is up. Data arriving meanwhile is read and thrown away.
int RawConnection::how_it_ends(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) return errno;
    if (n > 0) continue;
    // The server's end came; a reset may follow it, for what the server did not read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // (A reset after an end the client has read shows as EPIPE.)
    if (::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) < 0 && errno != EAGAIN) return errno;
    return 0;
  }
  return -1;
}

// An orderly end and an error both count as closed; how_it_ends() tells them apart. Pending data
// is discarded on the way.
bool RawConnection::closed_by_server(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
  return false;
}

// A match counts only at the start of a line. Looking for "a_total" in "b_a_total 3" followed by
// the line "a_total 5", the match at 2 follows an underscore and is passed over; the one at 12
// gives 5. An absent series gives -1.
double metric(const std::string& text, const std::string& series) {
  for (size_t at = text.find(series + " "); at != std::string::npos;
       at = text.find(series + " ", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
  }
  return -1;
}

void ServiceTest::TearDown() {
  if (server) {
    // A test that has already reaped the server must reset the pointer itself, since stop() then
    // gives -1 and this check fails.
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
    server.reset();
  }
  ProgramTest::TearDown();
}

uint16_t ServiceTest::start(const std::vector<std::string>& options, long file_size_limit) {
  if (server) {
    // The old server has to be stopped here: the assignment below destroys it only after the new
    // one has been built, and both would share the same folder.
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
  }
  server = std::make_unique<ServerProcess>(options, tmp(), file_size_limit);
  EXPECT_TRUE(server->listening()) << server->err();
  port = server->port();
  return port;
}

// Connections may still be open, so their empty folders are allowed, but no file may be left in
// them or beside them.
void ServiceTest::expect_no_request_files() const {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(tmp())) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u) << "the service keeps one folder in TMPDIR";
  for (const auto& entry : fs::directory_iterator(folders[0])) {
    if (entry.path().filename() == ".jqr18t-owner") continue;
    std::error_code gone;  // a connection that has just closed takes its folder with it
    const bool folder = fs::is_directory(entry.path(), gone);
    if (gone) continue;
    EXPECT_TRUE(folder) << "left behind: " << entry.path();
    const bool empty = fs::is_empty(entry.path(), gone);
    EXPECT_TRUE(empty || gone) << "a connection's folder keeps files: " << entry.path();
  }
}

void ServiceTest::expect_no_connection_folders() const {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(tmp())) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u) << "the service keeps one folder in TMPDIR";
  // Folders go a little after their connections close, so this looks again for about 5 seconds
  // before it fails.
  for (int i = 0; i < 1000; ++i) {
    size_t left = 0;
    for (const auto& entry : fs::directory_iterator(folders[0])) {
      left += entry.path().filename() != ".jqr18t-owner";
    }
    if (left == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "a connection's folder outlived its connection";
}

void ServiceTest::settle() const {
  for (int i = 0; i < 2000; ++i) {
    const std::string m = ask(port, "GET", "/metrics").body;
    // The count of requests in flight is 1 at rest, because the request for the metrics is itself
    // being served. A failed request gives an empty body, hence -1 for each series, and is simply
    // tried again.
    if (metric(m, "jqr18t_http_requests_in_flight") == 1 && metric(m, "jqr18t_workers_busy") == 0 &&
        metric(m, "jqr18t_queue_length") == 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "requests still in flight after 10 s";
}

// Encodes the example's notation with the program itself and gives the resulting bytes.
std::string ServiceTest::sample(const std::string& name) {
  const std::string notation = std::string(JQR_SOURCE_DIR) + "/examples/" + name + ".jqn";
  EXPECT_EQ(run({"encode", notation, "-o", name + ".int"}).status, 0);
  return read(name + ".int");
}

ProgramRun ServiceTest::convert_with_program(const std::string& document,
                                             const std::vector<std::string>& options) {
  write("by-program.int", document);
  std::vector<std::string> args{"convert", "by-program.int", "by-program.dif"};
  args.insert(args.end(), options.begin(), options.end());
  ProgramRun r = run(args);
  // The output file's contents replace whatever the program printed; no file gives an empty
  // string.
  r.out = exists("by-program.dif") ? read("by-program.dif") : std::string();
  // Without this, a later conversion that fails would seem to have produced this one's output.
  std::filesystem::remove(at("by-program.dif"));
  return r;
}

}  // namespace jqr::test
