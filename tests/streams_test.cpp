// What cron, pipes and the kernel's pseudo files do to a run: closed
// standard descriptors, a stdout whose reader goes away, /sys sources.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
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

}  // namespace
