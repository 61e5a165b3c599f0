// The files snipx names itself (OUTPUT.TMP, and the file that replaces the
// source) are its own until they are complete: nothing planted at those
// names is written through, nobody else can read them while they fill, two
// runs in one directory do not meet, and a killed or failed run leaves no
// hidden file and no reserved space.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::question;
using harness::report;
using harness::RunOptions;
using harness::saying_yes;
using harness::TempDir;

struct stat stat_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "no file " << path;
  return st;
}

// Written without a moment in which others may open it.
void write_private(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0600), 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

// A directory that the unprivileged user may enter and write, with the
// sticky bit, as /tmp is.
void make_shared(const TempDir& dir) { ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0); }

bool in_place(const std::vector<std::string>& args) { return args.size() == 4; }

// Two runs at once in one directory, each on its own source, in every
// pairing of the in-place and the three-word form: each source ends old or
// replaced by its range, never a mixture, and OUTPUT.TMP holds one whole
// range.
TEST(Concurrent, TwoRunsInOneDirectoryEachGiveAWholeResult) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const std::string a = harness::pattern(24 << 20, 1), b = harness::pattern(3 << 20, 2);
  const std::vector<std::string> forms[2][2] = {
      {{"a.img", "0x1000", "0"}, {"a.img", "a.img", "0x1000", "0"}},
      {{"b.img", "7", "0"}, {"b.img", "b.img", "7", "0"}}};
  const std::string range_a = a.substr(0x1000), range_b = b.substr(7);
  for (int round = 0; round < 5; ++round) {
    for (int form_a = 0; form_a < 2; ++form_a) {
      for (int form_b = 0; form_b < 2; ++form_b) {
        if (harness::under_wine() && (form_a == 1 || form_b == 1)) continue;  // in place is refused there
        TempDir dir;
        harness::write_file(dir / "a.img", a);
        harness::write_file(dir / "b.img", b);
        const std::vector<std::string>& args_a = forms[0][form_a];
        const std::vector<std::string>& args_b = forms[1][form_b];
        harness::RunResult ra, rb;
        std::thread other([&] { rb = harness::run(args_b, saying_yes(dir)); });
        ra = harness::run(args_a, saying_yes(dir));
        other.join();
        std::string what = "round " + std::to_string(round) + ", forms " + std::to_string(form_a) +
                           std::to_string(form_b);
        EXPECT_EQ(ra.status, 0) << what << ra.out;
        EXPECT_EQ(rb.status, 0) << what << rb.out;
        EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "a.img"), in_place(args_a) ? range_a : a))
            << what;
        EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "b.img"), in_place(args_b) ? range_b : b))
            << what;
        std::vector<std::string> names = {"a.img", "b.img"};
        if (!in_place(args_a) || !in_place(args_b)) {
          names.insert(names.begin(), "OUTPUT.TMP");
          std::string temp = harness::read_file(dir / "OUTPUT.TMP");
          EXPECT_TRUE((!in_place(args_a) && temp == range_a) || (!in_place(args_b) && temp == range_b))
              << what << ": OUTPUT.TMP holds " << temp.size() << " bytes";
        }
        EXPECT_EQ(harness::list_dir(dir.path()), names) << what;
      }
    }
  }
}

// What an attacker may plant at OUTPUT.TMP: a hard link to a file of
// someone else's, or a file of its own that it keeps open. Neither the
// linked file nor the descriptor sees anything of the source, nor can write
// into the result.
TEST(Planted, HardLinkAndOpenFileSeeNothing) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const std::string secret = harness::pattern(20000, 3);
  for (bool replace : {false, true}) {
    if (replace && harness::under_wine()) continue;  // in place is refused there (doc/windows.md)
    for (bool hard_link : {true, false}) {
      TempDir outside, dir;
      make_shared(dir);
      harness::write_file(dir / "secret", secret);
      ASSERT_EQ(chmod((dir / "secret").c_str(), 0600), 0);
      const std::string planted = "planted bytes";
      int held = -1;
      if (hard_link) {
        harness::write_file(outside / "victim.txt", planted);
        ASSERT_EQ(link((outside / "victim.txt").c_str(), (dir / "OUTPUT.TMP").c_str()), 0);
      } else {
        harness::write_file(dir / "OUTPUT.TMP", planted);
        ASSERT_EQ(chmod((dir / "OUTPUT.TMP").c_str(), 0666), 0);
        harness::give_to_nobody(dir / "OUTPUT.TMP");
        held = open((dir / "OUTPUT.TMP").c_str(), O_RDWR);
        ASSERT_GE(held, 0);
      }
      std::vector<std::string> args = {"secret", "4", "0"};
      if (replace) args.insert(args.begin() + 1, "secret");
      harness::RunResult r = harness::run(args, saying_yes(dir));
      std::string what = std::string(replace ? "in place" : "OUTPUT.TMP") +
                         (hard_link ? ", hard link" : ", open file");
      EXPECT_EQ(r.status, 0) << what << r.out;
      const std::string result = harness::read_file(dir / (replace ? "secret" : "OUTPUT.TMP"));
      EXPECT_TRUE(harness::same_bytes(result, secret.substr(4))) << what;
      if (hard_link) {
        EXPECT_TRUE(harness::same_bytes(harness::read_file(outside / "victim.txt"), planted)) << what;
      } else {
        char got[64] = {};
        EXPECT_EQ(pread(held, got, sizeof got, 0), static_cast<ssize_t>(planted.size())) << what;
        EXPECT_EQ(std::string(got), planted) << what;
        EXPECT_EQ(pwrite(held, "XXXX", 4, 0), 4);
        close(held);
        EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (replace ? "secret" : "OUTPUT.TMP")),
                                        secret.substr(4)))
            << what;
      }
    }
  }
}

