// The tool on a real pseudo-terminal: progress dots and the overwrite
// question, with the signals, job control and typeahead that meet it; and
// the harness's own reading of the terminal once the tool has ended.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::Asking;
using harness::on_terminal;
using harness::report;
using harness::RunOptions;
using harness::TempDir;

const std::string kQuestion = harness::question("out.bin");

// Waits until `holds` does, or gives up after two seconds.
bool comes_true(const std::function<bool()>& holds) {
  for (int i = 0; i < 400; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool becomes_single_key(int terminal) {
  return comes_true([terminal] { return harness::single_key_mode(terminal); });
}

// The process ignores `sig` now: its bit is set in SigIgn in /proc.
bool ignores(pid_t pid, int sig) {
  std::istringstream status(harness::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

// The process is stopped: its state in /proc is T.
bool is_stopped(pid_t pid) {
  std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

TEST(Dots, OnePerStartedBlockOnTheTerminal) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (harness::under_wine())
    GTEST_SKIP() << "needs a Unix terminal: Wine's console redraws it with escape sequences of its own";
  struct Case {
    size_t count;
    size_t dots;
  } cases[] = {{1, 1}, {4096, 1}, {4097, 2}, {8192, 2}, {8193, 3}, {3 << 20, 768}};
  TempDir dir;
  const std::string source = harness::pattern((3 << 20) + 10);
  harness::write_file(dir / "src.bin", source);
  for (const Case& c : cases) {
    std::string out = "out" + std::to_string(c.count);
    harness::RunResult r =
        harness::run({"src.bin", out, "5", std::to_string(c.count)}, on_terminal(dir));
    EXPECT_EQ(r.status, 0) << c.count;
    EXPECT_EQ(r.tty, std::string(c.dots, '.') + "\r\n") << "the row ends; stdout is elsewhere";
    EXPECT_EQ(after_banner(r.out), report(static_cast<long long>(c.count), 5));
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / out), source.substr(5, c.count)));
    EXPECT_EQ(r.err, "");
  }
}

TEST(Dots, NoneForAnEmptyRange) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  harness::write_file(dir / "src.bin", harness::pattern(100));
  harness::RunResult r = harness::run({"src.bin", "out.bin", "100", "0"}, on_terminal(dir));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.tty, "");
}

TEST(Dots, HeaderDotsThenDoneOnOneTerminal) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (harness::under_wine())
    GTEST_SKIP() << "needs a Unix terminal: Wine's console redraws it with escape sequences of its own";
  TempDir dir;
  harness::write_file(dir / "src.bin", harness::pattern(10000));
  RunOptions options = on_terminal(dir);
  options.stdout_on_terminal = true;
  harness::RunResult r = harness::run({"src.bin", "out.bin", "0", "8193"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.tty),
            "blocks copied [4kB]:...\r\ndone...\r\n"
            "8193 Bytes has been copied from source file at offset 0\r\n");
}

struct Answer {
  const char* name;
  std::string keys;
  bool overwrite;
};

const Answer kAnswers[] = {
    {"y", "y", true},          {"Y", "Y", true},       {"n", "n", false},
    {"N", "N", false},         {"Enter", "\r", false}, {"Escape", "\x1b", false},
    {"CtrlC", "\x03", false},  {"ArrowUp", "\x1b[A", false}, {"yes_word", "yes\r", true},
};

void PrintTo(const Answer& answer, std::ostream* os) { *os << answer.name; }

class Question : public ::testing::TestWithParam<Answer> {};

TEST_P(Question, AnswerDecidesAndNothingLeaks) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (harness::under_wine())
    GTEST_SKIP() << "needs a Unix terminal: Wine's console redraws it with escape sequences of its own";
  const Answer& a = GetParam();
  Asking job;
  RunOptions options = on_terminal(job.dir);
  options.keys = a.keys;
  harness::RunResult r = job.run(options);

  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.waited_for_key);
  EXPECT_TRUE(r.termios_restored);
  EXPECT_EQ(r.left_input, "") << "the rest of the key must not reach the shell";
  EXPECT_EQ(r.err, "");
  if (a.overwrite) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), kQuestion + report(10, 1));
    EXPECT_EQ(r.tty, kQuestion + "\r\n.\r\n")
        << "the question, a newline, the dot's row; the key is never echoed";
    EXPECT_TRUE(job.overwritten());
  } else {
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(after_banner(r.out), kQuestion) << "a declined run ends silently";
    EXPECT_EQ(r.tty, kQuestion + "\r\n") << "the key is never echoed";
    EXPECT_TRUE(job.kept());
  }
  EXPECT_EQ(harness::list_dir(job.dir.path()), (std::vector<std::string>{"out.bin", "src.bin"}));
}

