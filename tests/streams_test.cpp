// What cron, pipes and the kernel's pseudo files do to a run: closed
// standard descriptors, a stdout whose reader goes away, /sys sources.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::Asking;
using harness::on_terminal;
using harness::RunOptions;
using harness::TempDir;

const std::string kQuestion = harness::question("out.bin");

// cron and daemons start jobs with descriptors closed; the file opened next
// must not become stdout.
TEST(StandardStreams, ClosedDescriptorsNeverReceiveTheOutput) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix file descriptors closed at the start";
  struct Case {
    std::vector<int> closed;
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{0, 1}, {"src.bin", "1", "10"}, "OUTPUT.TMP"},
      {{1}, {"src.bin", "1", "10"}, "OUTPUT.TMP"},
      {{0, 1, 2}, {"src.bin", "1", "10"}, "OUTPUT.TMP"},
      {{1, 2}, {"src.bin", "out.bin", "1", "10"}, "out.bin"},
      {{0, 1}, {"OUTPUT.TMP", "1", "10"}, "OUTPUT.TMP"},
  };
  const std::string source = harness::pattern(5000);
  for (const Case& c : cases) {
    TempDir dir;
    harness::write_file(dir / c.args[0], source);
    RunOptions options = harness::in_dir(dir);
    options.closed_fds = c.closed;
    harness::RunResult r = harness::run(c.args, options);
    const std::string what = c.args[0] + " with " + std::to_string(c.closed.size()) + " closed";
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / c.output), source.substr(1, 10)))
        << what;
    EXPECT_EQ(harness::list_dir(dir.path()).size(), c.args[0] == c.output ? 1u : 2u) << what;
  }
}

// With stdout closed the question still reaches the user on the terminal.
TEST(StandardStreams, ClosedStdoutStillAsksOnTheTerminal) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (harness::under_wine())
    GTEST_SKIP() << "needs a Unix terminal: Wine's console redraws it with escape sequences of its own";
  Asking job;
  RunOptions options = on_terminal(job.dir);
  options.closed_fds = {1};
  options.keys = "y";
  harness::RunResult r = job.run(options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.tty, kQuestion + "\r\n.\r\n");
  EXPECT_TRUE(r.termios_restored);
  EXPECT_TRUE(job.overwritten());
}

// Up to the moment the output is opened, what snipx prints to a pipe is held
// and written out in one piece: before the question waits, before the output
// is opened, or as the run ends. A reader gone by then (`snipx ... | true`)
// ends the run there by SIGPIPE, with no file touched; one that has read
// that piece and gone (`| head -1`) cannot stop the job.
TEST(BrokenStdout, ReaderGoneBeforeTheFirstWriteEndsTheRunBySigpipe) {
  if (harness::under_wine()) GTEST_SKIP() << "needs SIGPIPE from a Unix pipe whose reader left";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"src.bin", "1", "10"},
        {"src.bin", "new.bin", "1", "10"},
        {"src.bin"},                        // the usage text
        {"missing.bin", "new.bin", "1", "10"},  // a message, -1
        {"src.bin", "new.bin", "-6000", "0"}}) {  // a message, -12
    TempDir dir;
    harness::write_file(dir / "src.bin", harness::pattern(5000));
    RunOptions options = harness::in_dir(dir);
    options.stdout_pipe = true;
    harness::RunResult r = harness::run(args, options);
    EXPECT_EQ(r.status, 128 + SIGPIPE) << args[0] << " " << args.size();
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"src.bin"}) << args.size();
  }
}

TEST(BrokenStdout, ReaderGoneBeforeTheQuestionEndsTheRunAndPutsTheTerminalBack) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (harness::under_wine())
    GTEST_SKIP() << "needs a Unix terminal: Wine's console redraws it with escape sequences of its own";
  Asking job;
  RunOptions options = on_terminal(job.dir);
  options.stdout_pipe = true;
  harness::RunResult r = job.run(options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_TRUE(r.termios_restored) << "echo must not stay off in the user's shell";
  EXPECT_TRUE(job.kept());
}