// A watcher of the directory, an unprivileged user, opens every file the
// moment it appears there. A 0600 source replaced in place must stay out of
// its reach all along: the file being filled is 0600 from its creation.
TEST(Planted, WatcherOfTheDirectorySeesNothing) {
  if (harness::under_wine()) GTEST_SKIP() << "needs a second Unix user";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_root("a watcher that is another user"); !why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  make_shared(dir);
  const std::string secret = harness::pattern(1 << 20, 4);
  int ready[2], result[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(result), 0);
  harness::Child watcher(fork());
  if (watcher.pid() == 0) {
    if (setgid(harness::nobody_gid()) != 0 || setuid(harness::nobody_uid()) != 0) _exit(2);
    int in = inotify_init1(0);
    if (in < 0 || inotify_add_watch(in, dir.path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) _exit(3);
    if (write(ready[1], "r", 1) != 1) _exit(4);
    long opened = 0, read_bytes = 0;
    char events[4096] __attribute__((aligned(8)));
    for (;;) {
      ssize_t n = read(in, events, sizeof events);
      if (n <= 0) break;
      for (char* p = events; p < events + n;) {
        const inotify_event* e = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        if (e->len == 0) continue;
        if (std::string(e->name) == "stop") {
          dprintf(result[1], "%ld %ld", opened, read_bytes);
          _exit(0);
        }
        int fd = open((dir.path() + "/" + e->name).c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        ++opened;
        char buf[65536];
        for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) read_bytes += got;
        close(fd);
      }
    }
    _exit(5);
  }
  close(ready[1]);
  close(result[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) {
    FAIL() << "the watcher did not start: exit status " << WEXITSTATUS(watcher.wait());
  }
  for (int i = 0; i < 90; ++i) {
    write_private(dir / "secret", secret);
    harness::RunResult r = harness::run({"secret", "secret", "16", "0"}, saying_yes(dir));
    ASSERT_EQ(r.status, 0) << r.out;
  }
  harness::write_file(dir / "stop", "");
  char counts[64] = {};
  ssize_t n = read(result[0], counts, sizeof counts - 1);
  watcher.wait();
  ASSERT_GT(n, 0);
  long opened = -1, read_bytes = -1;
  ASSERT_EQ(sscanf(counts, "%ld %ld", &opened, &read_bytes), 2);
  EXPECT_EQ(opened, 0) << "files the watcher could open";
  EXPECT_EQ(read_bytes, 0);
}

// Permission cases, run as an unprivileged user that owns the directory and
// the file.
struct Owned {
  TempDir top;
  std::string dir;  // top/d
  Owned(mode_t dir_mode, const std::string& data, mode_t file_mode) : dir(top / "d") {
    EXPECT_EQ(chmod(top.path().c_str(), 0755), 0);
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    harness::write_file(dir + "/f.img", data);
    harness::give_to_nobody(dir);
    harness::give_to_nobody(dir + "/f.img");
    EXPECT_EQ(chmod((dir + "/f.img").c_str(), file_mode), 0);  // chown drops set-id bits
    EXPECT_EQ(chmod(dir.c_str(), dir_mode), 0);
  }
  harness::RunResult run(const std::vector<std::string>& args) const {
    RunOptions options = saying_yes(top);
    options.as_nobody = true;
    return harness::run(args, options);
  }
  // Only root may list a directory its mode keeps from being read; another
  // owner lends itself read permission for the look.
  std::vector<std::string> names() const {
    const mode_t mode = stat_of(dir).st_mode & 07777;
    const bool lend = geteuid() != 0 && !(mode & S_IRUSR);
    if (lend) {
      EXPECT_EQ(chmod(dir.c_str(), mode | S_IRUSR), 0);
    }
    std::vector<std::string> listed = harness::list_dir(dir);
    if (lend) {
      EXPECT_EQ(chmod(dir.c_str(), mode), 0);
    }
    return listed;
  }
};

// A directory that may be written and entered but not read cannot be
// opened for its fsync: the replacement is still done, and made durable
// through its file system.
TEST(Permissions, WriteOnlyDirectoryIsReplacedInPlace) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = harness::pattern(10000, 5);
  Owned owned(0300, data, 0644);
  harness::RunResult r = owned.run({"d/f.img", "d/f.img", "6", "0"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(after_banner(r.out), question("d/f.img") + report(9994, 6));
  // Listed by the tests' own user, who may be its owner rather than root.
  ASSERT_EQ(chmod(owned.dir.c_str(), 0700), 0);
  EXPECT_EQ(owned.names(), std::vector<std::string>{"f.img"});
  EXPECT_TRUE(harness::same_bytes(harness::read_file(owned.dir + "/f.img"), data.substr(6)));
}

// There, a sync of the file system that fails leaves the replacement not
// known to be on disk: the range is under the source's name, and the run
// says it could not be written (-8) rather than that it is done.
TEST(Permissions, WriteOnlyDirectoryWhoseFileSystemCannotBeSyncedIsAWriteError) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = harness::pattern(10000, 5);
  Owned owned(0300, data, 0644);
  RunOptions options = saying_yes(owned.top);
  options.as_nobody = true;
  harness::RunResult r =
      harness::run({"d/f.img", "d/f.img", "6", "0"}, harness::with_shim(options, {"SNIPX_FAULT=syncfs:1:EIO"}));
  EXPECT_EQ(r.status, 248) << r.out;
  EXPECT_NE(r.out.find("SNIPX ERROR: unexpected write error to file d/f.img\n"), std::string::npos) << r.out;
  EXPECT_EQ(owned.names(), std::vector<std::string>{"f.img"});
  EXPECT_TRUE(harness::same_bytes(harness::read_file(owned.dir + "/f.img"), data.substr(6)));
}

// Owner and mode are set once the data is written: a write by an
// unprivileged owner would clear set-user-ID.
TEST(Permissions, SetUserIdIsKept) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  for (mode_t mode : {04755, 02755, 0700}) {
    Owned owned(0700, harness::pattern(10000, 6), mode);
    harness::RunResult r = owned.run({"d/f.img", "d/f.img", "6", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(stat_of(owned.dir + "/f.img").st_mode & 07777, mode);
  }
}

// A file snipx makes, a new destination or OUTPUT.TMP, is made as cp makes
// a copy: with the source's permission bits, without set-id, under the
// umask. A pipe's are 0600. OUTPUT.TMP is tried unnamed and named.
struct NewFileMode {
  const char* name;
  mode_t source;  // ignored for a pipe
  mode_t umask;
  bool pipe;      // the source is stdin, a pipe, through a link in the directory
  mode_t want;
};

const NewFileMode kNewFileModes[] = {
    {"0600 under umask 022", 0600, 022, false, 0600},
    {"0640 under umask 027", 0640, 027, false, 0640},
    {"0755 under umask 022", 0755, 022, false, 0755},
    {"0666 under umask 077", 0666, 077, false, 0600},
    {"set-uid 04755 under umask 022", 04755, 022, false, 0755},
    {"set-gid 02775 under umask 002", 02775, 002, false, 0775},
    {"a pipe under umask 0", 0, 0, true, 0600},
};

void PrintTo(const NewFileMode& row, std::ostream* os) { *os << row.name; }

class NewFile : public ::testing::TestWithParam<NewFileMode> {};

TEST_P(NewFile, GetsTheSourcesBitsUnderTheUmask) {
  const NewFileMode& c = GetParam();
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (c.pipe) {
    if (std::string why = harness::skip_unless_proc("stdin as a source"); !why.empty()) GTEST_SKIP() << why;
  }
  const std::string data = harness::pattern(3000, 51);
  struct Output {
    std::vector<std::string> words;
    const char* made;
    bool named_private;
  } const outputs[] = {
      {{"src", "new.bin", "5", "100"}, "new.bin", false},
      {{"src", "5", "100"}, "OUTPUT.TMP", false},
      {{"src", "5", "100"}, "OUTPUT.TMP", true},
  };
  for (const Output& o : outputs) {
    const std::string what = std::string(o.made) + (o.named_private ? ", named private file" : "");
    if (o.named_private && !harness::skip_unless_shim().empty()) continue;
    TempDir dir;
    RunOptions options = harness::in_dir(dir);
    if (c.pipe) {
      ASSERT_EQ(symlink("/proc/self/fd/0", (dir / "src").c_str()), 0);
      options.has_stdin_data = true;
      options.stdin_data = data;
    } else {
      harness::write_file(dir / "src", data);
      ASSERT_EQ(chmod((dir / "src").c_str(), c.source), 0);
    }
    if (o.named_private) options = harness::with_shim(options, {harness::kNoTmpfile});
    const mode_t before = umask(c.umask);
    harness::RunResult r = harness::run(o.words, options);
    umask(before);
    EXPECT_EQ(r.status, 0) << what << after_banner(r.out);
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / o.made), data.substr(5, 100))) << what;
    const mode_t got = stat_of(dir / o.made).st_mode & 07777;
    EXPECT_EQ(got, c.want) << what << ": " << std::oct << got;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, NewFile, ::testing::ValuesIn(kNewFileModes), harness::RowName());

// A destination that exists keeps its own mode, whatever the source's.
TEST(Permissions, ExistingDestinationKeepsItsMode) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    mode_t source, destination;
  } const cases[] = {{0600, 0666}, {0777, 0640}};
  const std::string data = harness::pattern(3000, 52);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    TempDir dir;
    harness::write_file(dir / "src", data);
    harness::write_file(dir / "out.bin", "old contents");
    ASSERT_EQ(chmod((dir / "src").c_str(), c.source), 0);
    ASSERT_EQ(chmod((dir / "out.bin").c_str(), c.destination), 0);
    const mode_t before = umask(022);
    harness::RunResult r = harness::run({"src", "out.bin", "5", "100"}, saying_yes(dir));
    umask(before);
    EXPECT_EQ(r.status, 0) << after_banner(r.out);
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"), data.substr(5, 100)));
    EXPECT_EQ(stat_of(dir / "out.bin").st_mode & 07777, c.destination);
  }
}

