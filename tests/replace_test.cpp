// Replacing the source with its own range, and the temporary file that
// carries it there.
#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::question;
using harness::report;
using harness::RunOptions;
using harness::TempDir;

// In-place runs are always asked about: the destination is the source.
harness::RunResult run_saying_yes(const TempDir& dir, const std::vector<std::string>& args) {
  return harness::run(args, harness::saying_yes(dir));
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The kind of file (S_IFREG, S_IFIFO, ...) under the name itself; 0 for none.
mode_t kind_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(InPlace, LeavesExactlyTheRangeAndKeepsPermissions) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  for (mode_t mode : {0600, 0755, 0640}) {
    TempDir dir;
    const std::string source = harness::pattern(100000);
    harness::write_file(dir / "disk.img", source);
    ASSERT_EQ(chmod((dir / "disk.img").c_str(), mode), 0);
    harness::RunResult r = run_saying_yes(dir, {"disk.img", "disk.img", "0x1000", "50000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), question("disk.img") + report(50000, 4096));
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), source.substr(4096, 50000)));
    EXPECT_EQ(mode_of(dir / "disk.img"), mode);
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"disk.img"});
  }
}

// What a failing in-place run meets: made in a fresh directory before the
// run, undone after it.
struct Site {
  std::string source;           // its name, typed twice
  std::string bytes;            // what it holds and must still hold; a FIFO's are not read
  std::function<void()> undo;   // after the run and the checks of the source
  std::string skip;             // why the row cannot run here
};

Site regular_file(const TempDir& dir, size_t size) {
  Site site{"disk.img", harness::pattern(size), {}, {}};
  harness::write_file(dir / site.source, site.bytes);
  return site;
}

struct Failure {
  const char* name;
  std::function<Site(const TempDir&)> make;
  const char* offset;
  const char* count;
  int status;
  // What follows the question, given the source's name.
  std::function<std::string(const std::string&)> tail;
  bool temp_holds_range;             // the copied range is left in OUTPUT.TMP
  size_t from, size;                 // that range of the source
  std::vector<std::string> left;     // the directory afterwards, with the source's name for ""
  const char* not_under_wine;        // why the Windows build cannot meet it, or nullptr
};

std::string short_source(const std::string& name) {
  return "blocks copied [4kB]:SNIPX ERROR: unexpected EOF (or read error) file " + name + "\n";
}
std::string temp_not_created(const std::string&) { return "SNIPX ERROR: cannot create file OUTPUT.TMP\n"; }
std::string not_a_file(const std::string& name) { return "SNIPX ERROR: cannot delete source file " + name + "\n"; }

// Under Wine no private file can be shown to grant no more than the source,
// so in place is refused at the open, before OUTPUT.TMP is looked at, and
// no range is kept there (Wine.InPlaceIsRefusedBeforeAFileIsMade).
const char kNoKeptRangeUnderWine[] = "in place under Wine keeps no range in OUTPUT.TMP (doc/windows.md)";
const char kRefusedFirstUnderWine[] = "in place under Wine is refused before OUTPUT.TMP is looked at (doc/windows.md)";

// Every failure leaves the source whole, its name unreplaced.
const Failure kFailures[] = {
    {"short source", [](const TempDir& dir) { return regular_file(dir, 10000); }, "9000", "2000", 249,
     short_source, true, 9000, 1000, {"", "OUTPUT.TMP"}, kNoKeptRangeUnderWine},
    {"OUTPUT.TMP is a directory",
     [](const TempDir& dir) {
       Site site = regular_file(dir, 1000);
       if (mkdir((dir / "OUTPUT.TMP").c_str(), 0755) != 0) site.skip = "cannot make the directory";
       return site;
     },
     "1", "2", 250, temp_not_created, false, 0, 0, {"", "OUTPUT.TMP"}, kRefusedFirstUnderWine},
    // An immutable source cannot be deleted, so it is not replaced: the
    // exchange is refused on its side, and the range is in OUTPUT.TMP.
    {"immutable source",
     [](const TempDir& dir) {
       Site site = regular_file(dir, 10000);
       const std::string path = dir / site.source;
       site.skip = harness::skip_unless_root("chattr +i");
       if (site.skip.empty() && !harness::shell("chattr +i '" + path + "'"))
         site.skip = "chattr +i is not supported on this file system";
       site.undo = [path] { harness::shell("chattr -i '" + path + "'"); };
       return site;
     },
     "100", "200", 247,
     [](const std::string& name) { return report(200, 100) + "SNIPX ERROR: cannot delete source file " + name + "\n"; },
     true, 100, 200, {"", "OUTPUT.TMP"}, kNoKeptRangeUnderWine},
    {"FIFO",
     [](const TempDir& dir) {
       Site site{"pipe", {}, {}, {}};
       if (mkfifo((dir / "pipe").c_str(), 0644) != 0) return Site{{}, {}, {}, "no FIFO here"};
       // Held open for writing so that the tool's open does not block.
       int writer = ::open((dir / "pipe").c_str(), O_RDWR);
       if (writer < 0 || ::write(writer, "abcdef", 6) != 6) site.skip = "cannot fill the FIFO";
       site.undo = [writer] { ::close(writer); };
       return site;
     },
     "1", "2", 247, not_a_file, false, 0, 0, {""}, nullptr},
    {"block device",
     [](const TempDir& dir) {
       const std::string image = harness::pattern(1 << 20, 4);
       harness::write_file(dir / "image", image);
       if (std::string why = harness::skip_unless_root("a loop device"); !why.empty()) return Site{{}, {}, {}, why};
       Site site{harness::shell_output("losetup -f --show '" + (dir / "image") + "'"), image, {}, {}};
       if (site.source.empty()) return Site{{}, {}, {}, "no loop device here"};
       const std::string device = site.source;
       site.undo = [device] { harness::shell("losetup -d " + device); };
       return site;
     },
     "0", "512", 247, not_a_file, false, 0, 0, {"image"}, "needs a Unix block device"},
};

void PrintTo(const Failure& failure, std::ostream* os) { *os << failure.name; }

class InPlaceFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(InPlaceFailure, LeavesTheSourceWhole) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const Failure& f = GetParam();
  if (harness::under_wine() && f.not_under_wine) GTEST_SKIP() << f.not_under_wine;
  TempDir dir;
  Site site = f.make(dir);
  if (!site.skip.empty()) {
    if (site.undo) site.undo();
    GTEST_SKIP() << site.skip;
  }
  const std::string path = site.source[0] == '/' ? site.source : dir / site.source;
  const mode_t kind = kind_of(path);
  harness::RunResult r = run_saying_yes(dir, {site.source, site.source, f.offset, f.count});
  const mode_t kind_after = kind_of(path);
  const std::string after = S_ISFIFO(kind) ? std::string() : harness::read_file(path);
  if (site.undo) site.undo();

  EXPECT_EQ(r.status, f.status);
  EXPECT_EQ(after_banner(r.out), question(site.source) + f.tail(site.source));
  EXPECT_EQ(kind_after, kind) << "the source keeps its kind";
  if (!S_ISFIFO(kind)) {
    EXPECT_TRUE(harness::same_bytes(after, site.bytes));
  }
  if (f.temp_holds_range) {
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), site.bytes.substr(f.from, f.size)));
  }
  std::vector<std::string> left;
  for (const std::string& name : f.left) left.push_back(name.empty() ? site.source : name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(harness::list_dir(dir.path()), left);
}

INSTANTIATE_TEST_SUITE_P(Each, InPlaceFailure, ::testing::ValuesIn(kFailures), harness::RowName());

TEST(InPlace, KeepsOwnerAndGroup) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix owners and groups";
  if (std::string why = harness::skip_unless_root("giving a file away"); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  harness::write_file(dir / "disk.img", harness::pattern(1000));
  ASSERT_EQ(chown((dir / "disk.img").c_str(), 12345, 23456), 0);
  harness::RunResult r = run_saying_yes(dir, {"disk.img", "disk.img", "1", "2"});
  EXPECT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
}

// The same file by another name must go the in-place way, never be
// truncated before it is read. The file read is replaced under the name
// that holds it: a symbolic link to it stays a link, a hard link elsewhere
// is the name replaced.
TEST(InPlace, SameFileUnderAnotherName) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (harness::under_wine()) GTEST_SKIP() << "in place is refused under Wine (doc/windows.md)";
  struct Case {
    const char* name;
    const char* destination;
    const char* link;  // "hard", "soft" or nullptr: how the destination is made
    bool source_keeps_old;  // the source name still reads the old bytes
  } cases[] = {
      {"dot slash", "./disk.img", nullptr, false},
      {"absolute", nullptr, nullptr, false},
      {"hard link", "other.img", "hard", true},
      {"symbolic link", "link.img", "soft", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string source = harness::pattern(20000);
    harness::write_file(dir / "disk.img", source);
    std::string destination = c.destination ? c.destination : dir / "disk.img";
    const std::string how = c.link ? c.link : "";
    if (how == "hard") {
      ASSERT_EQ(link((dir / "disk.img").c_str(), (dir / destination).c_str()), 0);
    } else if (how == "soft") {
      ASSERT_EQ(symlink("disk.img", (dir / destination).c_str()), 0);
    }

    harness::RunResult r = run_saying_yes(dir, {"disk.img", destination, "10", "30"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(after_banner(r.out), question(destination) + report(30, 10)) << c.name;
    const std::string range = source.substr(10, 30);
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (c.destination ? destination : "disk.img")), range))
        << c.name;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), c.source_keeps_old ? source : range))
        << c.name;
    struct stat st;
    if (c.link) {
      ASSERT_EQ(lstat((dir / destination).c_str(), &st), 0);
      EXPECT_EQ(S_ISLNK(st.st_mode), how == "soft") << c.name;
    }
    EXPECT_FALSE(harness::exists(dir / "OUTPUT.TMP")) << c.name;
  }
}

// A symbolic link to the source, given as the source or the destination,
// stays a link: the file it leads to is replaced, in its own directory,
// under its own name. Links through /proc too: /proc/self/fd/3 with fd 3
// open on the source (the wrapper opens it and starts snipx).
TEST(InPlace, LinkToTheSourceStaysALink) {
  if (harness::under_wine()) GTEST_SKIP() << "symbolic links and /proc of Linux";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* source;
    const char* destination;
    const char* link_to;  // what link leads to, in its own directory "l"
  } const cases[] = {
      {"f", "l/link", "../f"},
      {"l/link", "l/link", "../f"},
      {"l/link", "f", "../f"},
      {"l/link", "l/link", "../l/../f"},
      {"f", "l/link", "/proc/self/fd/3"},
      {"f", "/proc/self/fd/3", nullptr},
      {"f", "/dev/fd/3", nullptr},
  };
  const std::string no_proc = harness::skip_unless_proc("/proc/self/fd/3 or /dev/fd/3");
  const auto through_proc = [](const char* name) {
    return name != nullptr && (harness::starts_with(name, "/proc/") || harness::starts_with(name, "/dev/fd/"));
  };
  int left_out = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.source) + " " + c.destination + (c.link_to ? std::string(" -> ") + c.link_to : "");
    if (!no_proc.empty() && (through_proc(c.destination) || through_proc(c.link_to))) {
      ++left_out;
      continue;
    }
    TempDir dir;
    const std::string data = harness::pattern(20000, 41);
    harness::write_file(dir / "f", data);
    ASSERT_EQ(mkdir((dir / "l").c_str(), 0755), 0);
    if (c.link_to != nullptr) {
      ASSERT_EQ(symlink(c.link_to, (dir / "l/link").c_str()), 0);
    }
    RunOptions options = harness::saying_yes(dir);
    // fd 3 open on the source as snipx starts.
    harness::write_file(dir / "run.sh", "#!/bin/sh\nexec 3<f\nexec '" + std::string(harness::binary_under_test()) +
                                            "' \"$@\"\n");
    ASSERT_EQ(chmod((dir / "run.sh").c_str(), 0755), 0);
    options.program = dir / "run.sh";
    harness::RunResult r = harness::run({c.source, c.destination, "100", "0"}, options);
    EXPECT_EQ(r.status, 0) << what << after_banner(r.out);
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "f"), data.substr(100))) << what;
    if (c.link_to != nullptr) {
      EXPECT_EQ(kind_of(dir / "l/link"), static_cast<mode_t>(S_IFLNK)) << what;
      EXPECT_EQ(harness::list_dir(dir / "l"), std::vector<std::string>{"link"}) << what;
    }
    EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"f", "l", "run.sh"})) << what;
  }
  if (left_out > 0) GTEST_SKIP() << left_out << " cases through /proc/self/fd left out: each " << no_proc;
}

