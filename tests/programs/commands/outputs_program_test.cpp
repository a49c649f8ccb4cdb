// Outputs that are not plain files, in every command that writes one: devices, FIFOs and
// sockets written straight through, links written through to their final target, a file one
// may write in a folder one may not written over in place, a second hard link left as it was.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "program_fixture.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kListenerPatience = std::chrono::seconds(30);

// Everything a FIFO or a socket is sent, read on a thread of its own until the writer closes
// it (or, when no writer ever comes, until the listener's patience runs out).
class Listener {
 public:
  // A FIFO at `path`, opened for reading before the program opens it for writing.
  static std::unique_ptr<Listener> fifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto listener = std::make_unique<Listener>();
    listener->thread_ = std::thread([l = listener.get(), fd] {
      l->read_all(fd);
      ::close(fd);
    });
    return listener;
  }

  // A listening socket at `path`; the first connection is read to its end.
  static std::unique_ptr<Listener> socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
      ::close(fd);
      return nullptr;
    }
    auto listener = std::make_unique<Listener>();
    listener->thread_ = std::thread([l = listener.get(), fd] {
      if (l->wait(fd)) {
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) {
          l->read_all(connection);
          ::close(connection);
        }
      }
      ::close(fd);
    });
    return listener;
  }

  ~Listener() {
    if (thread_.joinable()) thread_.join();
  }

  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  bool wait(int fd) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    return left.count() > 0 && ::poll(&watched, 1, static_cast<int>(left.count())) > 0;
  }

  void read_all(int fd) {
    char chunk[65536];
    while (wait(fd)) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0) return;
      if (n > 0) bytes_.append(chunk, static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
  }

  Clock::time_point deadline_ = Clock::now() + kListenerPatience;
  std::thread thread_;
  std::string bytes_;
};

// A command that writes an output at OUTPUT: each is given a path place/doc.dif (batch the
// folder, which it writes doc.dif into).
struct Writer {
  const char* name;
  std::vector<std::string> (*args)(const std::string& output);
};

const Writer kWriters[] = {
    {"convert",
     [](const std::string& o) {
       return std::vector<std::string>{"convert", "doc.int", o};
     }},
    {"show",
     [](const std::string& o) {
       return std::vector<std::string>{"show", "doc.int", "-o", o};
     }},
    {"show_html",
     [](const std::string& o) {
       return std::vector<std::string>{"show", "--html", "doc.int", "-o", o};
     }},
    {"encode",
     [](const std::string& o) {
       return std::vector<std::string>{"encode", "doc.jqn", "-o", o};
     }},
    {"batch",
     [](const std::string& o) {
       return std::vector<std::string>{"batch", "-q", "-o", fs::path(o).parent_path().string(),
                                       "doc.int"};
     }},
};