// Where the directory's default ACL cannot be read (a write-only directory
// with no /proc to name its handle through; here a read that fails with
// EIO), OUTPUT.TMP is its owner's alone, to read and write: never more
// than the kernel could have made it with.
TEST(Permissions, OutputTmpWhoseDirectoryAclCannotBeReadGrantsOnlyItsOwner) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = harness::pattern(3000, 53);
  for (bool unnamed : {true, false}) {
    const std::string what = unnamed ? "unnamed" : "named";
    TempDir dir, traces;
    harness::write_file(dir / "src", data);
    ASSERT_EQ(chmod((dir / "src").c_str(), 0755), 0);
    std::vector<std::string> env = {"SNIPX_FAULT=fgetxattr:1:EIO", "SNIPX_FAULT_TRACE=" + (traces / "calls")};
    if (!unnamed) env.push_back(harness::kNoTmpfile);
    const mode_t before = umask(022);
    harness::RunResult r = harness::run({"src", "5", "100"}, harness::with_shim(harness::in_dir(dir), env));
    umask(before);
    EXPECT_NE(harness::read_file(traces / "calls").find("fgetxattr struck\n"), std::string::npos) << what;
    EXPECT_EQ(r.status, 0) << what << after_banner(r.out);
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), data.substr(5, 100))) << what;
    EXPECT_EQ(stat_of(dir / "OUTPUT.TMP").st_mode & 07777, 0600u) << what;
  }
}

// Another user's file replaced by one who may write its directory: the new
// file stays the replacer's, as it must, and so gives its group and others
// only what the source gave both its group and everyone else. An access
// control list, which would grant that group what it granted the source's,
// stops the replacement, and so do set-id bits, which only the source's
// owner may take off the old file before its name moves.
TEST(Permissions, AnotherUsersFileGivesNoWiderAccess) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_root("a file owned by root, replaced by nobody"); !why.empty())
    GTEST_SKIP() << why;
  const std::string data = harness::pattern(5000, 10);
  struct Case {
    mode_t source;
    const char* acl;  // setfacl arguments, or nullptr
    int status;
    mode_t result;    // the replacement's mode when status is 0
  } cases[] = {
      {0664, nullptr, 0, 0644}, {02775, nullptr, 243, 0}, {04755, nullptr, 243, 0},
      {0646, nullptr, 0, 0644}, {0664, "-m g:0:r", 243, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    TempDir dir;
    harness::give_to_nobody(dir.path());
    harness::write_file(dir / "f.img", data);
    ASSERT_EQ(chmod((dir / "f.img").c_str(), c.source), 0);
    if (c.acl != nullptr && !harness::shell(std::string("setfacl ") + c.acl + " '" + (dir / "f.img") + "'"))
      GTEST_SKIP() << "setfacl is not supported here";
    RunOptions options = saying_yes(dir);
    options.as_nobody = true;
    harness::RunResult r = harness::run({"f.img", "f.img", "1", "2"}, options);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status == 0) {
      EXPECT_EQ(stat_of(dir / "f.img").st_mode & 07777, c.result);
      EXPECT_EQ(stat_of(dir / "f.img").st_uid, harness::nobody_uid());
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "f.img"), data.substr(1, 2)));
    } else {
      EXPECT_EQ(stat_of(dir / "f.img").st_uid, 0u);
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "f.img"), data));
    }
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"f.img"});
  }
}

// A read-only file whose replacement failed leaves a read-only OUTPUT.TMP;
// it must not stand in the way of the next run.
TEST(Permissions, ReadOnlyLeftoverDoesNotBlockTheNextRun) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = harness::pattern(10000, 7);
  Owned owned(0700, data, 0444);
  harness::RunResult failed = owned.run({"d/f.img", "d/f.img", "100", "20000"});
  EXPECT_EQ(failed.status, 249);
  EXPECT_EQ(stat_of(owned.dir + "/OUTPUT.TMP").st_mode & 0777, 0444u);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(owned.dir + "/OUTPUT.TMP"), data.substr(100)));
  harness::RunResult again = owned.run({"d/f.img", "d/f.img", "100", "200"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(owned.dir + "/f.img"), data.substr(100, 200)));
  harness::RunResult temp = owned.run({"d/f.img", "1", "2"});
  EXPECT_EQ(temp.status, 0) << temp.out;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(owned.dir + "/OUTPUT.TMP"), data.substr(101, 2)));
}

