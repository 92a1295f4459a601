// The launcher's way to the system log: one socket for the whole run,
// whether or not anything listens at /dev/log; a log daemon that starts or
// restarts while the application runs gets every entry after that; a
// stream socket at /dev/log gets every entry too, each ended by a NUL.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "launcher_test.h"
#include "sandbox/files.h"
#include "support/unique_fd.h"

namespace nestbox::e2e {
namespace {

constexpr char LOG_PATH[] = "/dev/log";
constexpr char STRACE[] = "/usr/bin/strace";
constexpr char TRACE_FILE[] = "/tmp/strace.out";
constexpr char GO[] = "/tmp/go";

// The sandbox's reader stays bound but loses the name: whatever is bound
// at /dev/log from then on is the case's own.
void FreeLogPath() {
  if (::unlink(LOG_PATH) != 0) throw std::system_error(errno, std::generic_category(), "unlink");
}

// The entries of one process as LauncherLog renders them.
std::vector<std::string> Rendered(std::vector<sandbox::LogEntry> const& entries) {
  std::vector<std::string> lines;
  for (sandbox::LogEntry const& entry : entries) {
    EXPECT_EQ(entry.ident, "kolvonestbox") << entry.frame;
    EXPECT_EQ(entry.facility, LOG_USER >> 3) << entry.frame;
    lines.push_back((entry.priority == LOG_ERR ? "err: " : "info: ") + entry.text);
  }
  return lines;
}

std::size_t CountLines(std::string const& text, std::string const& start,
                       std::string const& holding = "") {
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    // strace -f puts the process id first.
    std::size_t const call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos) continue;
    std::string_view const rest = std::string_view(line).substr(call);
    if (rest.starts_with(start) && rest.find(holding) != std::string_view::npos) ++count;
  }
  return count;
}

using LogSocketTest = LauncherTest;

// Traced with and without a reader: one datagram socket, no connection,
// one send per entry, and no failure for a missing reader.
TEST_F(LogSocketTest, OneSocketServesTheRunWithOrWithoutAReader) {
  ASSERT_EQ(::access(STRACE, X_OK), 0) << STRACE << " is missing: scripts/install-deps.sh";
  std::string const lock = LockFile(LauncherDir());
  std::vector<std::string> const expected =
      Concat({Placement(lock, WorkDir()), {OpenSslSkipped()}, Release(lock, WorkDir(), true)});
  for (bool const reader : {true, false}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    if (!reader) FreeLogPath();
    std::size_t const before = sandbox_->Log().Entries().size();
    Process strace = RunToEnd({.environment = {"PROBE_QUIET=1"},
                               .wrapper = {STRACE, "-f", "-qq", "-o", TRACE_FILE, "-e",
                                           "trace=socket,connect,sendto"}});
    EXPECT_EQ(strace.Wait(), Outcome::Exited(0)) << strace.Stderr();
    EXPECT_EQ(strace.Stderr(), "");
    std::string const trace = sandbox::ReadFile(TRACE_FILE);
    // The user lookup may try nscd's stream socket: not the log's.
    EXPECT_EQ(CountLines(trace, "socket(AF_UNIX, SOCK_DGRAM"), 1u) << trace;
    EXPECT_EQ(CountLines(trace, "connect(", LOG_PATH), 0u) << trace;
    EXPECT_EQ(CountLines(trace, "sendto(", LOG_PATH), expected.size()) << trace;
    std::vector<sandbox::LogEntry> const entries = sandbox_->Log().Entries();
    if (reader) {
      ASSERT_GE(entries.size(), before);
      EXPECT_EQ(Rendered({entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()}),
                expected);
    } else {
      EXPECT_EQ(entries.size(), before);
    }
  }
}

struct ReaderChange {
  char const* name;
  bool readerAtStart;  // closed mid-run (a daemon that stops) when there
};
void PrintTo(ReaderChange const& c, std::ostream* out) { *out << c.name; }

class ReaderChangeTest : public LauncherTest, public ::testing::WithParamInterface<ReaderChange> {};