TEST(BrokenStdout, ReaderLeavingAfterTheFirstWriteCannotStopTheJob) {
  if (harness::under_wine()) GTEST_SKIP() << "needs SIGPIPE from a Unix pipe whose reader left";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool ask;                   // out.bin exists, y answers
    std::string leaves_after;   // what the reader reads before it goes
    std::vector<int> ignored;   // SIGPIPE ignored from the start: the reader is gone at once
  } cases[] = {
      {"head -1: the banner's first line", false, "\n", {}},
      {"head -1 with a question: the banner's first line", true, "\n", {}},
      {"once the question is read", true, "[y/n] ", {}},
      {"after the header", false, "blocks copied [4kB]:", {}},
      {"SIGPIPE ignored, reader gone", false, "", {SIGPIPE}},
      {"SIGPIPE ignored, reader gone, question", true, "", {SIGPIPE}},
  };
  const std::string source = harness::pattern(3 << 20);
  for (const Case& c : cases) {
    TempDir dir;
    harness::write_file(dir / "src.bin", source);
    if (c.ask) harness::write_file(dir / "out.bin", "old");
    RunOptions options = on_terminal(dir);
    options.stdout_pipe = true;
    options.reader_leaves_after = c.leaves_after;
    options.ignored_signals = c.ignored;
    options.keys = "y";
    harness::RunResult r = harness::run({"src.bin", "out.bin", "1", "0"}, options);
    EXPECT_EQ(r.status, 0) << c.name << ": the job's own status";
    EXPECT_TRUE(r.termios_restored) << c.name;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"), source.substr(1)))
        << c.name;
    EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"out.bin", "src.bin"}))
        << c.name;
  }
}

// A stdout that does not block (a pipe its parent made O_NONBLOCK, as some
// event loops do; the flag is on the pipe's end, shared with snipx) and is
// full refuses a write for now. What snipx prints then waits until the
// reader takes more: the report is never lost, nor a message. The pipe is
// full from the start (the banner meets it), or made full by a command run
// from the shim just before the text that must meet it. The reader starts
// only once snipx waits in the kernel for the pipe to take more.
struct FullStdout {
  const char* name;
  std::vector<std::string> args;
  const char* fill_before;  // the shim fills the pipe before this call of the
                            // job's trace: "" for the test before the run;
                            // "last of seal" for the last call before the
                            // three-word form's rename, just before the report
  const char* fault;        // SNIPX_FAULT, or ""
  int status;
  const char* says;  // what the text after the banner holds
};

const FullStdout kFullStdouts[] = {
    {"full from the start", {"src.bin", "1", "10"}, "", "", 0, "done..."},
    {"full at the report", {"src.bin", "1", "10"}, "last of seal", "", 0, "done..."},
    {"full at a failure's message", {"src.bin", "1", "10"}, "write:1", "write:1:EIO", 248,
     "unexpected write error to file OUTPUT.TMP"},
    {"full at the usage", {"src.bin"}, "", "", 0, "Syntax: SNIPX"},
};

void PrintTo(const FullStdout& row, std::ostream* os) { *os << row.name; }

class StdoutThatDoesNotBlock : public ::testing::TestWithParam<FullStdout> {};

// Whether process `pid` sleeps in the kernel waiting for a descriptor
// (poll, select), as /proc/PID/wchan names where it sleeps.
bool waits_for_descriptor(pid_t pid) {
  const std::string where = harness::read_file("/proc/" + std::to_string(pid) + "/wchan");
  return where.find("poll") != std::string::npos || where.find("select") != std::string::npos;
}