INSTANTIATE_TEST_SUITE_P(Keys, Question, ::testing::ValuesIn(kAnswers), harness::RowName());

TEST(Question, AllOnOneTerminal) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (harness::under_wine())
    GTEST_SKIP() << "needs a Unix terminal: Wine's console redraws it with escape sequences of its own";
  TempDir dir;
  harness::write_file(dir / "src.bin", harness::pattern(5000));
  harness::write_file(dir / "out.bin", "old");
  RunOptions options = on_terminal(dir);
  options.stdout_on_terminal = true;
  options.keys = "y";
  harness::RunResult r = harness::run({"src.bin", "out.bin", "0", "4097"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.tty), kQuestion +
                                     "\r\nblocks copied [4kB]:..\r\ndone...\r\n"
                                     "4097 Bytes has been copied from source file at offset 0\r\n");
}

TEST(Question, NotAskedWhenThereIsNothingToOverwrite) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  harness::write_file(dir / "src.bin", harness::pattern(5000));
  harness::write_file(dir / "OUTPUT.TMP", "old");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"src.bin", "absent.bin", "0", "10"}, {"src.bin", "0", "10"}}) {
    RunOptions options = on_terminal(dir);
    options.timeout_seconds = 10;
    harness::RunResult r = harness::run(args, options);
    EXPECT_FALSE(r.timed_out) << args.size();
    EXPECT_FALSE(r.waited_for_key) << args.size();
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(after_banner(r.out).find("WARNING"), std::string::npos);
  }
}

TEST(Question, EqualNamesAskAboutThatFile) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string source = harness::pattern(5000);
  harness::write_file(dir / "src.bin", source);
  RunOptions options = on_terminal(dir);
  options.keys = "n";
  harness::RunResult r = harness::run({"src.bin", "src.bin", "0", "10"}, options);
  EXPECT_EQ(r.status, 251);
  EXPECT_EQ(after_banner(r.out),
            "SNIPX WARNING: destination file src.bin already exists, overwrite it? [y/n] ");
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "src.bin"), source));
}

// Run by an unprivileged user: root reads a file of mode 0200 anyway.
TEST(Question, UnreadableDestinationIsStillAskedAbout) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  Asking job;
  ASSERT_EQ(chmod((job.dir / "out.bin").c_str(), 0200), 0);
  for (const char* name : {"", "src.bin", "out.bin"}) harness::give_to_nobody(job.dir / name);
  RunOptions options = on_terminal(job.dir);
  options.keys = "n";
  options.as_nobody = true;
  harness::RunResult r = job.run(options);
  chmod((job.dir / "out.bin").c_str(), 0600);
  EXPECT_EQ(r.status, 251);
  EXPECT_TRUE(job.kept());
}

