// jqr18t serve under load: wrk's connections posting the letter get nothing but complete,
// correct answers while the server's memory stays put; clients that send garbage, stall or go
// away mid-request hold up no one and leave nothing; SIGTERM under load answers every request
// the server took.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <regex>

#include "service_fixture.h"
#include "support/random_documents.h"

extern char** environ;

namespace jqr::test {
namespace {

using namespace std::chrono_literals;

// The suite's run is short; scripts/bench-service.sh runs the same load for longer.
int load_seconds() {
  const char* seconds = std::getenv("JQR_SERVICE_LOAD_SECONDS");
  return seconds != nullptr ? std::max(2, std::atoi(seconds)) : 3;
}

// Posts the file at JQR_BODY and counts every answer whose status is not 200 or whose body
// is not the file at JQR_EXPECTED.
constexpr char kWrkScript[] = R"(
local function slurp(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end
wrk.method = "POST"
wrk.body = slurp(os.getenv("JQR_BODY"))
local expected = slurp(os.getenv("JQR_EXPECTED"))
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) wrong = 0 end
function response(status, headers, body)
  if status ~= 200 or body ~= expected then wrong = wrong + 1 end
end
function done(summary, latency, requests)
  local wrong = 0
  for _, t in ipairs(threads) do wrong = wrong + t:get("wrong") end
  local e = summary.errors
  io.write(string.format("answers %d wrong %d errors %d %d %d %d %d\n", summary.requests, wrong,
                         e.connect, e.read, e.write, e.status, e.timeout))
end
)";

// Runs wrk to the end; its standard output.
std::string run_wrk(const std::vector<std::string>& args, const std::string& out_path) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "wrk", &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return {};
  ::waitpid(pid, nullptr, 0);
  std::ifstream in(out_path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool have_wrk() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::string(dir) + "/wrk").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A sanitizer keeps freed memory aside for a while and has shadow memory of its own: the
// resident size of a sanitized server says nothing about the server's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

class ServiceLoadTest : public ServiceTest {};

TEST_F(ServiceLoadTest, WrkPostingTheLetterGetsOnlyCorrectAnswersAndMemoryStaysPut) {
  if (!have_wrk()) GTEST_SKIP() << "wrk is not installed (scripts/setup.sh installs it)";
  start({"-j", "4"});
  const std::string letter = sample("letter");
  write("expected.dif", convert_with_program(letter).out);
  write("load.lua", kWrkScript);
  ::setenv("JQR_BODY", at("letter.int").c_str(), 1);
  ::setenv("JQR_EXPECTED", at("expected.dif").c_str(), 1);
  long after_first_second = -1;
  std::thread sampler([&] {
    std::this_thread::sleep_for(1s);
    after_first_second = server->resident_kib();
  });
  const std::string out =
      run_wrk({"wrk", "-t", "4", "-c", "64", "-d", std::to_string(load_seconds()) + "s", "-s",
               at("load.lua"), "http://127.0.0.1:" + std::to_string(port) + "/convert"},
              at("wrk.out"));
  sampler.join();
  const long at_the_end = server->resident_kib();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("answers (\\d+) wrong (\\d+) errors (\\d+) (\\d+) "
                                           "(\\d+) (\\d+) (\\d+)")))
      << out;
  EXPECT_GT(std::stol(m[1]), 1000) << out;
  EXPECT_EQ(m[2], "0") << "answers that were not 200 with the program's bytes\n" << out;
  for (int i = 3; i <= 7; ++i)
    EXPECT_EQ(m[i], "0") << "connect, read, write, status, timeout\n" << out;
  // The same within what the allocator keeps in hand: a tenth, and a few megabytes.
  if (!kSanitized) {
    EXPECT_LE(at_the_end, after_first_second + after_first_second / 10 + 4096)
        << "resident KiB after the first second " << after_first_second << ", at the end "
        << at_the_end;
  }
  std::cout << "wrk: " << out << "resident KiB after 1 s: " << after_first_second
            << ", at the end: " << at_the_end << "\n";
  settle();
  expect_no_request_files();
}