// Where OUTPUT.TMP cannot be made, the job ends before anything is written.
TEST(Permissions, UnwritableDirectoryEndsBeforeTheCopy) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = harness::pattern(5000, 8);
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"d/f.img", "1", "2"}, 253}, {{"d/f.img", "d/f.img", "1", "2"}, 250}};
  for (const Case& c : cases) {
    Owned owned(0500, data, 0644);
    harness::RunResult r = owned.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(after_banner(r.out), (c.args.size() == 4 ? question("d/f.img") : std::string()) +
                                       "SNIPX ERROR: cannot create file d/OUTPUT.TMP\n");
    EXPECT_EQ(owned.names(), std::vector<std::string>{"f.img"});
    EXPECT_TRUE(harness::same_bytes(harness::read_file(owned.dir + "/f.img"), data));
  }
}

// Neither the source nor OUTPUT.TMP can take the range: the source may not
// be replaced (immutable) and OUTPUT.TMP, another user's file in a sticky
// directory, may not be either. The source stays whole, OUTPUT.TMP keeps its
// owner's bytes, and the range is dropped rather than left under a hidden
// name.
TEST(Permissions, NoNameToTakeLeavesNothingBehind) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_root("a run as another user than the directory's owner");
      !why.empty())
    GTEST_SKIP() << why;
  const std::string data = harness::pattern(5000, 9);
  TempDir dir;
  harness::write_file(dir / "f.img", data);
  harness::give_to_nobody(dir / "f.img");
  harness::write_file(dir / "OUTPUT.TMP", "root's");
  make_shared(dir);
  if (!harness::shell("chattr +i '" + (dir / "f.img") + "'"))
    GTEST_SKIP() << "chattr +i is not supported here";
  RunOptions options = saying_yes(dir);
  options.as_nobody = true;
  harness::RunResult r = harness::run({"f.img", "f.img", "1", "2"}, options);
  harness::shell("chattr -i '" + (dir / "f.img") + "'");
  EXPECT_EQ(r.status, 247);
  EXPECT_EQ(after_banner(r.out), question("f.img") + report(2, 1) + "SNIPX ERROR: cannot delete source file f.img\n");
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "f.img"), data));
  EXPECT_EQ(harness::read_file(dir / "OUTPUT.TMP"), "root's");
  EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"OUTPUT.TMP", "f.img"}));
}

// In the three-word form OUTPUT.TMP is the target: another user's, in a
// sticky directory, could not be replaced at the end. That is known before
// the copy: -3 at once, no report, and the file keeps its owner's bytes. The
// directory's owner, though, may replace any name in it, and so may root
// in a directory and over a file that are neither its own.
TEST(Permissions, AnotherUsersOutputTmpInAStickyDirectoryEndsBeforeTheCopy) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_root("a run as another user than the directory's owner");
      !why.empty())
    GTEST_SKIP() << why;
  const std::string data = harness::pattern(5000, 10);
  struct Case {
    const char* what;
    bool runner_is_root;  // else nobody, who owns the source
    bool directory_is_nobodys;
    bool output_tmp_is_nobodys;
    bool replaced;
  } const cases[] = {
      {"the directory is root's", false, false, false, false},
      {"the directory is the runner's", false, true, false, true},
      {"the runner is root, the directory and OUTPUT.TMP another's", true, true, true, true},
  };
  for (const Case& c : cases) {
    const char* what = c.what;
    TempDir dir;
    harness::write_file(dir / "f.img", data);
    harness::give_to_nobody(dir / "f.img");
    harness::write_file(dir / "OUTPUT.TMP", "theirs");
    if (c.output_tmp_is_nobodys) harness::give_to_nobody(dir / "OUTPUT.TMP");
    if (c.directory_is_nobodys) harness::give_to_nobody(dir.path());
    make_shared(dir);
    RunOptions options = harness::in_dir(dir);
    options.as_nobody = !c.runner_is_root;
    harness::RunResult r = harness::run({"f.img", "1", "2"}, options);
    if (c.replaced) {
      EXPECT_EQ(r.status, 0) << what << after_banner(r.out);
      EXPECT_EQ(harness::read_file(dir / "OUTPUT.TMP"), data.substr(1, 2)) << what;
    } else {
      EXPECT_EQ(r.status, 253) << what;
      EXPECT_EQ(after_banner(r.out), "SNIPX ERROR: cannot create file OUTPUT.TMP\n") << what;
      EXPECT_EQ(harness::read_file(dir / "OUTPUT.TMP"), "theirs") << what;
    }
    EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"OUTPUT.TMP", "f.img"})) << what;
  }
}

// A run killed while it copies leaves no private file: the named one made
// where no unnamed file can be (the shim refuses O_TMPFILE, as FUSE does),
// which the signal guard removes. The source is a FIFO, so the run waits in
// the middle of the copy for as long as the test needs.
struct Killed {
  int signal;
  bool ignored;  // ignored when snipx starts: it must stay ignored
};

TEST(Signals, KilledRunLeavesNoPrivateFile) {
  if (harness::under_wine()) GTEST_SKIP() << "starts the Linux build itself, to send it Unix signals";
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  for (Killed k : {Killed{SIGINT, false}, Killed{SIGTERM, false}, Killed{SIGHUP, false},
                   Killed{SIGUSR1, false}, Killed{SIGALRM, false}, Killed{SIGHUP, true}}) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "src.fifo").c_str(), 0600), 0);
    const std::vector<std::string> shim_env = harness::with_shim(harness::RunOptions{}, {harness::kNoTmpfile}).env;
    harness::Child snipx(fork());
    if (snipx.pid() == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      if (chdir(dir.path().c_str()) != 0) _exit(120);
      setsid();  // no terminal: no question, no terminal handling
      signal(k.signal, k.ignored ? SIG_IGN : SIG_DFL);
      for (const std::string& word : shim_env) putenv(const_cast<char*>(word.c_str()));
      execl(SNIPX_BINARY, SNIPX_BINARY, "src.fifo", "0", "20000", static_cast<char*>(nullptr));
      _exit(121);
    }
    int fifo = open((dir / "src.fifo").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    const std::string data = harness::pattern(20000, 10);
    ASSERT_EQ(write(fifo, data.data(), 10000), 10000);
    // The copy is under way once the private file holds the first half:
    // snipx then waits on the FIFO for the rest.
    bool copying = false;
    for (int i = 0; i < 2000 && !copying; ++i) {
      for (const std::string& name : harness::list_dir(dir.path())) {
        struct stat st;
        copying = copying || (name.rfind("OUTPUT.TMP.", 0) == 0 && stat((dir / name).c_str(), &st) == 0 &&
                              st.st_size == 10000);
      }
      if (!copying) usleep(1000);
    }
    ASSERT_TRUE(copying);
    kill(snipx.pid(), k.signal);
    // An ignored signal is discarded as it is sent; any other is pending
    // from then on and acted on before snipx reads on, so the rest may
    // follow at once.
    if (k.ignored) {
      ASSERT_EQ(write(fifo, data.data() + 10000, 10000), 10000);
    }
    close(fifo);
    const int status = snipx.wait();
    ASSERT_NE(status, -1);
    std::string what = std::string(strsignal(k.signal)) + (k.ignored ? ", ignored" : "");
    if (k.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what;
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), data)) << what;
      EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"OUTPUT.TMP", "src.fifo"}));
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == k.signal) << what;
      EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"src.fifo"}) << what;
    }
  }
}

