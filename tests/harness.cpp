#include "tests/harness.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace harness {

namespace {

bool same_termios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Everything `fd` holds now: it is non-blocking, or a terminal in a mode
// whose read does not wait.
void drain(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

std::string make_temp_file(const char* tag) {
  std::string name = std::string("/tmp/snipx-test-") + tag + "-XXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  return name;
}

// Text written by a Windows program ends its lines in CR LF.
std::string without_cr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

}  // namespace

std::string copy_for_nobody(const std::string& file) {
  struct Dir {
    std::string path;
    Dir() {
      char name[] = "/tmp/snipx-test-bin-XXXXXX";
      if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
      path = name;
      if (chmod(name, 0755) != 0) throw std::runtime_error("chmod " + path);
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  const std::string copy = dir.path + "/" + std::filesystem::path(file).filename().string();
  if (!std::filesystem::exists(copy)) {
    std::filesystem::copy_file(file, copy);
    if (chmod(copy.c_str(), 0755) != 0) throw std::runtime_error("chmod " + copy);
  }
  return copy;
}

namespace {

// Made before the first fork: the child only looks it up.
const std::string& binary_for_nobody() {
  static const std::string path = copy_for_nobody(binary_under_test());
  return path;
}

// The user a run becomes, or none.
const User* run_as(const RunOptions& options);

// In a child: gives up root for `user`, groups first. False where that fails.
bool become(const User& user) {
  return setgroups(user.groups.size(), user.groups.data()) == 0 && setgid(user.gid) == 0 &&
         setuid(user.uid) == 0;
}

[[noreturn]] void exec_child(const std::vector<std::string>& args, const RunOptions& options,
                             int slave, int stdin_fd, int stdout_pipe,
                             const std::string& out_path, const std::string& err_path) {
  // Every signal at its default and none blocked, as a shell starts a
  // command, whatever the tests inherited (a script's background job ignores
  // SIGINT and SIGQUIT); then what the case ignores.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : options.ignored_signals) signal(sig, SIG_IGN);
  // The signal cases end the tool with SIGQUIT, SIGSEGV and the like.
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  setsid();
  if (options.terminal) ioctl(slave, TIOCSCTTY, 0);
  dup2(options.terminal && under_wine() != nullptr && !options.has_stdin_data ? slave : stdin_fd, 0);
  const int redirect = O_WRONLY | O_CREAT | (options.stdout_append ? O_APPEND : O_TRUNC);
  int out = stdout_pipe >= 0                 ? stdout_pipe
            : !options.stdout_file.empty() ? ::open(options.stdout_file.c_str(), redirect, 0666)
                                           : ::open(out_path.c_str(), O_WRONLY | O_TRUNC);
  int err = ::open(err_path.c_str(), O_WRONLY | O_TRUNC);
  dup2(options.stdout_on_terminal ? slave : out, 1);
  dup2(err, 2);
  for (int fd : options.closed_fds) ::close(fd);
  if (options.file_size_limit > 0) {
    struct rlimit limit = {static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(120);
  for (const std::string& word : options.env) putenv(const_cast<char*>(word.c_str()));
  std::vector<char*> argv;
  const User* user = run_as(options);
  const char* program = !options.program.empty() ? options.program.c_str()
                        : user != nullptr ? binary_for_nobody().c_str()
                                                  : binary_under_test();
  if (const char* exe = under_wine(); exe != nullptr && options.program.empty()) {
    program = "/usr/bin/wine";
    argv.push_back(const_cast<char*>(program));
    argv.push_back(const_cast<char*>(exe));
  } else {
    argv.push_back(const_cast<char*>(program));
  }
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (user != nullptr && !become(*user)) _exit(122);
  if (options.background || options.foreground_job) {
    // The session leader stands for the shell: the tool runs in a group of
    // its own, as a shell's job does, in the background or given the
    // terminal.
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      if (options.foreground_job) {
        signal(SIGTTOU, SIG_IGN);  // a background group may not take it otherwise
        tcsetpgrp(slave, getpid());
        signal(SIGTTOU, SIG_DFL);
      }
      execv(program, argv.data());
      _exit(121);
    }
    int status = 0;
    waitpid(job, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  execv(program, argv.data());
  _exit(121);
}

}  // namespace

RunResult run(const std::vector<std::string>& args, const RunOptions& options) {
  if (run_as(options) != nullptr) binary_for_nobody();  // looked up before the fork
  RunResult result;
  int master = -1, slave = -1;
  termios before{};
  if (options.terminal) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error(std::string("openpty: ") + std::strerror(errno) +
                               " (a test that needs a terminal starts with harness::skip_unless_terminal)");
    tcgetattr(slave, &before);
    fcntl(master, F_SETFL, O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (!options.typeahead.empty() &&
        ::write(master, options.typeahead.data(), options.typeahead.size()) < 0)
      throw std::runtime_error("typeahead");
  }
  // stdout as a pipe: the tool writes to [1], the test reads [0].
  int out_pipe[2] = {-1, -1};
  if (options.stdout_pipe) {
    if ((options.stdout_socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out_pipe)
                               : pipe2(out_pipe, O_CLOEXEC)) != 0)
      throw std::runtime_error("pipe");
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    if (options.reader_leaves_after.empty()) {
      ::close(out_pipe[0]);
      out_pipe[0] = -1;
    }
  }
  int stdin_pipe[2] = {-1, -1};
  int stdin_fd;
  if (options.has_stdin_data) {
    if (pipe2(stdin_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stdin_fd = stdin_pipe[0];
  } else {
    stdin_fd = ::open("/dev/null", O_RDONLY);
  }
  std::string out_path = make_temp_file("out"), err_path = make_temp_file("err");

  // A tool that stops reading early must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // A throw below leaves no tool running.
  Child child(fork());
  const pid_t pid = child.pid();
  if (pid == 0) exec_child(args, options, slave, stdin_fd, out_pipe[1], out_path, err_path);
  ::close(stdin_fd);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  std::string piped;
  if (options.has_stdin_data) {
    size_t done = 0;
    while (done < options.stdin_data.size()) {
      ssize_t n = ::write(stdin_pipe[1], options.stdin_data.data() + done,
                          options.stdin_data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(stdin_pipe[1]);
  }

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(options.timeout_seconds * 1000));
  bool acted = false;
  std::chrono::steady_clock::time_point single_key_since;
  int status = 0;
  int nap_us = 50;  // most runs end within a millisecond; don't oversleep them
  for (;;) {
    if (child.ended(&status)) break;
    if (out_pipe[0] >= 0) {
      drain(out_pipe[0], &piped);
      if (piped.find(options.reader_leaves_after) != std::string::npos) {
        ::close(out_pipe[0]);
        out_pipe[0] = -1;
      }
    }
    if (master >= 0) {
      drain(master, &result.tty);
      termios now{};
      if (!acted && !result.waited_for_key && tcgetattr(slave, &now) == 0 &&
          !(now.c_lflag & ECHO)) {
        result.waited_for_key = true;
        single_key_since = std::chrono::steady_clock::now();
        if (options.when_single_key) options.when_single_key(Waiting{pid, master, slave, out_path});
      }
      // A user's key comes once the question is on the terminal; one typed
      // before is dropped. Wine's console shows it only by stdout. A tool
      // that never shows it there gets its key a second later all the same,
      // so that a test sees what it then does. A reader of stdout that is to
      // leave does so first. Wine's console draws the question with moves
      // of the cursor between its words.
      const bool shown =
          under_wine() == nullptr
              ? result.tty.find("[y/n] ") != std::string::npos ||
                    (std::chrono::steady_clock::now() - single_key_since > std::chrono::seconds(1) &&
                     (options.stdout_pipe ? piped : read_file(out_path)).find("[y/n] ") !=
                         std::string::npos)
              : read_file(out_path).find("[y/n] ") != std::string::npos ||
                    (options.stdout_on_terminal && result.tty.find("[y/n]") != std::string::npos);
      if (!acted && result.waited_for_key && out_pipe[0] < 0 && shown) {
        if (options.when_waiting) {
          acted = true;
          options.when_waiting(Waiting{pid, master, slave, out_path});
        }
        if (options.signal_when_waiting != 0) {
          acted = true;
          kill(pid, options.signal_when_waiting);
        } else if (!options.keys.empty()) {
          acted = true;
          if (::write(master, options.keys.data(), options.keys.size()) < 0)
            throw std::runtime_error("write to terminal");
        }
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      status = child.wait();
      break;
    }
    usleep(static_cast<useconds_t>(nap_us));
    nap_us = std::min(nap_us * 2, 2000);
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  if (master >= 0) {
    drain(master, &result.tty);
    termios after{};
    tcgetattr(slave, &after);
    result.termios_restored = same_termios(before, after);
    // Whatever the tool left unread is what the shell would read next. The
    // read must not wait: a process the tool started may hold the terminal
    // still and set its mode meanwhile. Wine's server puts back the mode it
    // found once it sees the process gone, which may come just after the
    // raw mode here; in canonical mode, with no whole line typed, a blocking
    // read would wait for ever.
    termios raw = after;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &raw);
    fcntl(slave, F_SETFL, O_NONBLOCK);
    drain(slave, &result.left_input);
    ::close(master);
    ::close(slave);
  }
  if (out_pipe[0] >= 0) {
    drain(out_pipe[0], &piped);
    ::close(out_pipe[0]);
  }
  result.out = options.stdout_pipe ? piped : read_file(out_path);
  result.err = read_file(err_path);
  if (under_wine()) result.out = without_cr(result.out);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return result;
}

const char* under_wine() {
  const char* exe = getenv("SNIPX_UNDER_WINE");
  return exe != nullptr && *exe != '\0' ? exe : nullptr;
}

const char* binary_under_test() {
  const char* path = getenv("SNIPX_UNDER_TEST");
  return path != nullptr && *path != '\0' ? path : SNIPX_BINARY;
}

std::string skip_unless_shim() {
  if (under_wine() != nullptr) return "the fault shim wraps Linux system calls";
  // Byte 4 of an ELF header is its class: 1 for 32-bit, 2 for 64-bit.
  std::string head(5, '\0');
  std::ifstream binary(binary_under_test(), std::ios::binary);
  head.resize(binary.read(&head[0], 5) ? 5 : 0);
  const char wanted = sizeof(void*) == 8 ? 2 : 1;
  if (head.size() < 5 || head.compare(0, 4, "\x7f" "ELF") != 0 || head[4] != wanted)
    return "the fault shim is built for this test program's word size, not the binary's";
  return "";
}

RunOptions with_shim(RunOptions options, const std::vector<std::string>& env) {
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.env.push_back("LD_PRELOAD=" + (options.as_nobody ? copy_for_nobody(SNIPX_FAULT_SHIM)
                                                            : std::string(SNIPX_FAULT_SHIM)));
  // The sanitizer runtime would insist on coming first.
  options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  return options;
}

std::vector<TracedCall> traced_calls(const std::string& trace_path) {
  std::vector<TracedCall> calls;
  std::map<std::string, int> seen;
  std::istringstream trace(read_file(trace_path));
  for (std::string line; std::getline(trace, line);) {
    const std::string call = line.substr(0, line.find(' '));
    calls.push_back({call + ":" + std::to_string(++seen[call]), line});
  }
  return calls;
}

bool single_key_mode(int terminal) {
  termios now{};
  return tcgetattr(terminal, &now) == 0 && !(now.c_lflag & (ECHO | ICANON | ISIG));
}

std::string after_banner(const std::string& out) {
  size_t at = 0;
  for (int line = 0; line < 3 && at != std::string::npos; ++line) {
    at = out.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : out.substr(at);
}

TempDir::TempDir() {
  // Where TMPDIR points, so that the runs can be made on the file system
  // that is to be tried (tmpfs, XFS, btrfs), not only on the one of /tmp.
  const char* base = getenv("TMPDIR");
  std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/snipx-test-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp in " + name);
  path_ = name;
}

namespace {

// A directory a test left unreadable or unwritable can be emptied only by
// root; its owner gives itself the rights back first.
void make_removable(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec))
    make_removable(entry.path().string());
}

}  // namespace

TempDir::~TempDir() {
  std::error_code ec;
  if (std::filesystem::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1)) {
    make_removable(path_);
    std::filesystem::remove_all(path_, ec);
  }
}

RunOptions in_dir(const TempDir& dir) {
  RunOptions options;
  options.cwd = dir.path();
  return options;
}

RunOptions on_terminal(const TempDir& dir) {
  RunOptions options = in_dir(dir);
  options.terminal = true;
  return options;
}

RunOptions saying_yes(const TempDir& dir) {
  RunOptions options = on_terminal(dir);
  options.keys = "y";
  return options;
}

std::string question(const std::string& name) {
  return "SNIPX WARNING: destination file " + name + " already exists, overwrite it? [y/n] ";
}

std::string report(long long count, long long offset) {
  return "blocks copied [4kB]:\ndone...\n" + std::to_string(count) +
         " Bytes has been copied from source file at offset " + std::to_string(offset) + "\n";
}

Asking::Asking() {
  write_file(dir / "src.bin", source);
  write_file(dir / "out.bin", old);
}

RunResult Asking::run(const RunOptions& options) const {
  return harness::run({"src.bin", "out.bin", "1", "10"}, options);
}

::testing::AssertionResult Asking::overwritten() const {
  return same_bytes(read_file(dir / "out.bin"), source.substr(1, 10));
}

::testing::AssertionResult Asking::kept() const { return same_bytes(read_file(dir / "out.bin"), old); }

std::string pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    data[i] = static_cast<char>(x >> 24);
  }
  return data;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("write_file " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string::size_type end = line.find_last_not_of(" \t\r");
    lines.push_back(end == std::string::npos ? std::string() : line.substr(0, end + 1));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, first difference at byte " << at;
}

std::string test_name(const std::string& description) {
  std::string name = description;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

namespace {

const User& nobody() {
  static const User user = [] {
    if (geteuid() != 0) return User{geteuid(), getegid(), {}};
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) throw std::runtime_error("no user nobody");
    return User{pw->pw_uid, pw->pw_gid, {}};
  }();
  return user;
}

const User* run_as(const RunOptions& options) {
  if (geteuid() != 0) return nullptr;
  if (options.as_user != nullptr) return options.as_user;
  return options.as_nobody ? &nobody() : nullptr;
}

// Runs `what` in a child that becomes `user` (when root) and ends with
// what it returns, 0 to 2; 3 where the child cannot become the user.
int exit_as(const User& user, const std::function<int()>& what) {
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && !become(user)) _exit(3);
    _exit(what());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) throw std::runtime_error("fork");
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 2) throw std::runtime_error("cannot become the user");
  return WEXITSTATUS(status);
}

}  // namespace

uid_t nobody_uid() { return nobody().uid; }
gid_t nobody_gid() { return nobody().gid; }

void give_to_nobody(const std::string& path) {
  if (geteuid() == 0 && lchown(path.c_str(), nobody_uid(), nobody_gid()) != 0)
    throw std::runtime_error("chown " + path);
}

std::string skip_unless_root(const std::string& what) {
  return geteuid() == 0 ? std::string() : what + " needs root";
}

std::string skip_unless_terminal() {
  static const std::string why = [] {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      return std::string("needs a pseudo-terminal, and none can be opened here (openpty: ") +
             std::strerror(errno) + ")";
    ::close(master);
    ::close(slave);
    return std::string();
  }();
  return why;
}

std::string skip_unless_proc(const std::string& what) {
  static const bool mounted = [] {
    struct statfs fs;
    return statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  }();
  return mounted ? std::string() : "needs /proc for " + what + ", and none is mounted here";
}

bool nobody_may_open(const std::string& path, int flags) {
  return exit_as(nobody(), [&] { return ::open(path.c_str(), flags) >= 0 ? 0 : 1; }) == 0;
}

int access_as(const User& user, const std::string& path) {
  int may = 0;
  for (int how : {R_OK, W_OK, X_OK})
    if (exit_as(user, [&] { return ::access(path.c_str(), how) == 0 ? 0 : 1; }) == 0) may |= how;
  return may;
}

std::string skip_unless_own_mounts() {
  static const std::string why = [] {
    auto failed = [](const std::string& what) {
      return "needs a mount namespace of its own (" + what + ": " + std::strerror(errno) + ")";
    };
    if (unshare(CLONE_NEWNS) != 0) return failed("unshare");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return std::string();
    if (errno != EINVAL) return failed("mount --make-rprivate /");
    // A chroot's root that is not a mount point (debootstrap's, say) cannot
    // be made private, but a bind of it onto itself can. ".." from the root
    // leads into the mount that covers it, so chroot("/..") enters the bind,
    // in this namespace alone; the paths stay the same.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return failed("getcwd");
    std::string back = cwd;
    std::free(cwd);
    if (mount("/", "/", nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return failed("/ is not a mount point, and mount --rbind / /");
    if (chroot("/..") != 0 || chdir(back.c_str()) != 0) return failed("chroot into the bind of /");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return failed("mount --make-rprivate / on its bind");
    return std::string();
  }();
  return why;
}

namespace {

// The mkfs command for a file system made on a loop device, given the image
// after it; nullptr for one that needs no device.
const char* mkfs_for(const std::string& type) {
  if (type == "ext4") return "mkfs.ext4 -q -F";
  if (type == "xfs") return "mkfs.xfs -q -f -m reflink=1";
  if (type == "btrfs") return "mkfs.btrfs -q -f";
  return nullptr;
}

std::string shell_word(const std::string& word) { return "'" + word + "'"; }

}  // namespace

FileSystem::FileSystem(const std::string& type, const std::string& options, const std::string& size,
                       const std::string& made_with)
    : mnt_(work_ / "mnt") {
  const std::string image = work_ / "fs.img";
  const std::string with = options.empty() ? "" : " -o " + options;
  const char* mkfs = mkfs_for(type);
  if (under_wine() != nullptr) {
    // snipx.exe's files are opened by the Wine server, which another test
    // may have started outside this process's mount namespace.
    why_not_ = "the Wine server does not see a mount namespace of the tests' own";
  } else if (geteuid() != 0) {
    why_not_ = "needs root for a mount";
  } else if (std::string why = skip_unless_own_mounts(); !why.empty()) {
    why_not_ = why;
  } else if (chmod(work_.path().c_str(), 0755) != 0 || mkdir(mnt_.c_str(), 0755) != 0) {
    why_not_ = "mkdir of the mount point";
  } else if (mkfs == nullptr) {
    if (!(mounted_ = shell("mount -t " + type + with + " none " + shell_word(mnt_))))
      why_not_ = "no " + type + " here";
  } else if (!shell("command -v mkfs." + type)) {
    why_not_ = "no mkfs." + type + " here";
  } else if (!shell("truncate -s " + size + " " + shell_word(image) + " && { " + mkfs + " " + made_with + " " +
                    shell_word(image) +
                    " 2>" + shell_word(work_ / "mkfs.err") + "; }")) {
    // In its own words: mkfs.btrfs, for one, fails without /proc.
    std::vector<std::string> said = lines_of(read_file(work_ / "mkfs.err"));
    why_not_ = "mkfs." + type + " failed here" + (said.empty() ? "" : ": " + said.back()) +
               (skip_unless_proc("").empty() ? "" : " (and no /proc is mounted here)");
  } else if ((loop_ = shell_output("losetup -f --show " + shell_word(image))).empty()) {
    why_not_ = "no loop device";
  } else if (!(mounted_ = shell("mount -t " + type + with + " " + loop_ + " " + shell_word(mnt_)))) {
    why_not_ = "the " + type + " file system cannot be mounted" + with;
  }
  if (mounted_ && chmod(mnt_.c_str(), 0755) != 0) why_not_ = "chmod of the mount point";
}

std::string with_file(const std::string& commands, const std::string& path, const std::string& dir) {
  // In one pass: a path put in may itself hold an F or a D (a temporary
  // directory's random name).
  std::string out;
  for (char c : commands) {
    if (c == 'F')
      out += shell_word(path);
    else if (c == 'D' && !dir.empty())
      out += shell_word(dir);
    else
      out += c;
  }
  return out;
}

FileSystem::~FileSystem() {
  if (mounted_) {
    EXPECT_TRUE(shell("umount " + shell_word(mnt_)));
  }
  if (!loop_.empty()) {
    EXPECT_TRUE(shell("losetup -d " + loop_));
  }
}

Child::~Child() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  wait();
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return got > 0 ? status : -1;
}

bool Child::ended(int* status) {
  if (pid_ <= 0 || waitpid(pid_, status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) out.clear();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace harness
