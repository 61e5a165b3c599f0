// Runs the built snipx binary as a user would: in a directory of its own,
// with stdin on /dev/null or a pipe, and either with no controlling terminal
// at all or with a real pseudo-terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

namespace harness {

// The running tool as a test sees it once the tool waits for a key.
struct Waiting {
  pid_t pid;
  int master;  // the terminal's other end: what is written here is typed
  int slave;   // the terminal itself, for tcgetattr and tcsetattr
  std::string out_path;  // the file stdout goes to, when it is neither a pipe nor the terminal
};

// A user as the kernel knows one, named in the system's lists or not: its
// user ID, its group's ID and the other groups it is a member of.
struct User {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

struct RunOptions {
  std::string program;              // run this instead of the built snipx, with the
                                    // same args (not under Wine)
  std::string cwd;                  // directory to run in
  bool terminal = false;            // a pseudo-terminal as controlling terminal (under
                                    // Wine also stdin, but for has_stdin_data: its
                                    // console reads keys from stdin only)
  bool stdout_on_terminal = false;  // stdout goes to the terminal too
  bool background = false;          // run outside the terminal's foreground group
  bool foreground_job = false;      // run as a shell's foreground job: a group of its
                                    // own, given the terminal (Waiting.pid is then
                                    // the "shell", the tool its only child)
  std::string typeahead;            // typed before the tool starts
  std::string keys;                 // typed once the tool waits for a key
  int signal_when_waiting = 0;      // sent instead of keys once the tool waits
  std::function<void(const Waiting&)> when_waiting;  // run once then, before the keys
  std::function<void(const Waiting&)> when_single_key;  // run once the terminal is in single-key
                                                        // mode, before the question may be shown
  bool stdout_pipe = false;         // stdout is a pipe; its reader leaves once it
  std::string reader_leaves_after;  // has read this (at once when empty)
  bool stdout_socket = false;       // with stdout_pipe: a socket instead
  std::string stdout_file;          // stdout opened here instead, as > (or with
  bool stdout_append = false;       // stdout_append >>) does; out stays empty
  std::vector<int> closed_fds;      // closed before the tool starts
  std::vector<int> ignored_signals; // ignored from the start, as under nohup
  long long file_size_limit = 0;    // RLIMIT_FSIZE in bytes, as ulimit -f sets it; 0: none
  bool has_stdin_data = false;      // stdin is a pipe holding stdin_data
  std::string stdin_data;
  std::vector<std::string> env;     // NAME=value words added to the environment
  bool as_nobody = false;           // run as the unprivileged user (see nobody_uid)
  const User* as_user = nullptr;    // as root: run as this user instead
  double timeout_seconds = 20;
};

struct RunResult {
  int status = -1;            // as the shell sees it: 0-255, or 128 + signal
  bool timed_out = false;
  bool waited_for_key = false;  // the terminal went into single-key mode
  std::string out;            // stdout, when not on the terminal (with a pipe: what its
                              // reader read)
  std::string err;
  std::string tty;            // everything the terminal received
  std::string left_input;     // input still unread on the terminal afterwards
  bool termios_restored = true;
};

RunResult run(const std::vector<std::string>& args, const RunOptions& options);

// The Windows build under test, when SNIPX_UNDER_WINE names it: run() then
// starts it with Wine, and takes the CRs out of its stdout.
const char* under_wine();

// The snipx binary run() starts: the one built with the tests, or the one
// SNIPX_UNDER_TEST names (a 32-bit build, say).
const char* binary_under_test();

// Why the fault shim cannot be preloaded into the binary under test, or ""
// where it can: it wraps Linux calls, and is built for the test program's
// word size (a 32-bit snipx would ignore it). Used as
//   if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
std::string skip_unless_shim();

// `options` with the fault shim preloaded and `env` (its SNIPX_FAULT*
// settings) added to the environment. For a run as nobody (as_nobody set
// first) the shim is a copy that user can load.
RunOptions with_shim(RunOptions options, const std::vector<std::string>& env = {});

// The shim's setting that has O_TMPFILE refused as FUSE refuses it, so that
// the private file is made under a name.
inline const char kNoTmpfile[] = "SNIPX_FAULT_NO_TMPFILE=EOPNOTSUPP";

// The counted calls of a run traced with SNIPX_FAULT_TRACE=`trace_path`, in
// order: each as SNIPX_FAULT_KILL and SNIPX_FAULT_RUN name it, CALL:N, with
// the trace's whole line.
struct TracedCall {
  std::string step;
  std::string line;
};
std::vector<TracedCall> traced_calls(const std::string& trace_path);

// Whether the terminal is in the single-key mode of the overwrite question.
bool single_key_mode(int terminal);

// stdout with the banner and build line taken off.
std::string after_banner(const std::string& out);

// A fresh directory in $TMPDIR, or in /tmp where that is not set, removed
// with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string pattern(size_t size, unsigned seed = 1);
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
bool exists(const std::string& path);  // without following a final link
std::vector<std::string> list_dir(const std::string& path);  // sorted

// The lines of `text` without their trailing blanks and carriage returns
// (a terminal's \r\n, the blank a question ends in), and without the blank
// lines at its end.
std::vector<std::string> lines_of(const std::string& text);
bool starts_with(const std::string& s, const std::string& prefix);

// Compares file contents without dumping binary bytes into the log.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want);

// Options for a run in `dir`, with no terminal.
RunOptions in_dir(const TempDir& dir);
// The same on a pseudo-terminal of its own.
RunOptions on_terminal(const TempDir& dir);
// The same on a terminal that answers the overwrite question with y.
RunOptions saying_yes(const TempDir& dir);

// What the tool prints after the banner: the overwrite question about
// `name`, and the report of a copy that succeeded.
std::string question(const std::string& name);
std::string report(long long count, long long offset);

// A job that asks: src.bin, and an existing out.bin that the range of 10
// bytes at offset 1 would overwrite.
struct Asking {
  TempDir dir;
  const std::string source = pattern(5000);
  const std::string old = "old";
  Asking();
  RunResult run(const RunOptions& options) const;
  ::testing::AssertionResult overwritten() const;
  ::testing::AssertionResult kept() const;
};

// A test name made of a case's description: letters and digits, '_' for the
// rest.
std::string test_name(const std::string& description);

// Names each test of a table after its row's `name`, as test_name does:
// INSTANTIATE_TEST_SUITE_P(Each, Fixture, ValuesIn(kRows), harness::RowName()).
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return test_name(info.param.name);
  }
};