// Private files left in `dir`: any OUTPUT.TMP.* but `planted`.
std::vector<std::string> private_files(const std::string& dir, const std::string& planted = "") {
  std::vector<std::string> found;
  for (const std::string& name : harness::list_dir(dir))
    if (name.rfind("OUTPUT.TMP.", 0) == 0 && name != planted) found.push_back(name);
  return found;
}

// A run killed at each step of its life, the private file's making and
// guarding and its renaming among them, leaves no private file behind: a
// signal that comes before the guard is set, or while the names are being
// exchanged, waits for it. The steps are the calls an untouched run makes,
// and the signal is sent just before one of them (or just after the private
// file is made, before its guard), by the fault shim.
TEST(Signals, KillAtEachStepLeavesNoPrivateFile) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = harness::pattern(60000, 14);
  struct Form {
    const char* name;
    std::vector<std::string> words;
    bool terminal;  // asked the overwrite question, answered y
    bool unnamed;   // the private file may be made without a name
  } const forms[] = {
      {"OUTPUT.TMP", {"s.bin", "1", "50000"}, false, true},
      {"in place", {"s.bin", "s.bin", "1", "50000"}, true, true},
      {"OUTPUT.TMP, named", {"s.bin", "1", "50000"}, false, false},
      {"in place, named", {"s.bin", "s.bin", "1", "50000"}, true, false},
  };
  const std::string no_terminal = harness::skip_unless_terminal();
  for (const Form& form : forms) {
    if (form.terminal && !no_terminal.empty()) continue;
    auto options_in = [&](const TempDir& dir, std::vector<std::string> env) {
      if (!form.unnamed) env.push_back(harness::kNoTmpfile);
      return harness::with_shim(form.terminal ? saying_yes(dir) : harness::in_dir(dir), env);
    };
    // The steps: each counted call of an untouched run, as CALL:N.
    std::vector<std::string> steps = {"created:1"};
    {
      TempDir dir, traces;
      harness::write_file(dir / "s.bin", data);
      harness::RunResult r = harness::run(form.words, options_in(dir, {"SNIPX_FAULT_TRACE=" + (traces / "calls")}));
      ASSERT_EQ(r.status, 0) << form.name;
      for (const harness::TracedCall& call : harness::traced_calls(traces / "calls")) steps.push_back(call.step);
      ASSERT_NE(std::find(steps.begin(), steps.end(), "rename:1"), steps.end())
          << form.name << ": the private file takes its name by a rename";
    }
    for (const std::string& step : steps) {
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string what = std::string(form.name) + ", " + strsignal(sig) + " at " + step;
        TempDir dir;
        harness::write_file(dir / "s.bin", data);
        harness::RunResult r =
            harness::run(form.words, options_in(dir, {"SNIPX_FAULT_KILL=" + step + ":" + std::to_string(sig)}));
        EXPECT_EQ(r.status, 128 + sig) << what << ": the signal ends the run";
        EXPECT_EQ(private_files(dir.path()), std::vector<std::string>{}) << what;
      }
    }
  }
  if (!no_terminal.empty()) GTEST_SKIP() << "the in-place form left out: it " << no_terminal;
}

// A set-id program replaced in place, killed outright (SIGKILL) before each
// call an untouched run makes: no name but the source's ever holds a set-id
// bit. The new file has none until it holds the source's name, and the old
// one loses its own before its name moves. So the source's name holds the
// old file with its bits, or without them once they are taken off and
// until the names move, or the range, without its bits only until they are
// given; any other name (the private file, the old file after the exchange)
// holds none. The steps are found in a trace of an untouched run: the
// fchmod that takes the source's bits off, the rename that moves the names
// (where names cannot be exchanged, the plain rename after the refused
// exchange), and the fchmod that gives the new file its bits. With and
// without a file that has no name.
TEST(SetId, KilledAtEachStepNoOtherNameHoldsTheBits) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix set-id bits and signals";
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = harness::pattern(20000, 47), range = data.substr(10, 5000);
  const mode_t kMode = 06755, kSetId = S_ISUID | S_ISGID;
  struct Path {
    const char* name;
    std::vector<std::string> env;
  } const paths[] = {
      {"unnamed", {}},
      {"named", {harness::kNoTmpfile}},
      {"names cannot be exchanged", {"SNIPX_FAULT=rename:1:EINVAL"}},
      {"named, names cannot be exchanged", {harness::kNoTmpfile, "SNIPX_FAULT=rename:1:EINVAL"}},
  };
  for (const Path& path : paths) {
    const auto prepare = [&](const TempDir& dir) {
      harness::write_file(dir / "prog", data);
      ASSERT_EQ(chmod((dir / "prog").c_str(), kMode), 0);
    };
    // Each step as CALL:N, and where the three calls that matter are.
    std::vector<std::string> steps = {"created:1"};
    size_t taken_off = 0, moved = 0, given = 0;
    {
      TempDir dir, traces;
      prepare(dir);
      std::vector<std::string> env = path.env;
      env.push_back("SNIPX_FAULT_TRACE=" + (traces / "calls"));
      harness::RunResult r = harness::run({"prog", "prog", "10", "5000"}, harness::with_shim(saying_yes(dir), env));
      ASSERT_EQ(r.status, 0) << path.name << after_banner(r.out);
      ASSERT_EQ(stat_of(dir / "prog").st_mode & 07777, kMode) << path.name;
      for (const harness::TracedCall& call : harness::traced_calls(traces / "calls")) {
        steps.push_back(call.step);
        if (given == 0 && call.line == "fchmod 6755") given = steps.size() - 1;
      }
      ASSERT_NE(given, 0u) << path.name << ": the set-id bits are given";
      for (size_t i = 0; i < given; ++i)
        if (harness::starts_with(steps[i], "rename:")) moved = i;
      for (size_t i = 0; i < moved; ++i)
        if (harness::starts_with(steps[i], "fchmod:")) taken_off = i;
      ASSERT_TRUE(taken_off != 0 && moved != 0) << path.name << ": the source's bits are taken off, then the names move";
    }
    for (size_t k = 0; k < steps.size(); ++k) {
      const std::string what = std::string(path.name) + ", killed at " + steps[k];
      TempDir dir;
      prepare(dir);
      std::vector<std::string> env = path.env;
      env.push_back("SNIPX_FAULT_KILL=" + steps[k]);
      harness::RunResult r = harness::run({"prog", "prog", "10", "5000"}, harness::with_shim(saying_yes(dir), env));
      EXPECT_EQ(r.status, 128 + SIGKILL) << what << after_banner(r.out);
      const bool names_moved = k > moved;
      const mode_t want = (k <= taken_off || k > given) ? kMode : kMode & ~kSetId;
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "prog"), names_moved ? range : data)) << what;
      EXPECT_EQ(stat_of(dir / "prog").st_mode & 07777, want) << what;
      for (const std::string& name : harness::list_dir(dir.path()))
        if (name != "prog") {
          EXPECT_EQ(stat_of(dir / name).st_mode & kSetId, 0u) << what << ": " << name;
        }
    }
  }
}