// cron, CI, a service: nobody can say yes, and nothing may wait for it.
TEST(Question, NoTerminalMeansNo) {
  for (bool with_stdin : {false, true}) {
    Asking job;
    RunOptions options = harness::in_dir(job.dir);
    options.has_stdin_data = with_stdin;
    options.stdin_data = "y\n";
    options.timeout_seconds = 10;
    harness::RunResult r = job.run(options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(after_banner(r.out), kQuestion);
    EXPECT_TRUE(job.kept());
  }
}

TEST(Question, BackgroundJobDoesNotGrabTheTerminal) {
  if (harness::under_wine()) GTEST_SKIP() << "needs a Unix terminal's job control and signals";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  Asking job;
  RunOptions options = on_terminal(job.dir);
  options.background = true;
  options.timeout_seconds = 10;
  harness::RunResult r = job.run(options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.waited_for_key);
  EXPECT_TRUE(r.termios_restored);
  EXPECT_EQ(r.status, 251);
  EXPECT_TRUE(job.kept());
}

// Every signal whose default action ends the process. Where a fault's
// signal meets a handler of the sanitizers, that handler ends the run its own
// way.
TEST(Question, SignalWhileWaitingRestoresTheTerminal) {
  if (harness::under_wine()) GTEST_SKIP() << "needs a Unix terminal's job control and signals";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<int> faults = {SIGILL, SIGBUS, SIGFPE, SIGSEGV};
  for (int sig : {SIGTERM, SIGHUP,  SIGINT,   SIGQUIT,   SIGPIPE, SIGALRM,   SIGUSR1,  SIGUSR2,
                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,  SIGTRAP,   SIGABRT,  SIGIO,
                  SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX, SIGILL, SIGBUS, SIGFPE, SIGSEGV}) {
    Asking job;
    RunOptions options = on_terminal(job.dir);
    options.signal_when_waiting = sig;
    harness::RunResult r = job.run(options);
    EXPECT_FALSE(r.timed_out) << sig;
    if (std::find(faults.begin(), faults.end(), sig) == faults.end())
      EXPECT_EQ(r.status, 128 + sig) << "the signal still ends the process";
    else
      EXPECT_GE(r.status, 128) << sig;
    EXPECT_TRUE(r.termios_restored) << sig;
    EXPECT_TRUE(job.kept()) << sig;
  }
}

// nohup, trap "" INT: what was ignored when the run began stays ignored.
TEST(Question, SignalIgnoredAtStartStaysIgnored) {
  if (harness::under_wine()) GTEST_SKIP() << "needs a Unix terminal's job control and signals";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  // Without /proc the disposition cannot be read; the signal sent still
  // must not end the run.
  const std::string no_proc = harness::skip_unless_proc("/proc/PID/status");
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1}) {
    Asking job;
    RunOptions options = on_terminal(job.dir);
    options.ignored_signals = {sig};
    // At the question, where snipx catches the signals that end it, this
    // one is still ignored: sent then, it is discarded at once, and the key
    // that follows answers.
    bool ignored_at_question = false;
    options.when_waiting = [sig, &ignored_at_question, &no_proc](const harness::Waiting& w) {
      ignored_at_question = no_proc.empty() && ignores(w.pid, sig);
      kill(w.pid, sig);
    };
    options.keys = "y";
    harness::RunResult r = job.run(options);
    if (no_proc.empty()) {
      EXPECT_TRUE(ignored_at_question) << sig;
    }
    EXPECT_FALSE(r.timed_out) << sig;
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_TRUE(r.termios_restored) << sig;
    EXPECT_TRUE(job.overwritten()) << sig;
  }
  if (!no_proc.empty()) GTEST_SKIP() << "the signal was sent and the run went on; whether it was still ignored is not read: that " << no_proc;
}

// Stopped at the question, the job gets the terminal back from the shell in
// the shell's modes; after `fg` one key must still answer, unechoed.
TEST(Question, SingleKeyModeAgainAfterStopAndContinue) {
  if (harness::under_wine()) GTEST_SKIP() << "needs a Unix terminal's job control and signals";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  Asking job;
  RunOptions options = on_terminal(job.dir);
  bool stopped = false, single_key_again = false;
  options.when_waiting = [&](const harness::Waiting& w) {
    kill(w.pid, SIGSTOP);
    int status = 0;
    stopped = waitpid(w.pid, &status, WUNTRACED) == w.pid && WIFSTOPPED(status);
    // What a shell does when its foreground job stops: its own modes back.
    termios cooked{};
    tcgetattr(w.slave, &cooked);
    cooked.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    tcsetattr(w.slave, TCSANOW, &cooked);
    kill(w.pid, SIGCONT);
    single_key_again = becomes_single_key(w.slave);
  };
  options.keys = "y";
  harness::RunResult r = job.run(options);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(single_key_again);
  EXPECT_FALSE(r.timed_out) << "the key needed Enter";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.tty, kQuestion + "\r\n.\r\n") << "the key is never echoed";
  EXPECT_TRUE(r.termios_restored);
  EXPECT_TRUE(job.overwritten());
}

// kill -TSTP at the question (the key itself is no signal in single-key
// mode): while the job is stopped the terminal is in the user's modes, and
// after the continue one key answers again.
TEST(Question, StoppedJobLeavesTheTerminalInTheUsersModes) {
  if (harness::under_wine()) GTEST_SKIP() << "needs a Unix terminal's job control and signals";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_proc("the job's process and its state"); !why.empty()) GTEST_SKIP() << why;
  Asking job;
  RunOptions options = on_terminal(job.dir);
  options.foreground_job = true;
  bool stopped = false, cooked_meanwhile = false, single_key_again = false;
  options.when_waiting = [&](const harness::Waiting& w) {
    // The job is the "shell's" only child, and leads its group.
    const std::string p = std::to_string(w.pid);
    const pid_t group = std::atoi(harness::read_file("/proc/" + p + "/task/" + p + "/children").c_str());
    ASSERT_GT(group, 1);
    kill(-group, SIGTSTP);
    stopped = comes_true([group] { return is_stopped(group); });
    cooked_meanwhile = !harness::single_key_mode(w.slave);
    kill(-group, SIGCONT);
    single_key_again = becomes_single_key(w.slave);
  };
  options.keys = "y";
  harness::RunResult r = job.run(options);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(cooked_meanwhile);
  EXPECT_TRUE(single_key_again);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.tty, kQuestion + "\r\n.\r\n") << "the key is never echoed";
  EXPECT_TRUE(r.termios_restored);
  EXPECT_TRUE(job.overwritten());
}