// The user that permission cases run as: nobody when the tests run as root,
// whose rights would make such a case prove nothing; otherwise the tests' own
// user.
uid_t nobody_uid();
gid_t nobody_gid();
// Hands a file or directory to that user.
void give_to_nobody(const std::string& path);
// A copy of `file` that user can run or load, since the build tree may lie
// where only root can enter (a checkout in /root, say). The copies share a
// directory of their own, removed when the tests end.
std::string copy_for_nobody(const std::string& file);

// Empty as root; otherwise why a test that needs root for `what` skips:
//   if (std::string why = harness::skip_unless_root("a loop device"); !why.empty())
//     GTEST_SKIP() << why;
std::string skip_unless_root(const std::string& what);

// Empty where a pseudo-terminal can be opened; otherwise why a test that
// needs one (the overwrite question, the dots, any run that must answer y)
// skips: a container or chroot without devpts has none.
//   if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
std::string skip_unless_terminal();

// Empty where /proc is mounted; otherwise why a test that needs it for
// `what` skips. A chroot or container may have none; with it go the files
// of /proc and every name through /proc/self/fd: /dev/stdin, /dev/fd/N, and
// the link that gives a file made without a name its name.
//   if (std::string why = harness::skip_unless_proc("/dev/stdin"); !why.empty()) GTEST_SKIP() << why;
std::string skip_unless_proc(const std::string& what);

// The mounts a test process makes are its alone: it takes a mount namespace
// of its own once, with / made private. A namespace that another process
// makes meanwhile (unshare -m, as the completion test does) would copy them,
// and a file system held there outlives its umount here. A root that is not
// a mount point, as in a chroot, is bound onto itself there first. Empty once
// the namespace is had; otherwise why not, for GTEST_SKIP().
std::string skip_unless_own_mounts();

// A file system of the test's own, mounted in that namespace, with its root
// open to everyone; unmounted at the end. "ext4", "xfs" (with reflink) and
// "btrfs" are made on a loop device over a file of `size`, detached at the
// end, by their mkfs with `made_with` added (-I 128 for ext4's small inodes,
// whose times keep whole seconds); other types (ramfs, tmpfs) need no
// device. `options` are the mount's. Needs root: why_not() says what was
// missing, "" when it is mounted.
class FileSystem {
 public:
  explicit FileSystem(const std::string& type = "ext4", const std::string& options = "",
                      const std::string& size = "32M", const std::string& made_with = "");
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return mnt_; }
  std::string operator/(const std::string& name) const { return mnt_ + "/" + name; }

 private:
  TempDir work_;
  std::string mnt_, loop_, why_not_;
  bool mounted_ = false;
};

// Whether the unprivileged user (nobody_uid) may open `path` with `flags`,
// tried in a child that drops to that user.
bool nobody_may_open(const std::string& path, int flags);

// What `user` may do with `path`: R_OK, W_OK and X_OK as access(2) tells
// them, in a child that becomes that user (needs root).
int access_as(const User& user, const std::string& path);

// A process the test started, ended on every path: a test that returns at
// a failed assertion before it waits leaves neither a process behind nor
// ctest waiting on its output. The destructor kills it (SIGKILL) and reaps
// it, unless wait() has. Used as
//   harness::Child child(fork());
//   if (child.pid() == 0) { ...; _exit(0); }
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for its end: its status as waitpid gives it, or -1 where there is
  // no child to wait for. The guard holds nothing afterwards.
  int wait();
  // Whether it has ended, without waiting: true, with *status, once it has.
  bool ended(int* status);

 private:
  pid_t pid_;
};

// `commands` for the shell with each F in it the path `path`, and each D
// the directory `dir` where one is given, quoted.
std::string with_file(const std::string& commands, const std::string& path, const std::string& dir = "");

// Runs a shell command (for chattr, losetup and the like); true on status 0.
bool shell(const std::string& command);
// Its stdout without the final newline; empty when it fails.
std::string shell_output(const std::string& command);

}  // namespace harness