TEST_P(StdoutThatDoesNotBlock, WaitsUntilThePipeTakesMore) {
  const FullStdout& c = GetParam();
  if (harness::under_wine()) GTEST_SKIP() << "needs a Unix pipe made non-blocking";
  const bool shim = *c.fill_before != '\0';
  if (shim) {
    if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  }
  if (harness::read_file("/proc/self/wchan").empty()) GTEST_SKIP() << "needs /proc/PID/wchan";
  TempDir dir;
  const std::string source = harness::pattern(5000);
  harness::write_file(dir / "src.bin", source);
  std::vector<std::string> env;
  if (shim) {
    std::string step = c.fill_before;
    if (step == "last of seal") {
      TempDir traces;
      harness::RunResult traced =
          harness::run(c.args, harness::with_shim(harness::in_dir(dir), {"SNIPX_FAULT_TRACE=" + (traces / "calls")}));
      ASSERT_EQ(traced.status, 0);
      const std::vector<harness::TracedCall> calls = harness::traced_calls(traces / "calls");
      auto rename = std::find_if(calls.begin(), calls.end(),
                                 [](const harness::TracedCall& call) { return call.step == "rename:1"; });
      ASSERT_TRUE(rename != calls.end() && rename != calls.begin()) << "OUTPUT.TMP takes its name by a rename";
      step = std::prev(rename)->step;
      ASSERT_EQ(::unlink((dir / "OUTPUT.TMP").c_str()), 0);
    }
    // Written until the pipe refuses more; head then fails, and the run goes
    // on.
    env.push_back("SNIPX_FAULT_RUN=" + step + ":head -c 4194304 /dev/zero || :");
    if (*c.fault != '\0') env.push_back(std::string("SNIPX_FAULT=") + c.fault);
    env = harness::with_shim(harness::RunOptions{}, env).env;
  }
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  if (!shim) {
    const std::string zeros(4096, '\0');
    while (write(out[1], zeros.data(), zeros.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }
  harness::Child snipx(fork());
  if (snipx.pid() == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(null, 2);
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    setsid();  // no terminal: no dots, no question
    for (std::string& word : env) putenv(word.data());
    std::vector<char*> argv = {const_cast<char*>(harness::binary_under_test())};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(121);
  }
  ::close(out[1]);
  // Until snipx waits for the pipe, or ends without having waited.
  int status = -1;
  bool waited = false;
  for (int naps = 0; naps < 20000 && !waited && !snipx.ended(&status); ++naps) {
    waited = waits_for_descriptor(snipx.pid());
    if (!waited) usleep(1000);
  }
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (waited) status = snipx.wait();
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  EXPECT_TRUE(waited) << "snipx ended without waiting for its stdout";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.status);
  EXPECT_TRUE(harness::starts_with(text, "\nSNIPX ")) << text;
  EXPECT_NE(after_banner(text).find(c.says), std::string::npos) << text;
  if (c.status == 0 && c.args.size() == 3) {
    EXPECT_EQ(after_banner(text), harness::report(10, 1));
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), source.substr(1, 10)));
  }
}

INSTANTIATE_TEST_SUITE_P(Each, StdoutThatDoesNotBlock, ::testing::ValuesIn(kFullStdouts), harness::RowName());