// /dev/stdout and /dev/stdin, given as the destination (and the source),
// stay links: `snipx f /dev/stdin 0 100 < f` replaces f, and
// `snipx f /dev/stdout 0 100 >> f`, f being stdout's file, is refused. Run in a mount
// namespace of its own with a /dev of its own, so that the machine's is
// never at stake.
TEST(InPlace, DevStdoutAndStdinStayLinks) {
  if (harness::under_wine()) GTEST_SKIP() << "Linux's /dev";
  if (std::string why = harness::skip_unless_root("a mount namespace with a /dev of its own"); !why.empty())
    GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_proc("/dev/stdout and /dev/stdin");
      !why.empty())
    GTEST_SKIP() << why;
  const std::string own_mounts = "bash '" SNIPX_SOURCE_DIR "/tests/own_mounts.sh'";
  if (!harness::shell(own_mounts + " true")) GTEST_SKIP() << "no mount namespace of its own here (own_mounts.sh failed)";
  struct Case {
    const char* words;  // as the shell in the namespace runs them
    int status;         // 250 (-6): f is stdout's file, and stays as it was
  } const cases[] = {
      {"f /dev/stdout 0 100 >> f", 250},
      {"/dev/stdin /dev/stdin 0 100 < f", 0},
      {"f /dev/stdin 0 100 < f", 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string data = harness::pattern(20000, 42);
    harness::write_file(dir / "f", data);
    // In the namespace: a /dev of its own holding the links, the terminal
    // and /dev/null; afterwards the links are checked there.
    harness::write_file(dir / "run.sh",
                        "#!/bin/sh\nexec " + own_mounts + " sh -c 'mount -t tmpfs none /dev && mknod /dev/null c 1 3 && "
                        "mknod /dev/tty c 5 0 && ln -s /proc/self/fd/1 /dev/stdout && ln -s /proc/self/fd/0 /dev/stdin && "
                        "\"$0\" " + std::string(c.words) +
                            "; s=$?; test -L /dev/stdout && test -L /dev/stdin || s=99; exit $s' '" +
                            harness::binary_under_test() + "'\n");
    ASSERT_EQ(chmod((dir / "run.sh").c_str(), 0755), 0);
    RunOptions options = harness::saying_yes(dir);
    options.program = dir / "run.sh";
    harness::RunResult r = harness::run({}, options);
    EXPECT_EQ(r.status, c.status) << c.words << r.out << r.tty;
    const std::string now = harness::read_file(dir / "f");
    if (c.status == 0) {
      EXPECT_TRUE(harness::same_bytes(now, data.substr(0, 100))) << c.words;
    } else {
      EXPECT_TRUE(harness::same_bytes(now.substr(0, data.size()), data)) << c.words;
      EXPECT_NE(now.find("SNIPX ERROR: cannot create file /dev/stdout\n", data.size()), std::string::npos) << c.words;
    }
    EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"f", "run.sh"})) << c.words;
  }
}

// A block device's length comes from seeking to its end. (That one is never
// replaced: the table of InPlaceFailure.)
TEST(Sources, BlockDeviceIsReadWhole) {
  if (harness::under_wine()) GTEST_SKIP() << "needs a Unix block device";
  if (std::string why = harness::skip_unless_root("a loop device"); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string image = harness::pattern(1 << 20, 4);
  harness::write_file(dir / "image", image);
  std::string device = harness::shell_output("losetup -f --show '" + (dir / "image") + "'");
  if (device.empty()) GTEST_SKIP() << "no loop device here";
  harness::RunResult whole = harness::run({device, "copy.bin", "-512", "0"}, harness::in_dir(dir));
  harness::shell("losetup -d " + device);
  EXPECT_EQ(whole.status, 0);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "copy.bin"), image.substr(image.size() - 512)));
}

// OUTPUT.TMP is a name the user never typed: nothing planted there may
// redirect the write.
TEST(Temp, PlantedLinkIsRefused) {
  if (harness::under_wine()) GTEST_SKIP() << "Wine follows Unix symbolic links silently";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool asked;
  } cases[] = {
      {{"disk.img", "0", "10"}, 253, false},
      {{"disk.img", "disk.img", "0", "10"}, 250, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string source = harness::pattern(1000);
    harness::write_file(dir / "disk.img", source);
    harness::write_file(dir / "victim", "precious");
    ASSERT_EQ(symlink("victim", (dir / "OUTPUT.TMP").c_str()), 0);
    harness::RunResult r = run_saying_yes(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(after_banner(r.out), (c.asked ? question("disk.img") : std::string()) +
                                       "SNIPX ERROR: cannot create file OUTPUT.TMP\n");
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "victim"), "precious"));
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), source));
  }
}