bool is_batch(const Writer& w) {
  return std::string(w.name) == "batch";
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

mode_t kind_of(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

// Many lines, so that every output is larger than a pipe holds.
std::string long_text() {
  std::string doc;
  for (int i = 0; i < 4000; ++i)
    doc += "Line " + std::to_string(i) + " of the document." + tok("HNL");
  return doc;
}

class OutputKinds : public ProgramTest, public ::testing::WithParamInterface<Writer> {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    write("doc.int", long_text());
    const ProgramRun shown = run({"show", "doc.int"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    write("doc.jqn", shown.out);
    fs::create_directories(at("place"));
  }

  // What the command writes, as it writes it to standard output (batch as convert does).
  std::string expected() const {
    const Writer& w = GetParam();
    const ProgramRun r = is_batch(w) ? run({"convert", "doc.int", "-"}) : run(w.args("-"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(r.out.size(), 65536u);
    return r.out;
  }

  ProgramRun write_to(const std::string& output) const { return run(GetParam().args(output)); }

  // A device node of the given numbers at `name`: made with mknod as root, else a link to the
  // system's own node (which a user other than root could not replace by mistake).  Empty when
  // it cannot be made.
  std::string device(const std::string& name, unsigned minor, const char* system_node) const {
    const std::string path = at(name);
    if (::geteuid() == 0) {
      return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0 ? path : "";
    }
    return ::symlink(system_node, path.c_str()) == 0 ? path : "";
  }
};

TEST_P(OutputKinds, TheNullDeviceTakesTheBytesAndStaysADevice) {
  const std::string node = device("place/doc.dif", 3, "/dev/null");
  if (node.empty()) GTEST_SKIP() << "no device node can be made in the sandbox";
  const ProgramRun r = write_to("place/doc.dif");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(kind_of("/dev/null"), S_IFCHR);
  EXPECT_EQ(kind_of(node), ::geteuid() == 0 ? S_IFCHR : S_IFLNK);
  EXPECT_EQ(names_in(at("place")), std::vector<std::string>{"doc.dif"}) << "nothing beside it";
}

TEST_P(OutputKinds, AFullDeviceIsAFailedWriteAndStaysADevice) {
  const std::string node = device("place/doc.dif", 7, "/dev/full");
  if (node.empty()) GTEST_SKIP() << "no device node can be made in the sandbox";
  const ProgramRun r = write_to("place/doc.dif");
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find(": No space left on device"), std::string::npos) << r.err;
  if (std::string(GetParam().name) == "convert") {
    EXPECT_EQ(r.err,
              "jqr18t: cannot write the Navy DIF output to 'place/doc.dif': No space left on "
              "device\n");
  }
  EXPECT_EQ(kind_of("/dev/full"), S_IFCHR);
  EXPECT_EQ(kind_of(node), ::geteuid() == 0 ? S_IFCHR : S_IFLNK);
}

TEST_P(OutputKinds, AFifosReaderGetsEveryByte) {
  auto reader = Listener::fifo(at("place/doc.dif"));
  ASSERT_NE(reader, nullptr);
  const ProgramRun r = write_to("place/doc.dif");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(reader->received(), expected()));
  EXPECT_EQ(kind_of(at("place/doc.dif")), S_IFIFO);
}

TEST_P(OutputKinds, ASocketsListenerGetsEveryByte) {
  auto listener = Listener::socket(at("place/doc.dif"));
  if (listener == nullptr) GTEST_SKIP() << "the sandbox's path is too long for a socket";
  const ProgramRun r = write_to("place/doc.dif");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(listener->received(), expected()));
  EXPECT_EQ(kind_of(at("place/doc.dif")), S_IFSOCK);
}

// A block device of the numbers kept for local use: there is no such device, and the node
// must not be replaced by a file because of that.
TEST_P(OutputKinds, ABlockDeviceThatCannotBeOpenedIsLeftAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes are made by root only";
  if (::mknod(at("place/doc.dif").c_str(), S_IFBLK | 0600, makedev(240, 77)) != 0) {
    GTEST_SKIP() << "no device node can be made in the sandbox";
  }
  const ProgramRun r = write_to("place/doc.dif");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("'place/doc.dif': No such device or address"), std::string::npos) << r.err;
  EXPECT_EQ(kind_of(at("place/doc.dif")), S_IFBLK);
}

// The link stays a link, its target gets the bytes, and the private name was beside the
// target: nothing is left in either folder (the fixture looks).
struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // link, what it points to
  std::string old_target;                                  // written before the run, unless empty
  std::string target;                                      // where the bytes land
};

const LinkCase kLinkCases[] = {
    {"relative_into_another_folder",
     {{"place/doc.dif", "../real/target.dif"}},
     "real/target.dif",
     "real/target.dif"},
    {"dangling", {{"place/doc.dif", "../real/new.dif"}}, "", "real/new.dif"},
    {"chain",
     {{"place/doc.dif", "hop.dif"}, {"place/hop.dif", "../real/target.dif"}},
     "real/target.dif",
     "real/target.dif"},
};

