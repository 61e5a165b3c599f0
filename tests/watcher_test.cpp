// While a source is replaced in place, no name in its directory leads to a
// file that grants anyone more than the source does: a user who watches the
// directory with inotify and opens every new name at once (tests/watcher.cpp)
// never gets a descriptor the source would refuse, on each file system the
// private file may be made on. Root replaces; the watcher is a user known
// by number alone.
#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

const gid_t kStaff = 61110;
const harness::User kStaffMember{61102, 61102, {kStaff}};
const harness::User kOther{61105, 61105, {}};

// The watcher, started and ready: what it opened is told once its stdin
// ends.
class Watcher {
 public:
  Watcher(const std::string& dir, const harness::User& user, bool for_writing) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    std::vector<std::string> words = {SNIPX_WATCHER, dir, for_writing ? "w" : "r", std::to_string(user.uid),
                                      std::to_string(user.gid)};
    for (gid_t g : user.groups) words.push_back(std::to_string(g));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
    ready_ = read_all(6) == "ready\n";
  }
  ~Watcher() { finish(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool ready() const { return ready_; }

  // Ends the watch: the names it opened, in its words ("opened N" and the
  // names), and its exit status.
  std::string finish() {
    if (pid_ <= 0) return "";
    ::close(to_);
    std::string told = read_all(SIZE_MAX);
    ::close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) told += "(the watcher failed)";
    return told;
  }

 private:
  std::string read_all(size_t most) {
    std::string text;
    char buf[4096];
    while (text.size() < most) {
      ssize_t n = read(from_, buf, std::min(sizeof buf, most - text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ready_ = false;
};

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// A source, the access it grants, and who watches for more.
struct Row {
  const char* name;
  bool three_words;         // the source is called OUTPUT.TMP, replaced by
                            // the three-word form; else by the four-word one
  gid_t group;              // the source's, which is root's and mode 0640
  const char* source_acl;   // setfacl -m on the source, or ""
  const char* default_acl;  // setfacl -d -m on the directory once the source
                            // is made, or ""
  const harness::User& watcher;
  bool for_writing;
};

const Row kRows[] = {
    {"a group member the ACL limits to read, opening for writing", false, kStaff, "u:61105:rw", "", kStaffMember,
     true},
    {"a user named only by the directory's default ACL, opening for reading", false, 0, "", "u:61105:rw", kOther,
     false},
    {"three words: a group member the ACL limits to read, opening for writing", true, kStaff, "u:61105:rw", "",
     kStaffMember, true},
    {"three words: a user named only by the directory's default ACL, opening for reading", true, 0, "",
     "u:61105:rw", kOther, false},
};

const int kRunsPerRow = 20;

std::string why_not_watch() {
  if (std::string why = harness::skip_unless_root("replacing as root while another user watches"); !why.empty())
    return why;
  if (!harness::shell("command -v setfacl >/dev/null")) return "needs setfacl (Debian's acl)";
  int in = inotify_init1(IN_CLOEXEC);
  if (in < 0) return "needs inotify (inotify_init1 failed)";
  ::close(in);
  return harness::skip_unless_terminal();
}

// A file system, and whether the private file is the named one made where
// no file without a name can be (FUSE, NFS), which the shim stands in for
// here.
class Watched : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

// Every row, 20 runs each, ends with 0 opens: no name the run makes, for
// however short a time, lets the watcher do what the source refuses it.
TEST_P(Watched, NoNameGrantsMoreThanTheSource) {
  if (std::string why = why_not_watch(); !why.empty()) GTEST_SKIP() << why;
  const auto [type, named] = GetParam();
  if (named) {
    if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  }
  // XFS and btrfs take no file system smaller than about 300 MiB.
  harness::FileSystem fs(type, "", "512M");
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  const std::string data = harness::pattern(20000, 61);
  int n = 0;
  for (const Row& row : kRows) {
    const int right = row.for_writing ? W_OK : R_OK;
    const std::string leaf = row.three_words ? "OUTPUT.TMP" : "f.bin";
    int opens = 0, runs_opened = 0;
    std::string opened;
    for (int run = 0; run < kRunsPerRow; ++run) {
      const std::string dir = fs / ("case" + std::to_string(n++)), file = dir + "/" + leaf;
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
      harness::write_file(file, data);
      ASSERT_EQ(chown(file.c_str(), 0, row.group), 0);
      ASSERT_EQ(chmod(file.c_str(), 0640), 0);
      if (*row.source_acl != '\0') {
        ASSERT_TRUE(harness::shell("setfacl -m " + std::string(row.source_acl) + " " + quoted(file)));
      }
      if (*row.default_acl != '\0') {
        ASSERT_TRUE(harness::shell("setfacl -d -m " + std::string(row.default_acl) + " " + quoted(dir)));
      }
      ASSERT_EQ(harness::access_as(row.watcher, file) & right, 0) << row.name;

      Watcher watcher(dir, row.watcher, row.for_writing);
      ASSERT_TRUE(watcher.ready()) << row.name << ": " << watcher.finish();
      harness::RunOptions options;
      options.cwd = dir;
      std::vector<std::string> args = {leaf, "10", "5000"};
      if (!row.three_words) {
        args.insert(args.begin(), leaf);
        options.terminal = true;
        options.keys = "y";
      }
      if (named) options = harness::with_shim(options, {harness::kNoTmpfile});
      harness::RunResult r = harness::run(args, options);
      const std::string told = watcher.finish();
      ASSERT_EQ(r.status, 0) << row.name << harness::after_banner(r.out);
      ASSERT_TRUE(harness::same_bytes(harness::read_file(file), data.substr(10, 5000))) << row.name;
      ASSERT_EQ(told.rfind("opened ", 0), 0u) << row.name << ": " << told;
      const int count = std::stoi(told.substr(7));
      opens += count;
      if (count > 0 && ++runs_opened <= 3) opened += told.substr(told.find('\n') + 1);
      EXPECT_EQ(harness::access_as(row.watcher, file) & right, 0) << row.name;
    }
    EXPECT_EQ(opens, 0) << row.name << " on " << type << (named ? ", named" : "") << ": " << opens << " opens in " << runs_opened
                        << " of " << kRunsPerRow << " runs, the first of them:\n" << opened;
  }
}

std::string file_system_name(const ::testing::TestParamInfo<std::tuple<const char*, bool>>& row) {
  return std::string(std::get<0>(row.param)) + (std::get<1>(row.param) ? "_named" : "");
}

INSTANTIATE_TEST_SUITE_P(EachFileSystem, Watched,
                         ::testing::Combine(::testing::Values("ext4", "xfs", "btrfs", "tmpfs"), ::testing::Bool()),
                         file_system_name);

}  // namespace