TEST(Temp, PlantedFifoIsRefusedWithoutBlocking) {
  TempDir dir;
  harness::write_file(dir / "disk.img", harness::pattern(1000));
  ASSERT_EQ(mkfifo((dir / "OUTPUT.TMP").c_str(), 0644), 0);
  RunOptions options = harness::in_dir(dir);
  options.timeout_seconds = 10;
  harness::RunResult r = harness::run({"disk.img", "0", "10"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 253);
}

// A FIFO called OUTPUT.TMP given as the source is read, but nothing can
// take its name: renaming over it would replace the node, not what it
// carries, so OUTPUT.TMP cannot be made (-3), and the FIFO stays.
TEST(Temp, FifoCalledOutputTmpAsTheSourceIsNotReplaced) {
  if (harness::under_wine()) GTEST_SKIP() << "needs a Unix FIFO";
  TempDir dir;
  const std::string fifo = dir / "OUTPUT.TMP";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Held open by the test for both ends: snipx's open for reading finds a
  // writer, and the bytes are there already.
  int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(held, 0);
  const std::string data = harness::pattern(100);
  ASSERT_EQ(write(held, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  RunOptions options = harness::in_dir(dir);
  options.timeout_seconds = 10;
  harness::RunResult r = harness::run({"OUTPUT.TMP", "1", "10"}, options);
  close(held);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(after_banner(r.out), "SNIPX ERROR: cannot create file OUTPUT.TMP\n");
  EXPECT_TRUE(S_ISFIFO(kind_of(fifo)));
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"OUTPUT.TMP"});
}

// A source called OUTPUT.TMP, in the three-word form too, is the source
// replaced in place by its range: it keeps its mode, its owner and its
// access control list.
TEST(Temp, SourceCalledOutputTmp) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const bool root = geteuid() == 0;
  const bool acl = harness::shell("command -v setfacl >/dev/null");
  struct Case {
    std::vector<std::string> args;
    bool asked;
  } cases[] = {
      {{"OUTPUT.TMP", "2", "4"}, false},
      {{"OUTPUT.TMP", "OUTPUT.TMP", "2", "4"}, true},
      {{"./OUTPUT.TMP", "2", "4"}, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string source = harness::pattern(10000);
    const std::string file = dir / "OUTPUT.TMP";
    harness::write_file(file, source);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    if (root) harness::give_to_nobody(file);
    const bool has_acl = acl && harness::shell("setfacl -m u:12345:r '" + file + "' 2>/dev/null");
    const std::string acl_before = has_acl ? harness::shell_output("getfacl -cp '" + file + "'") : "";
    harness::RunResult r = run_saying_yes(dir, c.args);
    EXPECT_EQ(r.status, 0) << c.args.size();
    EXPECT_EQ(after_banner(r.out), (c.asked ? question("OUTPUT.TMP") : std::string()) + report(4, 2));
    EXPECT_TRUE(harness::same_bytes(harness::read_file(file), source.substr(2, 4)));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.args.size();
    if (root) {
      EXPECT_EQ(st.st_uid, harness::nobody_uid()) << c.args.size();
    }
    if (has_acl) {
      EXPECT_EQ(harness::shell_output("getfacl -cp '" + file + "'"), acl_before) << c.args.size();
    }
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"OUTPUT.TMP"});
  }
}

TEST(Temp, SourceCalledOutputTmpKeepsItsBytesWhenShort) {
  TempDir dir;
  const std::string source = harness::pattern(10000);
  harness::write_file(dir / "OUTPUT.TMP", source);
  RunOptions options = harness::in_dir(dir);
  harness::RunResult r = harness::run({"OUTPUT.TMP", "9990", "20"}, options);
  // Under Wine it is refused as in place is, before the copy finds it short.
  EXPECT_EQ(r.status, harness::under_wine() ? 243 : 249);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), source));
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"OUTPUT.TMP"})
      << "the file of our own making goes with the failure";
}

// A directory part so long that the source opens but the whole path of
// OUTPUT.TMP, or of the private file beside it, is past the system's limit:
// the files are made in the directory, opened once, under their own names,
// and no shorter path, naming another directory, is tried instead.
TEST(Temp, PathTooLongForOutputTmpIsNeverCut) {
  if (harness::under_wine()) GTEST_SKIP() << "Linux's path limit; Windows has its own (doc/windows.md)";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const long path_max = pathconf("/", _PC_PATH_MAX);
  if (path_max != 4096) GTEST_SKIP() << "the lengths below are for a PATH_MAX of 4096, not " << path_max;
  // 4085 bytes of directories: the source "DIRS/x" is 4087 long, OUTPUT.TMP
  // beside it 4096, one more than a path may hold.
  std::vector<std::string> parts(16, std::string(250, 'd'));
  parts.push_back(std::string(69, 'e'));
  std::string relative;
  for (const std::string& part : parts) relative += (relative.empty() ? "" : "/") + part;
  ASSERT_EQ(relative.size(), 4085u);

  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> names;  // left in the directory
    int status = 0;
  } cases[] = {
      {{relative + "/x", "5", "6"}, {"OUTPUT.TMP", "x"}},
      {{relative + "/x", relative + "/x", "5", "6"}, {"x"}},
      // A link beside the source that leads to it: the name that holds the
      // source, a whole path past the limit, cannot be told, so there is no
      // name to replace (-9), and the link is not replaced by the range.
      {{relative + "/x", relative + "/link", "5", "6"}, {"link", "x"}, 247},
  };
  const std::string source = harness::pattern(3000);
  for (const Case& c : cases) {
    TempDir dir;
    // Made from descriptors: the whole path from / is too long for mkdir.
    std::vector<int> fds = {open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)};
    for (const std::string& part : parts) {
      ASSERT_EQ(mkdirat(fds.back(), part.c_str(), 0755), 0);
      fds.push_back(openat(fds.back(), part.c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_GE(fds.back(), 0);
    }
    int file = openat(fds.back(), "x", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, source.data(), source.size()), static_cast<ssize_t>(source.size()));
    close(file);
    const bool link = c.words[1] != c.words[0] && c.words.size() == 4;
    if (link) {
      ASSERT_EQ(symlinkat("x", fds.back(), "link"), 0);
    }

    harness::RunResult r = harness::run(c.words, harness::saying_yes(dir));
    EXPECT_EQ(r.status, c.status) << c.words.size() << " words: " << after_banner(r.out);

    auto read_at = [&](const char* name) {
      std::string got;
      int fd = openat(fds.back(), name, O_RDONLY);
      char buf[4096];
      for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      if (fd >= 0) close(fd);
      return got;
    };
    const bool in_place = c.words.size() == 4 && c.status == 0;
    EXPECT_TRUE(harness::same_bytes(read_at("x"), in_place ? source.substr(5, 6) : source)) << c.words.size() << " words";
    if (link) {
      struct stat st;
      EXPECT_TRUE(fstatat(fds.back(), "link", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
    }
    if (c.words.size() == 3) {
      EXPECT_TRUE(harness::same_bytes(read_at("OUTPUT.TMP"), source.substr(5, 6)));
    }
    // A descriptor of its own: btrfs lists through a descriptor only the
    // entries that were there when it was opened.
    int listing = openat(fds.back(), ".", O_RDONLY | O_DIRECTORY);
    std::vector<std::string> names;
    if (DIR* d = fdopendir(listing)) {
      while (dirent* entry = readdir(d))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.words.size() << " words";
    // Taken down the same way: removal by whole paths would fail here too.
    for (const std::string& name : names) EXPECT_EQ(unlinkat(fds.back(), name.c_str(), 0), 0);
    for (size_t i = parts.size(); i > 0; --i) {
      close(fds[i]);
      EXPECT_EQ(unlinkat(fds[i - 1], parts[i - 1].c_str(), AT_REMOVEDIR), 0);
    }
    close(fds[0]);
  }
}

// Components of 200 letters, past 1500 in all.
std::string long_path() {
  std::string path;
  while (path.size() < 1500) path += (path.empty() ? "" : "/") + std::string(200, 'd');
  return path;
}

// The three-word form writes OUTPUT.TMP in the source's own directory.
struct Beside {
  const char* name;
  std::string directory;  // the source's, made below the test's directory
  std::string file;       // the source's name in it
  const char* offset;
  const char* count;
  size_t from, size;
  const char* not_under_wine;  // why the Windows build reads the name otherwise, or nullptr
};

const Beside kBeside[] = {
    {"subdirectory", "sub", "disk.img", "4095", "2", 4095, 2, nullptr},
    // A directory part of any length stays whole: a cut path names another
    // directory.
    {"long directory path", long_path(), "disk.img", "5", "6", 5, 6, nullptr},
    {"backslash is part of a name", "a\\b", "c.img", "5", "6", 5, 6, "a backslash separates names on Windows"},
    // Names on Linux are bytes, UTF-8 or not.
    {"directory named in bytes that are not UTF-8", "d\xff\xfe", "caf\xe9.img", "4", "5", 4, 5,
     "Windows names are UTF-16: bytes that are not UTF-8 name no file there"},
};

void PrintTo(const Beside& beside, std::ostream* os) { *os << beside.name; }

class TempBesideSource : public ::testing::TestWithParam<Beside> {};

TEST_P(TempBesideSource, GoesIntoTheSourcesDirectory) {
  const Beside& b = GetParam();
  if (harness::under_wine() && b.not_under_wine) GTEST_SKIP() << b.not_under_wine;
  TempDir dir;
  for (size_t at = b.directory.find('/'); ; at = b.directory.find('/', at + 1)) {
    ASSERT_EQ(mkdir((dir / b.directory.substr(0, at)).c_str(), 0755), 0);
    if (at == std::string::npos) break;
  }
  const std::string source = harness::pattern(5000, 3);
  harness::write_file(dir / (b.directory + "/" + b.file), source);
  harness::RunResult r = harness::run({b.directory + "/" + b.file, b.offset, b.count}, harness::in_dir(dir));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), report(static_cast<long long>(b.size), static_cast<long long>(b.from)));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (b.directory + "/OUTPUT.TMP")),
                                  source.substr(b.from, b.size)));
  const std::string top = b.directory.substr(0, b.directory.find('/'));
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{top});
}