// Clients that misbehave, each in its own way, while a well-behaved one keeps converting.
TEST_F(ServiceLoadTest, BadRequestsHoldUpNoOneAndLeaveNothing) {
  start({"-j", "2", "--read-timeout", "2", "--max-bytes", "1M"});
  const std::string letter = sample("letter");
  const std::string expected = convert_with_program(letter).out;
  std::atomic<bool> done{false};
  std::atomic<int> good{0}, bad{0};
  std::thread well_behaved([&] {
    HttpClient client(port);
    while (!done) {
      const HttpAnswer a = client.send("POST", "/convert", letter);
      (a.status == 200 && a.body == expected ? good : bad)++;
    }
  });
  auto answered = [&](int before) {
    for (int i = 0; i < 500 && good <= before; ++i) std::this_thread::sleep_for(2ms);
    return good > before;
  };

  // One byte a second: the server gives up on the request's head after its read time-out, and
  // answers others all the while.
  std::thread slow([&] {
    RawConnection c(port);
    const std::string head = "POST /convert HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nAB";
    for (size_t i = 0; i < head.size(); ++i) {
      if (!c.send(head.substr(i, 1))) return;
      if (c.closed_by_server(1)) return;
    }
    ADD_FAILURE() << "the slow client was never cut off";
  });

  std::mt19937 random(17);
  const char* paths[] = {"/convert", "/preview", "/show"};
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    std::string body(random() % 5000, '\0');
    for (char& c : body) c = static_cast<char>(random());
    const HttpAnswer a = ask(port, "POST", paths[i % 3], body);
    EXPECT_TRUE(a.status == 200 || a.status == 422) << a.status << " " << a.body;
  }
  for (const size_t cut : {size_t{0}, size_t{1}, letter.size() / 2, letter.size() - 1}) {
    SCOPED_TRACE(cut);
    RawConnection half_closed(port);
    half_closed.send("POST /convert HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(letter.size()) + "\r\n\r\n" + letter.substr(0, cut));
    half_closed.stop_sending();
    EXPECT_TRUE(half_closed.closed_by_server(5));
    RawConnection gone(port);
    gone.send("POST /preview HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
              letter.substr(0, cut));
    gone.close();
    RawConnection waiting(port);  // waits for 100 Continue, and goes before it comes
    waiting.send(
        "POST /convert HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Length: 10\r\n\r\n" +
        letter.substr(0, std::min<size_t>(cut, 10)));
    waiting.reset();
  }
  for (const std::string& garbage :
       {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
        std::string("GET / HTTP/9.9\r\n\r\n"),
        std::string("POST /convert HTTP/1.1\r\n"
                    "Content-Length: -5\r\n\r\n"),
        std::string("GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'y'))}) {
    RawConnection c(port);
    c.send(garbage);
    const std::string answer = c.receive_all(5);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ") || answer.starts_with("HTTP/1.1 431 "))
        << answer.substr(0, 200);
  }
  const int before_slow_ends = good;
  EXPECT_TRUE(answered(before_slow_ends)) << "others are answered while the slow client stalls";
  slow.join();
  done = true;
  well_behaved.join();
  EXPECT_GT(good, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ask(port, "GET", "/healthz").status, 200u);
  settle();
  expect_no_request_files();
}

// An answer read as it comes and kept only as a size and a hash, as a client that saves a large
// answer to a file would.
struct Streamed {
  unsigned status = 0;
  uint64_t size = 0;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  std::string start;                       // its first bytes
  void take(std::string_view bytes) {
    if (start.size() < 4096) start.append(bytes.substr(0, 4096 - start.size()));
    size += bytes.size();
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
};

Streamed post_streamed(uint16_t port, const std::string& path, const std::string& body) {
  Streamed answer;
  RawConnection c(port);
  if (!c.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n") ||
      !c.send(body)) {
    return answer;
  }
  std::string received;
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos && c.receive_more(received, 120)) {
    head_end = received.find("\r\n\r\n");
  }
  if (head_end == std::string::npos) return answer;
  answer.status = static_cast<unsigned>(std::stoi(received.substr(9, 3)));
  answer.take(std::string_view(received).substr(head_end + 4));
  for (std::string more; c.receive_more(more, 120); more.clear()) answer.take(more);
  return answer;
}

Streamed streamed_file(const std::string& path) {
  Streamed s;
  std::ifstream in(path, std::ios::binary);
  std::string piece(1 << 16, '\0');
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    s.take(std::string_view(piece.data(), static_cast<size_t>(in.gcount())));
  }
  return s;
}

// Eight 60 MB bodies at once, whose notation is five times their size: the answers are sent
// from files as they were written, so the service's memory is a constant, not a multiple of
// the bodies.  (A heavy test: 480 MB in and 1.2 GB out over the loopback.)
TEST_F(ServiceLoadTest, LargeBodiesAtOnceKeepMemoryBounded) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory is not the service's";
  const char* jobs = std::getenv("JQR_SERVICE_MEMORY_JOBS");
  start({"-j", jobs != nullptr ? jobs : "4"});
  const std::string body(60 << 20, '\x80');
  write("big.int", body);
  ProgramSpec shown = spec({"show", "big.int"});
  shown.stdout_path = at("big.txt");
  ASSERT_EQ(run_program(shown).status, 0);
  const Streamed expected_show = streamed_file(at("big.txt"));
  std::filesystem::remove(at("big.txt"));
  write("document", body);  // the page's title is the file's name; the service's is this
  ProgramSpec previewed = spec({"show", "--html", "document"});
  previewed.stdout_path = at("big.html");
  run_program(previewed);
  const Streamed expected_preview = streamed_file(at("big.html"));
  std::vector<Streamed> answers(8);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back(
        [&, i] { answers[i] = post_streamed(port, i % 2 ? "/preview" : "/show", body); });
  }
  for (std::thread& t : clients) t.join();
  const long peak = server->peak_resident_kib();
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    const Streamed& expected = i % 2 ? expected_preview : expected_show;
    ASSERT_EQ(answers[i].status, 200u) << answers[i].start.substr(0, 300);
    EXPECT_EQ(answers[i].size, expected.size);
    EXPECT_EQ(answers[i].hash, expected.hash) << "the program's bytes";
  }
  std::cout << "peak resident memory: " << peak / 1024 << " MiB at -j " << (jobs ? jobs : "4")
            << "\n";
  EXPECT_LE(peak, 256 * 1024) << "KiB at the peak";
  expect_no_request_files();
}