// The application runs while the reader changes; the release's entries,
// written after it ends, reach the reader that listens by then.
TEST_P(ReaderChangeTest, AReaderBoundWhileTheApplicationRunsGetsTheLaterEntries) {
  ReaderChange const& c = GetParam();
  FreeLogPath();
  auto first = c.readerAtStart ? std::make_unique<sandbox::SyslogSink>(LOG_PATH) : nullptr;
  Process launcher = Start({.environment = {std::string("PROBE_WAIT=file:") + GO}});
  ASSERT_TRUE(launcher.WaitForOutput("probe.ready")) << launcher.Stderr();
  std::string const lock = LockFile(LauncherDir());
  if (first) {
    EXPECT_EQ(Rendered(first->EntriesOf(launcher.Pid())),
              Concat({Placement(lock, WorkDir()), {OpenSslSkipped()}}));
    first.reset();  // its socket closes, as a stopped daemon's does
    FreeLogPath();
  }
  sandbox::SyslogSink second(LOG_PATH);
  sandbox::WriteFile(GO, "");
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  EXPECT_EQ(launcher.Stderr(), "");
  EXPECT_EQ(Rendered(second.EntriesOf(launcher.Pid())), Release(lock, WorkDir(), true));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderChangeTest,
                         ::testing::Values(ReaderChange{"Restarted", true},
                                           ReaderChange{"StartedLate", false}),
                         [](auto const& info) { return std::string(info.param.name); });

// A stream socket at /dev/log, read by one connection to its end.
class StreamReader {
 public:
  StreamReader() : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!listener_) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, LOG_PATH, sizeof LOG_PATH);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) !=
            0 ||
        ::listen(listener_.get(), 4) != 0) {
      throw std::system_error(errno, std::generic_category(), "bind or listen");
    }
    reader_ = std::thread([this] { ReadOneConnection(); });
  }
  StreamReader(StreamReader const&) = delete;
  StreamReader& operator=(StreamReader const&) = delete;
  ~StreamReader() {
    if (reader_.joinable()) reader_.join();
  }

  // Once the writer has ended: what came, split at the NULs; text after
  // the last NUL (a frame left unended) comes last, marked so.
  std::vector<std::string> Frames() {
    reader_.join();
    std::vector<std::string> frames;
    std::size_t start = 0;
    for (std::size_t end; (end = received_.find('\0', start)) != std::string::npos;
         start = end + 1) {
      frames.push_back(received_.substr(start, end - start));
    }
    if (start < received_.size()) frames.push_back("unended: " + received_.substr(start));
    return frames;
  }

 private:
  void ReadOneConnection() {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(sandbox::HANG_GUARD.count())) != 1) return;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return;
    char buffer[4096];
    for (;;) {
      pollfd reading{connection.get(), POLLIN, 0};
      if (::poll(&reading, 1, static_cast<int>(sandbox::HANG_GUARD.count())) != 1) return;
      ssize_t const got = ::read(connection.get(), buffer, sizeof buffer);
      if (got <= 0) return;
      received_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  UniqueFd listener_;
  std::string received_;
  std::thread reader_;
};

TEST_F(LogSocketTest, AStreamSocketAtTheLogPathGetsEveryEntryEndedByANul) {
  FreeLogPath();
  StreamReader reader;
  Process launcher = RunToEnd({.environment = {"PROBE_QUIET=1"}});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  EXPECT_EQ(launcher.Stderr(), "");
  std::vector<sandbox::LogEntry> entries;
  for (std::string const& frame : reader.Frames()) {
    std::optional<sandbox::LogEntry> entry = sandbox::ParseLogFrame(frame);
    ASSERT_TRUE(entry.has_value()) << "not a frame: " << frame;
    EXPECT_EQ(entry->pid, launcher.Pid()) << frame;
    entries.push_back(*entry);
  }
  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(Rendered(entries),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()}, Release(lock, WorkDir(), true)}));
}

}  // namespace
}  // namespace nestbox::e2e