TEST_P(OutputKinds, LinksAreWrittenThroughToTheirFinalTarget) {
  const std::string bytes = expected();
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at("place"));
    fs::remove_all(at("real"));
    fs::create_directories(at("place"));
    fs::create_directories(at("real"));
    if (!c.old_target.empty()) write(c.old_target, "the earlier document");
    for (const auto& [link, to] : c.links) fs::create_symlink(to, at(link));
    const ProgramRun r = write_to("place/doc.dif");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read(c.target), bytes));
    for (const auto& [link, to] : c.links) {
      EXPECT_TRUE(fs::is_symlink(at(link))) << link;
      EXPECT_EQ(fs::read_symlink(at(link)), to) << link;
    }
  }
}

TEST_P(OutputKinds, ALinkThatLeadsNowhereIsRefused) {
  fs::create_symlink("doc.dif", at("place/doc.dif"));
  const ProgramRun r = write_to("place/doc.dif");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("'place/doc.dif': Too many levels of symbolic links"), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_symlink(at("place/doc.dif")));
}

// A file is replaced by its successor: another name of the old file keeps the old bytes.
TEST_P(OutputKinds, AnotherHardLinkKeepsTheOldBytes) {
  write("place/doc.dif", "the earlier document");
  fs::create_hard_link(at("place/doc.dif"), at("other.dif"));
  const ProgramRun r = write_to("place/doc.dif");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read("place/doc.dif"), expected()));
  EXPECT_EQ(read("other.dif"), "the earlier document");
}

// As root, the program runs as nobody, for whom the folder is closed; a user runs it as
// themselves.  The file is the same file afterwards, with the new bytes.
TEST_P(OutputKinds, AFileOneMayWriteInAFolderOneMayNotIsWrittenOverInPlace) {
  ProgramSpec s = spec(GetParam().args("shared/doc.dif"));
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    s.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (const std::string& folder : {box.dir(), work(), tmp()}) {
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
  }
  write("shared/doc.dif", "the earlier document, a shared file that anyone may write");
  ASSERT_EQ(::chmod(at("shared/doc.dif").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(at("shared").c_str(), 0555), 0);
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(at("shared/doc.dif").c_str(), &before), 0);
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(::stat(at("shared/doc.dif").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same file";
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_TRUE(same_bytes(read("shared/doc.dif"), expected()));
  EXPECT_EQ(names_in(at("shared")), std::vector<std::string>{"doc.dif"});
  // A file that is not there yet cannot be made in that folder.
  ProgramSpec missing = spec(GetParam().args("shared/new/doc.dif"));
  missing.prefix = s.prefix;
  ASSERT_EQ(::chmod(at("shared").c_str(), 0755), 0);
  fs::create_directory(at("shared/new"));
  ASSERT_EQ(::chmod(at("shared/new").c_str(), 0555), 0);
  const ProgramRun refused = run_program(missing);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find(": Permission denied"), std::string::npos) << refused.err;
  ASSERT_EQ(::chmod(at("shared/new").c_str(), 0755), 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, OutputKinds, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

// The report of the user who first met these: not even /dev/null could be written.
TEST_F(ProgramTest, NobodyMayConvertToTheNullDevice) {
  write("doc.int", "AB");
  ProgramSpec s = spec({"convert", "doc.int", "/dev/null"});
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    s.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (const std::string& folder : {box.dir(), work(), tmp()}) {
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
  }
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(kind_of("/dev/null"), S_IFCHR);
}

// /dev/stdout and /proc/self/fd/1 are links the kernel resolves to a pipe that has no path.
// (The test takes the second: a program that got this wrong, run as root, would replace the
// first with a file.)
TEST_F(ProgramTest, StandardOutputByItsNameInProcIsStandardOutput) {
  write("doc.int", "AB");
  const ProgramRun r = run({"convert", "doc.int", "/proc/self/fd/1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Bytes{r.out}, Bytes{framed("AB")});
}

}  // namespace
}  // namespace jqr::test