INSTANTIATE_TEST_SUITE_P(Each, TempBesideSource, ::testing::ValuesIn(kBeside), harness::RowName());

// Runs `what` in a child that drops to the unprivileged user, as another
// user acting meanwhile would. True when it did all it had to.
bool as_nobody(const std::function<bool()>& what) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(harness::nobody_gid()) != 0 || setuid(harness::nobody_uid()) != 0) _exit(2);
    _exit(what() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In place, the source's name or its directory is moved while the question
// waits. The replacement happens in the directory that was opened with the
// source, wherever it went, and only over the file that was read: a file
// the run never opened is never replaced.
struct Swap {
  const char* name;
  std::vector<std::string> args;       // run in the test's directory
  bool by_nobody;                      // the directory is nobody's, and nobody swaps it
  std::function<bool(const TempDir&)> swap;
  int status;
  const char* read_file_now;           // where the file that was read is then
  bool replaced;                       // and whether it holds the range
  const char* tail;                    // what follows the question ("" for the report)
};

const Swap kSwaps[] = {
    {"directory swapped for a symbolic link",
     {"dir/passwd", "dir/passwd", "0", "27"},
     true,
     [](const TempDir& dir) {
       return std::rename((dir / "dir").c_str(), (dir / "dir.old").c_str()) == 0 &&
              symlink("etc", (dir / "dir").c_str()) == 0;
     },
     0, "dir.old/passwd", true, ""},
    {"log directory rotated",
     {"dir/passwd", "dir/passwd", "-4096", "0"},
     false,
     [](const TempDir& dir) {
       if (std::rename((dir / "dir").c_str(), (dir / "dir.old").c_str()) != 0) return false;
       if (mkdir((dir / "dir").c_str(), 0755) != 0) return false;
       harness::write_file(dir / "dir/passwd", "fresh\n");
       return true;
     },
     0, "dir.old/passwd", true, ""},
    {"name replaced by a symbolic link",
     {"dir/passwd", "dir/passwd", "0", "27"},
     true,
     [](const TempDir& dir) {
       return std::rename((dir / "dir/passwd").c_str(), (dir / "dir/passwd.old").c_str()) == 0 &&
              symlink("../etc/passwd", (dir / "dir/passwd").c_str()) == 0;
     },
     247, "dir/passwd.old", false, "SNIPX ERROR: cannot delete source file dir/passwd\n"},
};

void PrintTo(const Swap& c, std::ostream* os) { *os << c.name; }

class SwappedWhileAsking : public ::testing::TestWithParam<Swap> {};

TEST_P(SwappedWhileAsking, ReplacesOnlyTheFileThatWasRead) {
  const Swap& c = GetParam();
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix symbolic links and directory handles";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (c.by_nobody) {
    if (std::string why = harness::skip_unless_root("another user to swap the directory"); !why.empty())
      GTEST_SKIP() << why;
  }
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  const std::string other = "root:x:0:0:root:/root:/bin/sh\n";
  harness::write_file(dir / "etc/passwd", other);
  const std::string source = harness::pattern(10000, 27);
  harness::write_file(dir / "dir/passwd", source);
  if (c.by_nobody) {
    // As in a user's home: the user owns the directory and the one above.
    harness::give_to_nobody(dir.path());
    harness::give_to_nobody(dir / "dir");
  }
  RunOptions options = harness::saying_yes(dir);
  bool swapped = false;
  options.when_waiting = [&](const harness::Waiting&) {
    swapped = c.by_nobody ? as_nobody([&] { return c.swap(dir); }) : c.swap(dir);
  };
  harness::RunResult r = harness::run(c.args, options);
  ASSERT_TRUE(swapped) << c.name;
  EXPECT_EQ(r.status, c.status) << c.name;
  const bool tail = c.args[2] == "-4096";
  const size_t offset = tail ? source.size() - 4096 : 0, count = tail ? 4096 : 27;
  EXPECT_EQ(after_banner(r.out), question(c.args[1]) + (*c.tail ? std::string(c.tail)
                                                                 : report(static_cast<long long>(count),
                                                                          static_cast<long long>(offset))))
      << c.name;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "etc/passwd"), other)) << c.name;
  struct stat st;
  ASSERT_EQ(stat((dir / "etc/passwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid()) << c.name << ": the file never opened keeps its owner";
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / c.read_file_now),
                                  c.replaced ? source.substr(offset, count) : source))
      << c.name;
  if (tail) {
    EXPECT_EQ(harness::read_file(dir / "dir/passwd"), "fresh\n") << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, SwappedWhileAsking, ::testing::ValuesIn(kSwaps), harness::RowName());