// `sleep 1; snipx src out.bin 0 10` with a y typed during the sleep: the y
// was not meant for a question nobody had seen.
TEST(Question, TypeaheadDoesNotAnswer) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  for (bool stdout_on_terminal : {false, true}) {
    Asking job;
    RunOptions options = on_terminal(job.dir);
    options.stdout_on_terminal = stdout_on_terminal;
    options.typeahead = "y";
    options.keys = "n";
    harness::RunResult r = job.run(options);
    EXPECT_FALSE(r.timed_out) << stdout_on_terminal;
    EXPECT_EQ(r.status, 251) << stdout_on_terminal;
    EXPECT_EQ(r.left_input, "") << stdout_on_terminal;
    EXPECT_TRUE(r.termios_restored) << stdout_on_terminal;
    EXPECT_TRUE(job.kept()) << stdout_on_terminal;
  }
}

// stdout in a log: the question is in the log and on the terminal, and the
// row of dots ends before the shell's prompt, also after a failure.
TEST(Question, StdoutElsewhereShowsQuestionAndRowOnTheTerminal) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (harness::under_wine())
    GTEST_SKIP() << "needs a Unix terminal: Wine's console redraws it with escape sequences of its own";
  TempDir dir;
  const std::string source = harness::pattern(10000);
  harness::write_file(dir / "src.bin", source);
  harness::write_file(dir / "out.bin", "old");
  RunOptions options = on_terminal(dir);
  options.keys = "y";
  harness::RunResult r = harness::run({"src.bin", "out.bin", "1", "20000"}, options);
  EXPECT_EQ(r.status, 249);
  EXPECT_EQ(after_banner(r.out),
            std::string(kQuestion) +
                "blocks copied [4kB]:SNIPX ERROR: unexpected EOF (or read error) file src.bin\n");
  EXPECT_EQ(r.tty, kQuestion + "\r\n...\r\n");
  EXPECT_TRUE(r.termios_restored);
}

// Locks the terminal's canonical mode on: the kernel then keeps that bit as
// it is through every tcsetattr. False where that is not allowed (it needs
// CAP_SYS_ADMIN).
bool lock_canonical(int terminal) {
  termios now{};
  if (tcgetattr(terminal, &now) != 0) return false;
  now.c_lflag |= ICANON;
  termios lock{};
  lock.c_lflag = ICANON;
  return tcsetattr(terminal, TCSANOW, &now) == 0 && ioctl(terminal, TIOCSLCKTRMIOS, &lock) == 0;
}

// A run ends with the tool, whatever another process does to the terminal
// meanwhile. Wine's server puts the terminal's mode back once it sees
// snipx.exe gone, which may come just after the harness has made the
// terminal raw to read what the tool left unread there; with canonical mode
// locked on, that comes every time.
TEST(Harness, RunEndsWithTheToolWhateverModeTheTerminalIsKeptIn) {
  if (harness::under_wine()) GTEST_SKIP() << "the harness's reading of the terminal, the same for either build";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const bool may_lock = lock_canonical(slave);
    close(master);
    close(slave);
    if (!may_lock) GTEST_SKIP() << "locking a terminal's mode needs CAP_SYS_ADMIN";
  }
  Asking job;
  RunOptions options = on_terminal(job.dir);
  bool locked = false;
  options.when_waiting = [&](const harness::Waiting& w) { locked = lock_canonical(w.slave); };
  // In canonical mode the key comes as a line, and the end-of-file key after
  // it ends snipx's read of the rest of the key.
  options.keys = "y\r\x04";
  harness::RunResult r = job.run(options);
  EXPECT_TRUE(locked);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(job.overwritten());
}

// The range is the source's as the copy finds it, once the question is
// answered: what a writer appends while the question waits (a log, say) is
// copied with a count of 0, and an offset or count counted back from the end
// is counted from the end the source has then, grown or cut.
struct Meanwhile {
  const char* name;
  std::vector<std::string> args;  // the destination is out.bin, or f in place
  const char* change;             // "append": 3000 bytes more; "cut": to 3000
  size_t from, size;              // what the output holds, of the source as it is then
  bool sparse = false;            // the source is 5000 bytes, a hole of 1 MiB, 5000 bytes
};