// 400 idle connections to a service allowed 300 descriptors: by its own connection limit, or
// by accept failing when the limit is set past what the descriptors allow, it waits for a
// connection to close instead of spinning on the listening socket, and serves again once they
// go.
TEST_F(ServiceLoadTest, OutOfDescriptorsItWaitsInsteadOfSpinning) {
  for (const bool past_the_descriptors : {false, true}) {
    // The sanitizers' own checks need descriptors (UndefinedBehaviorSanitizer tests whether
    // memory can be read through a pipe): with none left they report faults that are not there.
    if (past_the_descriptors && kSanitized) continue;
    SCOPED_TRACE(past_the_descriptors ? "--max-connections 1000" : "the default limit");
    std::vector<std::string> options{"-j", "2"};
    if (past_the_descriptors) options.insert(options.end(), {"--max-connections", "1000"});
    server = std::make_unique<ServerProcess>(options, tmp(), 0, 300);
    ASSERT_TRUE(server->listening()) << server->err();
    port = server->port();
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<RawConnection>(port));
    std::this_thread::sleep_for(500ms);
    const double before = server->cpu_seconds();
    std::this_thread::sleep_for(2s);
    const double used = server->cpu_seconds() - before;
    EXPECT_LE(used, 0.05 * 2) << "seconds of CPU in 2 s with 400 idle connections";
    const std::string err = server->err();
    if (past_the_descriptors) {
      const size_t said = err.find("cannot accept a connection");
      EXPECT_NE(said, std::string::npos) << err;
      EXPECT_EQ(err.find("cannot accept a connection", said + 1), std::string::npos)
          << "said once: " << err;
    } else {
      EXPECT_NE(err.find("up to 84 connections"), std::string::npos) << err;
      EXPECT_EQ(err.find("cannot accept"), std::string::npos) << err;
    }
    idle.clear();
    const HttpAnswer after = ask(port, "POST", "/convert", "AB");
    EXPECT_EQ(after.status, 200u) << "served again once they went";
    std::cout << "CPU with 400 idle connections: " << used << " s in 2 s\n";
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
    server.reset();
  }
}