// The source is moved and a symbolic link to it put at its name (mv f
// f.moved && ln -s f.moved f), as the run goes on: the name itself is what
// must still be the source, and a link is not, even one to the file read.
// Nothing is replaced (-9): the link stays a link, f.moved keeps its bytes,
// and a range already copied is kept as OUTPUT.TMP. At each point the name
// is compared: while the question waits (at the open), during the seal
// (just before the exchange), and at the exchange itself (what came back
// under the private name), with and without a file that has no name.
struct LinkAtTheName {
  const char* name;
  const char* when;  // the shim's step before which the link is put there, "" while asking
  bool copied;       // the range was copied, and is kept as OUTPUT.TMP
};

const LinkAtTheName kLinksAtTheName[] = {
    {"while the question waits", "", false},
    {"during the seal", "fsync:1", true},
    {"just before the exchange", "rename:1", true},
};

void PrintTo(const LinkAtTheName& c, std::ostream* os) { *os << c.name; }

class LinkPutAtTheName : public ::testing::TestWithParam<LinkAtTheName> {};

TEST_P(LinkPutAtTheName, IsNotTheSource) {
  const LinkAtTheName& c = GetParam();
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix symbolic links";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = harness::pattern(20000, 45);
  for (bool unnamed : {true, false}) {
    const std::string what = std::string(c.name) + (unnamed ? "" : ", named");
    TempDir dir;
    harness::write_file(dir / "f", data);
    const std::string move = "cd '" + dir.path() + "' && mv f f.moved && ln -s f.moved f";
    std::vector<std::string> env;
    if (!unnamed) env.push_back(harness::kNoTmpfile);
    if (*c.when != '\0') env.push_back(std::string("SNIPX_FAULT_RUN=") + c.when + ":" + move);
    RunOptions options = harness::with_shim(harness::saying_yes(dir), env);
    bool moved = *c.when != '\0';
    if (!moved) options.when_waiting = [&](const harness::Waiting&) { moved = harness::shell(move); };
    harness::RunResult r = harness::run({"f", "f", "10", "5000"}, options);
    ASSERT_TRUE(moved) << what;
    EXPECT_EQ(r.status, 247) << what;
    EXPECT_EQ(after_banner(r.out), question("f") + (c.copied ? report(5000, 10) : std::string()) +
                                       "SNIPX ERROR: cannot delete source file f\n")
        << what;
    EXPECT_EQ(kind_of(dir / "f"), static_cast<mode_t>(S_IFLNK)) << what;
    char target[64] = {};
    EXPECT_EQ(readlink((dir / "f").c_str(), target, sizeof target - 1), 7) << what;
    EXPECT_STREQ(target, "f.moved") << what;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "f.moved"), data)) << what;
    if (c.copied) {
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), data.substr(10, 5000))) << what;
      EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"OUTPUT.TMP", "f", "f.moved"})) << what;
    } else {
      EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"f", "f.moved"})) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, LinkPutAtTheName, ::testing::ValuesIn(kLinksAtTheName), harness::RowName());

// A source that cannot be deleted is not replaced: immutable or
// append-only (chattr +i, +a, before the run or just before the exchange,
// where names can be exchanged and where they cannot), or another user's in
// a sticky directory, replaced by nobody, who may write the directory. The
// exchange or rename is refused on the source's side: -9, cannot delete
// source file, the source whole and the range kept as OUTPUT.TMP, which
// grants no more than the source did. A rename that fails otherwise stays
// -10. The source is root's, of mode 0644 or a set-id program's, in a
// directory of mode 01777.
struct Undeletable {
  const char* name;
  const char* before;           // chattr's flag, set on the source before the run
  std::vector<std::string> env;  // for the shim, @ standing for the source
  bool by_nobody;               // the run is nobody's, the directory sticky
  int status;
  const char* message;          // after the report
  mode_t mode = 0644;           // the source's
};

const Undeletable kUndeletable[] = {
    {"immutable", "+i", {}, false, 247, "SNIPX ERROR: cannot delete source file f.img\n"},
    {"append-only", "+a", {}, false, 247, "SNIPX ERROR: cannot delete source file f.img\n"},
    {"made immutable just before the exchange", "", {"SNIPX_FAULT_RUN=rename:1:chattr +i @"}, false, 247,
     "SNIPX ERROR: cannot delete source file f.img\n"},
    {"made immutable where names cannot be exchanged", "",
     {"SNIPX_FAULT=rename:1:EINVAL", "SNIPX_FAULT_RUN=rename:2:chattr +i @"}, false, 247,
     "SNIPX ERROR: cannot delete source file f.img\n"},
    {"another user's in a sticky directory", "", {}, true, 247, "SNIPX ERROR: cannot delete source file f.img\n"},
    {"the exchange refused for want of access", "", {"SNIPX_FAULT=rename:1:EACCES"}, false, 247,
     "SNIPX ERROR: cannot delete source file f.img\n"},
    {"the rename fails otherwise", "", {"SNIPX_FAULT=rename:1:EIO"}, false, 246,
     "SNIPX ERROR: cannot rename temporary file OUTPUT.TMP to f.img\n"},
    // Its set-id bits, taken off before the names were to move, come back.
    {"a set-id program, the exchange refused for want of access", "", {"SNIPX_FAULT=rename:1:EACCES"}, false, 247,
     "SNIPX ERROR: cannot delete source file f.img\n", 06755},
    {"a set-id program, the rename fails otherwise", "", {"SNIPX_FAULT=rename:1:EIO"}, false, 246,
     "SNIPX ERROR: cannot rename temporary file OUTPUT.TMP to f.img\n", 06755},
};