const Meanwhile kMeanwhiles[] = {
    {"to the end, in place", {"f", "f", "10", "0"}, "append", 10, 7990},
    {"to the end, named", {"f", "out.bin", "10", "0"}, "append", 10, 7990},
    {"offset from the end, in place", {"f", "f", "-4000", "0"}, "append", 4000, 4000},
    {"offset from the end, named", {"f", "out.bin", "-4000", "0"}, "append", 4000, 4000},
    {"count back from the end, named", {"f", "out.bin", "10", "-1000"}, "append", 10, 6990},
    {"to the end of a source cut, named", {"f", "out.bin", "10", "0"}, "cut", 10, 2990},
    {"offset from the end of a source cut, in place", {"f", "f", "-1000", "0"}, "cut", 2000, 1000},
    {"to the end of a sparse source, in place", {"f", "f", "10", "0"}, "append", 10, 1061566, true},
    {"to the end of a sparse source, named", {"f", "out.bin", "10", "0"}, "append", 10, 1061566, true},
};

void PrintTo(const Meanwhile& row, std::ostream* os) { *os << row.name; }

class ChangedWhileAsking : public ::testing::TestWithParam<Meanwhile> {};

TEST_P(ChangedWhileAsking, RangeIsMeasuredWhenTheCopyStarts) {
  const Meanwhile& c = GetParam();
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const std::string& destination = c.args[1];
  if (harness::under_wine() && destination == "f")
    GTEST_SKIP() << "in place under Wine stops with -13: nothing shows the private file's bits";
  TempDir dir;
  const std::string head = harness::pattern(5000, 45), more = harness::pattern(3000, 46);
  const std::string data = c.sparse ? head + std::string(1 << 20, '\0') + harness::pattern(5000, 47) : head;
  const bool append = std::string(c.change) == "append";
  const std::string then = append ? data + more : data.substr(0, 3000);
  harness::write_file(dir / "f", head);
  if (c.sparse) {
    ASSERT_EQ(truncate((dir / "f").c_str(), (1 << 20) + 5000), 0);
    const int fd = open((dir / "f").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string tail = data.substr(head.size() + (1 << 20));
    EXPECT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  if (destination != "f") harness::write_file(dir / destination, "old");
  RunOptions options = harness::saying_yes(dir);
  bool changed = false;
  options.when_waiting = [&](const harness::Waiting&) {
    if (append) {
      const int fd = open((dir / "f").c_str(), O_WRONLY | O_APPEND);
      changed = fd >= 0 && write(fd, more.data(), more.size()) == static_cast<ssize_t>(more.size());
      if (fd >= 0) close(fd);
    } else {
      changed = truncate((dir / "f").c_str(), 3000) == 0;
    }
  };
  harness::RunResult r = harness::run(c.args, options);
  ASSERT_TRUE(changed) << c.name;
  EXPECT_EQ(r.status, 0) << c.name << after_banner(r.out);
  EXPECT_EQ(after_banner(r.out), harness::question(destination) + report(static_cast<long long>(c.size),
                                                                         static_cast<long long>(c.from)));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / destination), then.substr(c.from, c.size)));
  if (destination != "f") {
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "f"), then));
  }
}

INSTANTIATE_TEST_SUITE_P(Each, ChangedWhileAsking, ::testing::ValuesIn(kMeanwhiles), harness::RowName());

// A range that no longer fits the source as the copy finds it (cut while
// the question waited) is refused before the output is touched: an existing
// destination keeps what it had, and no OUTPUT.TMP is made.
TEST(ChangedWhileAsking, RangeThatNoLongerFitsTouchesNothing) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  for (const char* destination : {"out.bin", "f"}) {
    if (harness::under_wine() && std::string(destination) == "f") continue;  // -13 at the open there
    TempDir dir;
    harness::write_file(dir / "f", harness::pattern(5000, 48));
    if (std::string(destination) != "f") harness::write_file(dir / destination, "old");
    RunOptions options = harness::saying_yes(dir);
    bool cut = false;
    options.when_waiting = [&](const harness::Waiting&) { cut = truncate((dir / "f").c_str(), 3000) == 0; };
    harness::RunResult r = harness::run({"f", destination, "-4000", "0"}, options);
    ASSERT_TRUE(cut) << destination;
    EXPECT_EQ(r.status, 256 - 12) << destination << after_banner(r.out);
    EXPECT_EQ(after_banner(r.out), harness::question(destination) + "SNIPX ERROR: range outside file f\n") << destination;
    const std::vector<std::string> left =
        std::string(destination) == "f" ? std::vector<std::string>{"f"} : std::vector<std::string>{"f", "out.bin"};
    EXPECT_EQ(harness::list_dir(dir.path()), left) << destination;
    if (std::string(destination) != "f") {
      EXPECT_EQ(harness::read_file(dir / destination), "old");
    }
  }
}

}  // namespace