uint64_t answered_by(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("stopped after answering (\\d+) requests"))) return 0;
  return std::stoull(m[1]);
}

// 48 keep-alive clients post the letter while the service is replaced twice: a new one starts,
// the clients are pointed at it, and the old one gets SIGTERM.  Every request a client sent
// whole on a connection it had not seen closed is answered, and the answers counted by the
// clients are the ones the three services say they gave.
TEST_F(ServiceLoadTest, TwoStopsUnderKeepAliveClientsLoseNoRequest) {
  const std::string letter = sample("letter");
  const std::string expected = convert_with_program(letter).out;
  std::vector<std::unique_ptr<ServerProcess>> servers;
  auto start_one = [&](const char* drain_delay) {
    servers.push_back(std::make_unique<ServerProcess>(
        std::vector<std::string>{"-j", "4", "--drain-delay", drain_delay}, tmp()));
    EXPECT_TRUE(servers.back()->listening()) << servers.back()->err();
    return servers.back()->port();
  };
  std::atomic<uint16_t> current{start_one("0")};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> answered{0}, lost{0}, cut_off{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 48; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        HttpClient client(current);
        if (!client.open()) {
          std::this_thread::sleep_for(1ms);  // refused: the old one has closed its listener
          continue;
        }
        while (!done && !client.closed_by_peer()) {
          const HttpAnswer a = client.send("POST", "/convert", letter);
          if (a.cut_off) ++cut_off;
          if (a.sent && a.status == 0 && !a.cut_off) ++lost;
          if (a.status == 0) break;
          (a.status == 200 && a.body == expected ? answered : wrong)++;
        }
      }
    });
  }
  auto load_for = [&](uint64_t more) {
    const uint64_t until = answered + more;
    for (int i = 0; i < 3000 && answered < until; ++i) std::this_thread::sleep_for(2ms);
  };
  load_for(2000);
  for (const char* drain_delay : {"0.3", "0"}) {
    ServerProcess& old = *servers.back();
    current = start_one(drain_delay);
    EXPECT_EQ(old.stop(SIGTERM), 0) << old.err();
    load_for(2000);
  }
  done = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(servers.back()->stop(SIGTERM), 0) << servers.back()->err();
  uint64_t said = 0;
  for (const auto& server : servers) said += answered_by(server->err());
  std::cout << "answered " << answered << " over two stops; lost " << lost << ", cut off "
            << cut_off << "\n";
  EXPECT_GT(answered, 4000u);
  EXPECT_EQ(lost, 0u) << "requests sent whole and never answered";
  EXPECT_EQ(cut_off, 0u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(said, answered.load()) << "the answers the services say they gave";
  servers.clear();
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

// Clients keep posting on connections of their own; SIGTERM comes in the middle.  Every
// request the server took gets its whole answer: the complete answers the clients count are
// the answers the server says it gave, and no client sees an answer cut off.
TEST_F(ServiceLoadTest, SigtermUnderLoadAnswersEveryRequestTaken) {
  start({"-j", "4", "--grace", "20", "--max-bytes", "16M"});
  const std::string document = random_document(5, 1 << 20);
  const ProgramRun expected = convert_with_program(document);
  ASSERT_TRUE(expected.status == 0 || expected.status == 12) << expected.err;
  std::atomic<int> complete{0}, cut_off{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      for (;;) {
        HttpClient client(port);
        if (!client.open()) return;
        for (;;) {
          const HttpAnswer a = client.send("POST", "/convert", document);
          if (a.cut_off) cut_off++;
          if (a.status == 0) break;
          (a.status == 200 && a.body == expected.out ? complete : wrong)++;
          if (!client.open()) break;
        }
      }
    });
  }
  // Under way: every client has had an answer, and the next requests are in flight.
  for (int i = 0; i < 3000 && complete < 32; ++i) std::this_thread::sleep_for(10ms);
  const int before = complete;
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
  for (std::thread& t : clients) t.join();
  const std::string err = server->err();
  server.reset();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("stopped after answering (\\d+) requests")))
      << err;
  EXPECT_GT(before, 0);
  EXPECT_EQ(std::stoi(m[1]), complete.load()) << err;
  EXPECT_EQ(cut_off, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

}  // namespace
}  // namespace jqr::test