void PrintTo(const Undeletable& c, std::ostream* os) { *os << c.name; }

class SourceThatCannotBeDeleted : public ::testing::TestWithParam<Undeletable> {};

TEST_P(SourceThatCannotBeDeleted, IsNotReplacedAndTheRangeIsKept) {
  const Undeletable& c = GetParam();
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix file flags and sticky directories";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_root("chattr, and a file of root's that nobody replaces"); !why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const std::string file = dir / "f.img", data = harness::pattern(20000, 46);
  harness::write_file(file, data);
  ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
  const std::string undo = "chattr -i -a '" + file + "'";
  const bool flagged = *c.before != '\0' || std::any_of(c.env.begin(), c.env.end(), [](const std::string& word) {
                         return word.find("chattr") != std::string::npos;
                       });
  if (flagged && !(harness::shell("chattr +i '" + file + "'") && harness::shell(undo)))
    GTEST_SKIP() << "chattr +i is not supported here";
  if (*c.before != '\0' && !harness::shell(std::string("chattr ") + c.before + " '" + file + "'"))
    GTEST_SKIP() << "chattr " << c.before << " is not supported here";
  std::vector<std::string> env = c.env;
  for (std::string& word : env)
    if (size_t at = word.find('@'); at != std::string::npos) word.replace(at, 1, "'" + file + "'");
  RunOptions options = saying_yes(dir);
  options.as_nobody = c.by_nobody;
  harness::RunResult r = harness::run({"f.img", "f.img", "10", "5000"}, harness::with_shim(options, env));
  harness::shell(undo);
  EXPECT_EQ(r.status, c.status) << after_banner(r.out);
  EXPECT_EQ(after_banner(r.out), question("f.img") + report(5000, 10) + c.message);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(file), data)) << "the source is whole";
  struct stat src {}, kept {};
  ASSERT_EQ(stat(file.c_str(), &src), 0);
  EXPECT_EQ(src.st_mode & 07777, c.mode);
  EXPECT_EQ(src.st_uid, 0u);
  EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"OUTPUT.TMP", "f.img"}));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), data.substr(10, 5000)));
  ASSERT_EQ(stat((dir / "OUTPUT.TMP").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777 & ~(c.mode & 0777), 0u) << "OUTPUT.TMP grants no more: " << std::oct << kept.st_mode;
  EXPECT_EQ(kept.st_uid, c.by_nobody ? harness::nobody_uid() : 0u);
}

INSTANTIATE_TEST_SUITE_P(Each, SourceThatCannotBeDeleted, ::testing::ValuesIn(kUndeletable), harness::RowName());

// The source's directory is moved away and another put at its name just
// after snipx opened it, before the source is opened in it (the shim's step
// before that open, found in a trace of the same run): the file read is the
// one in the directory opened, and the range goes there, in place and as
// OUTPUT.TMP; the other directory is left alone.
TEST(SwappedBetweenTheOpens, TheSourceIsReadWhereItsDirectoryWasOpened) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const std::string source = harness::pattern(20000, 29), other = harness::pattern(20000, 30);
  for (bool in_place : {true, false}) {
    const char* what = in_place ? "in place" : "three words";
    std::vector<std::string> args = {"d/f.bin", "10", "5000"};
    if (in_place) args.insert(args.begin(), "d/f.bin");
    const auto prepare = [&](const TempDir& dir) {
      ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
      harness::write_file(dir / "d/f.bin", source);
      harness::write_file(dir / "other", other);
    };
    // Which open is the source's.
    TempDir traced, traces;
    prepare(traced);
    harness::run(args, harness::with_shim(harness::saying_yes(traced), {"SNIPX_FAULT_TRACE=" + (traces / "calls")}));
    std::string source_open;
    for (const harness::TracedCall& call : harness::traced_calls(traces / "calls"))
      if (source_open.empty() && call.line == "open f.bin") source_open = call.step;
    ASSERT_FALSE(source_open.empty() || source_open == "open:1")
        << what << ": the source's open follows its directory's";

    TempDir dir;
    prepare(dir);
    const std::string swap = "SNIPX_FAULT_RUN=" + source_open + ":cd '" + dir.path() +
                             "' && mv d d.old && mkdir d && mv other d/f.bin";
    harness::RunResult r = harness::run(args, harness::with_shim(harness::saying_yes(dir), {swap}));
    EXPECT_EQ(r.status, 0) << what << after_banner(r.out);
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "d/f.bin"), other)) << what;
    EXPECT_EQ(harness::list_dir(dir / "d"), std::vector<std::string>{"f.bin"}) << what;
    const std::string range = source.substr(10, 5000);
    if (in_place) {
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "d.old/f.bin"), range)) << what;
      EXPECT_EQ(harness::list_dir(dir / "d.old"), std::vector<std::string>{"f.bin"}) << what;
    } else {
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "d.old/OUTPUT.TMP"), range)) << what;
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "d.old/f.bin"), source)) << what;
    }
  }
}

// The source's name is replaced at the moment of the replacement, just
// before the rename (the fault shim moves another file over it): nothing is
// replaced, -9, and the range is kept in OUTPUT.TMP. Where the file system
// cannot exchange two names, the check and the rename are two steps.
struct AtPublish {
  const char* name;
  std::vector<std::string> env;
  int status;
  const char* tail;
  std::vector<std::string> names;  // what the directory then holds
  bool source_replaced;
};