// A run that ends early while the private file has a name of its own (no
// unnamed file can be made, as on FUSE): what is left is what abandon
// promises. The part copied is kept as OUTPUT.TMP under that one name only;
// a private file that would grant more than the source, or whose OUTPUT.TMP
// would be the source, goes, and where its name cannot be removed it keeps
// nothing of the range; a signal removes it wherever the source's directory
// is named from. The source shrinks for real to make the copy short, where
// the shim's one fault is needed for a second failure: after the first of
// the several reads the range takes.
struct Abandoned {
  const char* name;
  std::vector<std::string> words;  // the source in `dir`
  std::string dir;                 // the source's directory, "" for the test's
  bool acl;                        // the source has an ACL, named by its group's
  std::vector<std::string> env;
  int status;
  std::vector<std::string> left;  // in the source's directory, the source among them
  bool stray;                     // and one private file, which holds nothing
};

// The source, read by its name in the test's directory, shrinks to 100 bytes
// at the first read: the copy ends short.
std::string shrinks(const char* source) { return std::string("SNIPX_FAULT_SHRINK=1:100:") + source; }

const Abandoned kAbandoned[] = {
    {"in place, the copy fails: the part is kept under OUTPUT.TMP alone",
     {"s.bin", "s.bin", "1", "3000000"}, "", false, {"SNIPX_FAULT=write:1:EIO"}, 248, {"OUTPUT.TMP", "s.bin"}, false},
    {"in place, the part cannot be given the ACL: nothing is kept",
     {"s.bin", "s.bin", "1", "3000000"}, "", true, {shrinks("s.bin"), "SNIPX_FAULT=fsetxattr:1:EIO"}, 249, {"s.bin"}, false},
    {"OUTPUT.TMP is the source, the private name cannot be removed: it keeps nothing",
     {"OUTPUT.TMP", "1", "3000000"}, "", false, {shrinks("OUTPUT.TMP"), "SNIPX_FAULT=unlink:1:EIO"}, 249, {"OUTPUT.TMP"}, true},
    {"three words, a source in a directory named from here, SIGTERM",
     {"d/s.bin", "1", "3000000"}, "d", false, {"SNIPX_FAULT_KILL=write:1:15"}, 128 + SIGTERM, {"s.bin"}, false},
    {"in place, a source in a directory named from here, SIGTERM",
     {"d/s.bin", "d/s.bin", "1", "3000000"}, "d", false, {"SNIPX_FAULT_KILL=write:1:15"}, 128 + SIGTERM, {"s.bin"},
     false},
};

void PrintTo(const Abandoned& row, std::ostream* os) { *os << row.name; }

class NamedPrivateFileAbandoned : public ::testing::TestWithParam<Abandoned> {};

TEST_P(NamedPrivateFileAbandoned, LeavesOnlyWhatItMay) {
  const Abandoned& c = GetParam();
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (in_place(c.words)) {
    if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  }
  if (c.acl && !harness::shell("command -v setfacl")) GTEST_SKIP() << "needs setfacl (Debian's acl)";
  TempDir dir, traces;
  const std::string where = c.dir.empty() ? dir.path() : dir / c.dir;
  if (!c.dir.empty()) {
    ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
  }
  const std::string source = where + "/" + c.words[0].substr(c.words[0].rfind('/') + 1);
  harness::write_file(source, harness::pattern(4 << 20, 15));
  if (c.acl) {
    ASSERT_TRUE(harness::shell("chmod 0640 '" + source + "' && setfacl -m u:65534:r,g::-,m::r '" + source + "'"));
  }
  std::vector<std::string> env = c.env;
  env.push_back(harness::kNoTmpfile);
  env.push_back("SNIPX_FAULT_TRACE=" + (traces / "calls"));
  RunOptions options = harness::with_shim(in_place(c.words) ? saying_yes(dir) : harness::in_dir(dir), env);
  harness::RunResult r = harness::run(c.words, options);
  EXPECT_EQ(r.status, c.status) << after_banner(r.out);
  const std::string trace = harness::read_file(traces / "calls");
  EXPECT_TRUE(trace.find(" struck\n") != std::string::npos || trace.find("kill\n") != std::string::npos)
      << "never met";
  std::vector<std::string> left = harness::list_dir(where);
  const std::vector<std::string> strays = private_files(where);
  for (const std::string& name : strays) {
    left.erase(std::find(left.begin(), left.end(), name));
    EXPECT_EQ(harness::read_file(where + "/" + name), "") << name;
  }
  EXPECT_EQ(left, c.left);
  EXPECT_EQ(strays.size(), c.stray ? 1u : 0u);
  if (!c.dir.empty()) {
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{c.dir});
  }
}

INSTANTIATE_TEST_SUITE_P(Each, NamedPrivateFileAbandoned, ::testing::ValuesIn(kAbandoned), harness::RowName());