// A sysfs attribute says 4096 bytes and holds a few: its length is unknown,
// as a pipe's is.
TEST(Sources, PseudoFileSystemFileIsReadNotMeasured) {
  if (harness::under_wine()) GTEST_SKIP() << "needs /sys";
  const std::string attribute = "/sys/devices/system/cpu/online";
  struct statfs fs;
  if (statfs(attribute.c_str(), &fs) != 0 || fs.f_type != 0x62656572)
    GTEST_SKIP() << "no sysfs here";
  const std::string content = harness::read_file(attribute);
  ASSERT_GE(content.size(), 2u);
  struct Case {
    std::string offset, count;
    int status;
    std::string output;
  } cases[] = {
      {"1", "0", 0, content.substr(1)},
      {"0", "2", 0, content.substr(0, 2)},
      {"0", "5000", 249, content},
      {"-1", "0", 244, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    harness::RunResult r =
        harness::run({attribute, "out.bin", c.offset, c.count}, harness::in_dir(dir));
    EXPECT_EQ(r.status, c.status) << c.offset << " " << c.count;
    if (c.status != 244) {
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"), c.output))
          << c.offset << " " << c.count;
    }
  }
}

// A destination that is the run's own stdout (by its name, through
// /dev/stdout, or in place the source that stdout appends to) would get the
// range mixed with the banner and the report: it is refused (-6) once the
// question is answered, before anything is truncated or written there. A
// terminal or another character device may take the range.
enum class Stdout { kFile, kAppend, kFifo, kFifoLeft, kPipe, kSocket, kTerminal };

struct StdoutRow {
  const char* name;
  Stdout how;
  const char* stdout_name;  // in the directory (or absolute) for files and FIFOs
  std::vector<std::string> words;
  bool needs_proc;
  int status;
};

const StdoutRow kStdouts[] = {
    {"named, stdout truncating it", Stdout::kFile, "o", {"src", "o", "0", "9"}, false, 250},
    {"named, stdout appending to it", Stdout::kAppend, "o", {"src", "o", "0", "9"}, false, 250},
    {"dev stdout, stdout a file", Stdout::kFile, "o", {"src", "/dev/stdout", "0", "9"}, true, 250},
    {"dev stdout, stdout a pipe", Stdout::kPipe, nullptr, {"src", "/dev/stdout", "0", "9"}, true, 250},
    {"dev stdout, stdout a socket", Stdout::kSocket, nullptr, {"src", "/dev/stdout", "0", "9"}, true,
     250},
    {"named, stdout a FIFO", Stdout::kFifo, "fifo", {"src", "fifo", "0", "9"}, false, 250},
    {"dev stdout, stdout a FIFO", Stdout::kFifo, "fifo", {"src", "/dev/stdout", "0", "9"}, true, 250},
    // Opened, it would wait for ever for a reader.
    {"named, stdout a FIFO whose reader has gone", Stdout::kFifoLeft, "fifo", {"src", "fifo", "0", "9"}, false, 250},
    {"in place, stdout appending to the source", Stdout::kAppend, "src", {"src", "src", "0", "9"}, false, 250},
    {"in place through dev stdout, stdout appending to the source", Stdout::kAppend, "src", {"src", "/dev/stdout", "0", "9"}, true,
     250},
    {"allowed: dev stdout, stdout the terminal", Stdout::kTerminal, nullptr, {"src", "/dev/stdout", "0", "9"}, true,
     0},
    {"allowed: dev null, stdout dev null", Stdout::kFile, "/dev/null", {"src", "/dev/null", "0", "9"}, false, 0},
};

void PrintTo(const StdoutRow& row, std::ostream* os) { *os << row.name; }

class StdoutAsDestination : public ::testing::TestWithParam<StdoutRow> {};

TEST_P(StdoutAsDestination, IsRefusedBeforeAnythingIsWritten) {
  const StdoutRow& c = GetParam();
  if (harness::under_wine()) GTEST_SKIP() << "Linux's descriptors and /dev";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (c.needs_proc) {
    if (std::string why = harness::skip_unless_proc("/dev/stdout"); !why.empty()) GTEST_SKIP() << why;
  }
  TempDir dir;
  const std::string range = "@@RANGE@@";
  const std::string source = range + std::string(1000, '.');
  harness::write_file(dir / "src", source);
  RunOptions options = harness::saying_yes(dir);
  const std::string sink = c.stdout_name == nullptr ? "" : c.stdout_name[0] == '/' ? c.stdout_name : dir / c.stdout_name;
  std::string before;  // what stdout's file held before the run
  int fifo = -1;
  switch (c.how) {
    case Stdout::kAppend:
      if (sink != dir / "src") harness::write_file(sink, "old\n");
      before = harness::read_file(sink);
      [[fallthrough]];
    case Stdout::kFile:
      options.stdout_file = sink;
      options.stdout_append = c.how == Stdout::kAppend;
      break;
    case Stdout::kFifo:
    case Stdout::kFifoLeft:
      ASSERT_EQ(mkfifo(sink.c_str(), 0600), 0);
      fifo = open(sink.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fifo, 0);
      options.stdout_file = sink;
      if (c.how == Stdout::kFifoLeft) {
        options.when_waiting = [&fifo](const harness::Waiting&) {
          close(fifo);
          fifo = -1;
        };
      }
      break;
    case Stdout::kSocket:
      options.stdout_socket = true;
      [[fallthrough]];
    case Stdout::kPipe:
      // The reader goes once the question is there, before the answer.
      options.stdout_pipe = true;
      options.reader_leaves_after = "[y/n] ";
      break;
    case Stdout::kTerminal:
      options.stdout_on_terminal = true;
      break;
  }
  harness::RunResult r = harness::run(c.words, options);
  if (c.how == Stdout::kFifoLeft && fifo >= 0) close(fifo);
  std::string said = r.out;
  if (fifo >= 0 && c.how == Stdout::kFifo) {
    char buf[4096];
    for (ssize_t n; (n = read(fifo, buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    close(fifo);
  } else if (c.how == Stdout::kFile || c.how == Stdout::kAppend) {
    said = harness::read_file(sink);
  }
  EXPECT_EQ(r.status, c.status) << r.out << r.tty;
  EXPECT_FALSE(r.timed_out);
  const std::string& destination = c.words[1];
  if (c.status == 0) {
    if (c.how == Stdout::kTerminal) {
      EXPECT_NE(r.tty.find(range), std::string::npos) << r.tty;
    }
    return;
  }
  ASSERT_TRUE(harness::same_bytes(said.substr(0, before.size()), before));
  const std::string question = harness::question(destination);
  // A reader that left took what was written before it did.
  if (c.how != Stdout::kFifoLeft) {
    EXPECT_EQ(after_banner(said.substr(before.size())),
              c.how == Stdout::kPipe || c.how == Stdout::kSocket
                  ? question
                  : question + "SNIPX ERROR: cannot create file " + destination + "\n");
  }
  std::vector<std::string> names = {"src"};
  if (c.stdout_name != nullptr && names[0] != c.stdout_name) names.insert(names.begin(), c.stdout_name);
  EXPECT_EQ(harness::list_dir(dir.path()), names);
}

INSTANTIATE_TEST_SUITE_P(Each, StdoutAsDestination, ::testing::ValuesIn(kStdouts), harness::RowName());

}  // namespace