const AtPublish kAtPublish[] = {
    {"name replaced just before the rename",
     {"SNIPX_FAULT_MOVE=rename:1:impostor:disk.img"},
     247,
     "SNIPX ERROR: cannot delete source file disk.img\n",
     {"OUTPUT.TMP", "disk.img"},
     false},
    {"names cannot be exchanged here", {"SNIPX_FAULT=rename:1:EINVAL"}, 0, "", {"disk.img", "impostor"}, true},
    {"the kernel cannot exchange names", {"SNIPX_FAULT=rename:1:ENOSYS"}, 0, "", {"disk.img", "impostor"}, true},
    // Checked before the rename, where no exchange shows what was replaced.
    // The check refuses before any rename is tried, so the first rename,
    // the one that would keep the range as OUTPUT.TMP, is the one refused:
    // the range goes.
    {"names cannot be exchanged, and the name was replaced during the sync",
     {"SNIPX_FAULT=rename:1:EINVAL", "SNIPX_FAULT_MOVE=fsync:1:impostor:disk.img"},
     247,
     "SNIPX ERROR: cannot delete source file disk.img\n",
     {"disk.img"},
     false},
    // While the file put there meanwhile stands under the private name, on
    // its way back, a signal's clean-up of the private file waits: it
    // removes ours once the names are back, never the other one.
    {"a signal while the names are exchanged",
     {"SNIPX_FAULT_MOVE=rename:1:impostor:disk.img", "SNIPX_FAULT_RUN=rename:2:kill -TERM $PPID"},
     128 + SIGTERM,
     "",
     {"disk.img"},
     false},
};

void PrintTo(const AtPublish& c, std::ostream* os) { *os << c.name; }

class SwappedAtPublish : public ::testing::TestWithParam<AtPublish> {};

TEST_P(SwappedAtPublish, ReplacesOnlyTheSource) {
  const AtPublish& c = GetParam();
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string source = harness::pattern(20000, 28);
  harness::write_file(dir / "disk.img", source);
  harness::write_file(dir / "impostor", "impostor");
  RunOptions options = harness::with_shim(harness::saying_yes(dir), c.env);
  harness::RunResult r = harness::run({"disk.img", "disk.img", "100", "5000"}, options);
  EXPECT_EQ(r.status, c.status) << c.name;
  EXPECT_EQ(after_banner(r.out), question("disk.img") + report(5000, 100) + c.tail) << c.name;
  EXPECT_EQ(harness::list_dir(dir.path()), c.names) << c.name;
  const std::string range = source.substr(100, 5000);
  if (c.source_replaced) {
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), range)) << c.name;
  } else {
    EXPECT_EQ(harness::read_file(dir / "disk.img"), "impostor") << c.name;
    if (std::find(c.names.begin(), c.names.end(), "OUTPUT.TMP") != c.names.end()) {
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), range)) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, SwappedAtPublish, ::testing::ValuesIn(kAtPublish), harness::RowName());

// A source written after the copy started (here while the new file's data
// goes to disk, before the report: the shim runs the writer then) is not
// replaced: -9, the source keeps what was written, and the range is kept as
// OUTPUT.TMP, granting what the source did. Its length tells, or its
// modification time, to the nanosecond, where the length stayed.
struct Written {
  const char* name;
  const char* writer;  // F: the source; its time was @1700000000.123456789
  // The call before which it writes: the seal's sync, or once the seal has
  // read what the source has (its fchmod of the new file).
  const char* at = "fsync:1";
};

const Written kWritten[] = {
    {"a line appended", "printf 'one more line\\n' >> F"},
    {"a line appended, its time set back", "printf 'one more line\\n' >> F && touch -m -d @1700000000.123456789 F"},
    {"a byte overwritten, a nanosecond later",
     "printf x | dd of=F bs=1 seek=100 conv=notrunc status=none && touch -m -d @1700000000.123456790 F"},
    // The range kept has the source's access as it is at the end.
    {"a line appended and the mode narrowed after the seal", "printf 'one more line\\n' >> F && chmod 0600 F",
     "fchmod:1"},
};

void PrintTo(const Written& c, std::ostream* os) { *os << c.name; }

class WrittenAfterTheCopyStarted : public ::testing::TestWithParam<Written> {};

TEST_P(WrittenAfterTheCopyStarted, IsNotReplaced) {
  const Written& c = GetParam();
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  for (bool unnamed : {true, false}) {
    const std::string what = std::string(c.name) + (unnamed ? ", unnamed" : ", named");
    TempDir dir;
    const std::string source = harness::pattern(20000, 48), file = dir / "f.bin";
    harness::write_file(file, source);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(harness::shell(harness::with_file("touch -m -d @1700000000.123456789 F", file)));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    if (st.st_mtim.tv_nsec != 123456789) GTEST_SKIP() << "the file system here keeps no nanoseconds";
    // What the writer leaves, shown by the same writer on a copy.
    const std::string reference = dir / "reference";
    ASSERT_TRUE(harness::shell(harness::with_file("{ cp -p F ", file) + harness::with_file("F && ", reference) +
                               harness::with_file(c.writer, reference) + "; }"));
    const std::string after = harness::read_file(reference);
    ASSERT_EQ(stat(reference.c_str(), &st), 0);
    const mode_t mode_after = st.st_mode & 07777;
    ASSERT_EQ(unlink(reference.c_str()), 0);
    std::vector<std::string> env = {std::string("SNIPX_FAULT_RUN=") + c.at + ":" + harness::with_file(c.writer, file)};
    if (!unnamed) env.push_back(harness::kNoTmpfile);
    harness::RunResult r = harness::run({"f.bin", "f.bin", "10", "5000"}, harness::with_shim(harness::saying_yes(dir), env));
    EXPECT_EQ(r.status, 256 - 9) << what << after_banner(r.out);
    EXPECT_EQ(after_banner(r.out),
              question("f.bin") + report(5000, 10) + "SNIPX ERROR: cannot delete source file f.bin\n")
        << what;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(file), after)) << what;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), source.substr(10, 5000))) << what;
    ASSERT_EQ(stat((dir / "OUTPUT.TMP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_after) << what;
    EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"OUTPUT.TMP", "f.bin"})) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, WrittenAfterTheCopyStarted, ::testing::ValuesIn(kWritten), harness::RowName());

}  // namespace