// Another process renames the directory while the copy runs: the private
// file was made in that directory, and it takes its name there, moved along
// with it, in place and in the three-word form, by the kernel's copy (as
// the file server copies) and through the buffer.
TEST(Directory, RenamedMidRunKeepsItsFiles) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool in_place;
    const char* offset;
    const char* moved_at;  // the counted call before which the directory moves
    const char* file_system = "";  // as the shim shows it, where not the real one
  } cases[] = {
      // NFS: the file server copies, and the kernel's copy goes first.
      {"in place, kernel's copy", true, "1", "copy_file_range:1", "SNIPX_FAULT_FSTYPE=0x6969"},
      {"OUTPUT.TMP, kernel's copy", false, "1", "copy_file_range:1", "SNIPX_FAULT_FSTYPE=0x6969"},
      {"in place, buffer", true, "4090", "write:2"},
      {"OUTPUT.TMP, buffer", false, "4090", "write:2"},
  };
  const std::string data = harness::pattern(3100000, 15);
  for (const Case& c : cases) {
    TempDir top, traces;
    const std::string from = top / "dirx", to = top / "dirx2";
    ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
    harness::write_file(from + "/f.bin", data);
    std::vector<std::string> args = {"dirx/f.bin", c.offset, "3000000"};
    if (c.in_place) args.insert(args.begin() + 1, "dirx/f.bin");
    std::vector<std::string> env = {"SNIPX_FAULT_MOVE=" + std::string(c.moved_at) + ":" + from + ":" + to,
                                    "SNIPX_FAULT_TRACE=" + (traces / "calls")};
    if (*c.file_system != '\0') env.push_back(c.file_system);
    RunOptions options = harness::with_shim(saying_yes(top), env);
    harness::RunResult r = harness::run(args, options);
    ASSERT_NE(harness::read_file(traces / "calls").find("move\n"), std::string::npos)
        << c.name << ": the directory was not moved";
    EXPECT_EQ(r.status, 0) << c.name << after_banner(r.out);
    EXPECT_EQ(harness::list_dir(top.path()), std::vector<std::string>{"dirx2"}) << c.name;
    const std::string range = data.substr(static_cast<size_t>(std::stol(c.offset)), 3000000);
    if (c.in_place) {
      EXPECT_EQ(harness::list_dir(to), std::vector<std::string>{"f.bin"}) << c.name;
      EXPECT_TRUE(harness::same_bytes(harness::read_file(to + "/f.bin"), range)) << c.name;
    } else {
      EXPECT_EQ(harness::list_dir(to), (std::vector<std::string>{"OUTPUT.TMP", "f.bin"})) << c.name;
      EXPECT_TRUE(harness::same_bytes(harness::read_file(to + "/OUTPUT.TMP"), range)) << c.name;
      EXPECT_TRUE(harness::same_bytes(harness::read_file(to + "/f.bin"), data)) << c.name;
    }
  }
}

// An append-only directory (chattr +a) lets files be made but never renamed
// or removed: a private file made there would stay for good. The run ends
// before anything is made, whether OUTPUT.TMP is there already or not. A
// source called OUTPUT.TMP, replaced in place in the three-word form, ends
// as the three-word form does.
TEST(Directory, AppendOnlyEndsBeforeAnythingIsMade) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  harness::FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  struct Case {
    bool in_place;
    bool temp_exists;
    int status;
    const char* source;
  } cases[] = {{false, false, 253, "f.bin"}, {false, true, 253, "f.bin"}, {true, false, 250, "f.bin"},
               {true, true, 250, "f.bin"},   {false, false, 253, "OUTPUT.TMP"}};
  const std::string data = harness::pattern(20000, 16);
  int n = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.in_place ? "in place" : "OUTPUT.TMP") +
                             (c.temp_exists ? ", OUTPUT.TMP there" : "") + ", source " + c.source;
    const std::string source = std::string("d/") + c.source;
    const std::string top = fs / ("case" + std::to_string(n++)), dir = top + "/d";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    harness::write_file(top + "/" + source, data);
    if (c.temp_exists) harness::write_file(dir + "/OUTPUT.TMP", "older");
    ASSERT_TRUE(harness::shell("chattr +a '" + dir + "'")) << what;
    const std::vector<std::string> before = harness::list_dir(dir);
    std::vector<std::string> args = {source, "10", "5000"};
    if (c.in_place) args.insert(args.begin() + 1, source);
    RunOptions options;
    options.cwd = top;
    options.terminal = true;
    options.keys = "y";
    harness::RunResult r = harness::run(args, options);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(after_banner(r.out), (c.in_place ? question(source) : std::string()) +
                                       "SNIPX ERROR: cannot create file d/OUTPUT.TMP\n")
        << what;
    EXPECT_EQ(harness::list_dir(dir), before) << what;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(top + "/" + source), data)) << what;
    EXPECT_TRUE(harness::shell("chattr -a '" + dir + "'"));
  }
}

// An attacker who learns the private file's name between its choice and its
// creation (or the unnamed file's link) plants a symbolic link there. The
// exclusive create, and the link, refuse it and pick another name: the
// link's target keeps its bytes, the link stays the attacker's, and the run
// ends as it would have.
TEST(Planted, SymlinkAtThePrivateNameIsNeverFollowed) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  for (int row = 0; row < 4; ++row) {
    const bool in_place = row % 2 == 1, named = row >= 2;
    TempDir dir, outside, traces;
    const std::string data = harness::pattern(20000, 17);
    harness::write_file(dir / "f.bin", data);
    harness::write_file(outside / "victim", "precious");
    std::vector<std::string> env = {"SNIPX_FAULT_PLANT=" + (outside / "victim"), "SNIPX_FAULT_TRACE=" + (traces / "calls")};
    if (named) env.push_back(harness::kNoTmpfile);
    RunOptions options = harness::with_shim(saying_yes(dir), env);
    std::vector<std::string> args = {"f.bin", "10", "5000"};
    if (in_place) args.insert(args.begin() + 1, "f.bin");
    harness::RunResult r = harness::run(args, options);
    const std::string what = std::string(in_place ? "in place" : "OUTPUT.TMP") + (named ? ", named" : ", unnamed");
    ASSERT_NE(harness::read_file(traces / "calls").find("plant\n"), std::string::npos)
        << what << ": the private file was not made where the shim sees it";
    EXPECT_EQ(r.status, 0) << what << after_banner(r.out);
    EXPECT_TRUE(harness::same_bytes(harness::read_file(outside / "victim"), "precious")) << what;
    const std::string range = data.substr(10, 5000);
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (in_place ? "f.bin" : "OUTPUT.TMP")), range)) << what;
    std::vector<std::string> links;
    for (const std::string& name : private_files(dir.path())) {
      struct stat st {};
      EXPECT_TRUE(lstat((dir / name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << what << ": " << name;
      links.push_back(name);
    }
    EXPECT_EQ(links.size(), 1u) << what << ": only the planted link is left";
  }
}

// Space held by a failed output: what a full disk or a file size limit cut
// short keeps exactly the bytes that were written, and no block past them.
int64_t allocated(const std::string& path) { return static_cast<int64_t>(stat_of(path).st_blocks) * 512; }

TEST(Space, PartialWriteKeepsWhatWasWritten) {
  if (harness::under_wine()) GTEST_SKIP() << "starts the Linux build itself, under ulimit -f";
  // ulimit -f counts 1024-byte blocks; with SIGXFSZ ignored the write past
  // the limit fails with EFBIG after a partial write. The source is a pipe,
  // so the bytes go through snipx's own writes.
  const int64_t limit = 5000 * 1024;
  for (const char* form : {"named", "OUTPUT.TMP"}) {
    TempDir dir;
    harness::write_file(dir / "src.bin", harness::pattern(8 << 20, 11));
    ASSERT_EQ(mkfifo((dir / "src.fifo").c_str(), 0600), 0);
    std::string words = std::string(form) == "named" ? "src.fifo out.bin 0 8000000" : "src.fifo 0 8000000";
    std::string output = std::string(form) == "named" ? "out.bin" : "OUTPUT.TMP";
    harness::write_file(dir / "run.sh", "cd '" + dir.path() + "'\n(cat src.bin > src.fifo &)\nulimit -f 5000\ntrap '' XFSZ\n'" +
                                            SNIPX_BINARY + "' " + words + " </dev/null >/dev/null\necho $?\n");
    EXPECT_EQ(harness::shell_output("bash '" + (dir / "run.sh") + "'"), "248") << form;
    std::string got = harness::read_file(dir / output);
    EXPECT_TRUE(harness::same_bytes(got, harness::read_file(dir / "src.bin").substr(0, limit))) << form;
    EXPECT_LE(allocated(dir / output), (limit + 4095) / 4096 * 4096 + 65536) << form;
  }
}

// A run killed outright (SIGKILL, which no handler sees) leaves nothing of
// an unnamed private file; a named one, where no unnamed file can be made,
// stays behind holding the bytes it wrote and no space reserved past them,
// however long the range. A named destination is reserved as a whole before
// the bytes move: the same kill there shows that this file system reserves.
TEST(Space, KilledRunLeavesNoReservationInAPrivateFile) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = harness::pattern(16 << 20, 18);
  const std::string count = std::to_string((16 << 20) - 1);
  // A private file without a name leaves nothing at all, its space with it.
  struct Form {
    const char* name;
    std::vector<std::string> words;
    bool unnamed;  // the file system may make a file without a name
  } const forms[] = {
      {"named", {"f.bin", "out.bin", "1", count}, true},
      {"OUTPUT.TMP", {"f.bin", "1", count}, true},
      {"in place", {"f.bin", "f.bin", "1", count}, true},
      {"OUTPUT.TMP, no unnamed file", {"f.bin", "1", count}, false},
      {"in place, no unnamed file", {"f.bin", "f.bin", "1", count}, false},
  };
  // Without /proc no file made without a name can be given one: the forms
  // with no unnamed file show what is then left.
  const std::string no_proc = harness::skip_unless_proc("a private file without a name");
  int left_out = 0;
  for (const Form& form : forms) {
    const bool named = std::string(form.name) == "named";
    if (!named && form.unnamed && !no_proc.empty()) {
      ++left_out;
      continue;
    }
    TempDir dir, traces;
    harness::write_file(dir / "f.bin", data);
    // From offset 1 the buffer moves 1 MiB a turn: the kill comes after the
    // first.
    std::vector<std::string> env = {"SNIPX_FAULT_KILL=write:2", "SNIPX_FAULT_TRACE=" + (traces / "calls")};
    if (!form.unnamed) env.push_back(harness::kNoTmpfile);
    harness::RunResult r = harness::run(form.words, harness::with_shim(saying_yes(dir), env));
    ASSERT_NE(harness::read_file(traces / "calls").find("kill\n"), std::string::npos) << form.name;
    EXPECT_EQ(r.status, 128 + SIGKILL) << form.name;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "f.bin"), data)) << form.name;
    const std::vector<std::string> left = named ? std::vector<std::string>{"out.bin"} : private_files(dir.path());
    if (!named && form.unnamed) {
      EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"f.bin"}) << form.name;
      continue;
    }
    ASSERT_EQ(left.size(), 1u) << form.name;
    const struct stat st = stat_of(dir / left[0]);
    EXPECT_GT(st.st_size, 0) << form.name;
    const int64_t written = (static_cast<int64_t>(st.st_size) + 4095) / 4096 * 4096;
    if (named) {
      if (allocated(dir / left[0]) <= written) GTEST_SKIP() << "this file system reserves no space (fallocate)";
      continue;
    }
    EXPECT_LE(allocated(dir / left[0]), written) << form.name << ": reserved past the bytes written";
  }
  if (left_out > 0) GTEST_SKIP() << left_out << " forms with an unnamed private file left out: each " << no_proc;
}

// A preallocation that fails on a nearly full disk keeps the blocks it got;
// after the failure they go. A small ext4 on a loop device is the nearly
// full disk.
TEST(Space, FailedPreallocationIsReleased) {
  if (harness::under_wine())
    GTEST_SKIP() << "the Wine server does not see the mounts of a mount namespace of the tests' own";
  if (std::string why = harness::skip_unless_root("a loop device"); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string image = dir / "disk.img", mnt = dir / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  if (!harness::shell("truncate -s 40M '" + image + "' && mkfs.ext4 -q -F '" + image + "'"))
    GTEST_SKIP() << "no mkfs.ext4";
  std::string loop = harness::shell_output("losetup -f --show '" + image + "'");
  if (loop.empty()) GTEST_SKIP() << "no loop device";
  bool mounted = harness::shell("mount '" + loop + "' '" + mnt + "'");
  if (mounted) {
    // Fill the disk until about 20 MiB are left.
    harness::shell("avail=$(df -B1 --output=avail '" + mnt + "' | tail -1); dd if=/dev/zero of='" +
                   mnt + "/fill' bs=1M count=$(( avail / 1048576 - 20 ))");
    harness::write_file(dir / "src.bin", harness::pattern((10 << 20) + 1, 12));
    RunOptions options = harness::in_dir(dir);
    // From offset 1 the kernel's copy cannot share blocks, so the output is
    // preallocated.
    harness::RunResult r = harness::run({"src.bin", mnt + "/out.bin", "1", std::to_string(40 << 20)}, options);
    EXPECT_EQ(r.status, 249) << r.out;
    EXPECT_EQ(stat_of(mnt + "/out.bin").st_size, 10 << 20);
    EXPECT_LE(allocated(mnt + "/out.bin"), (10 << 20) + (1 << 20));
    harness::shell("umount '" + mnt + "'");
  }
  harness::shell("losetup -d '" + loop + "'");
  ASSERT_TRUE(mounted);
}

// The source shrinks behind snipx's back (truncated by someone else) while
// its holes are skipped: that is a short source, not a hole to copy.
TEST(Sparse, SourceThatShrinksIsShort) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = dir / "src.img";
  const std::string head = harness::pattern(1 << 20, 13);
  harness::write_file(path, head);
  ASSERT_EQ(truncate(path.c_str(), 9 << 20), 0);
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, head.data(), 1 << 20, 9 << 20), 1 << 20);
  close(fd);
  // The clone refused, as on ext4: where the file system shares the blocks
  // (XFS, btrfs) no byte would be read, and the source would not shrink.
  const std::string shrink = "SNIPX_FAULT_SHRINK=1:" + std::to_string(5 << 20) + ":" + path;
  RunOptions options = harness::with_shim(harness::in_dir(dir), {shrink, "SNIPX_FAULT=ficlonerange:1:EOPNOTSUPP"});
  harness::RunResult r = harness::run({"src.img", "out.img", "0", std::to_string(10 << 20)}, options);
  EXPECT_EQ(r.status, 249) << after_banner(r.out);
  EXPECT_EQ(after_banner(r.out).find("done..."), std::string::npos);
}

}  // namespace
