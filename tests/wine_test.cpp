// What only the Windows build does, run under Wine (SNIPX_UNDER_WINE names
// snipx.exe): backslash paths, drive letters, wildcard words, the console's
// key for the in-place replacement, names beyond any ANSI code page, paths
// past 260 characters, what in place keeps of the source, and a run broken
// off during the copy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::RunOptions;
using harness::TempDir;

class Wine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (harness::under_wine() == nullptr) GTEST_SKIP() << "set SNIPX_UNDER_WINE to snipx.exe";
  }
};

// Wine's drive Z: is the Unix root.
std::string windows_path(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// Everything under `root`, directories with a trailing slash.
std::vector<std::string> tree(const std::string& root, const std::string& under = "") {
  std::vector<std::string> found;
  for (const std::string& name : harness::list_dir(root + "/" + under)) {
    const std::string path = under + name;
    struct stat st;
    const bool directory = lstat((root + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    found.push_back(directory ? path + "/" : path);
    if (directory)
      for (const std::string& inner : tree(root, path + "/")) found.push_back(inner);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The size of the private file in `dir`, or -1 while there is none.
long long private_file_size(const std::string& dir) {
  for (const std::string& name : harness::list_dir(dir)) {
    struct stat st;
    if (name.rfind("OUTPUT.TMP.", 0) == 0 && stat((dir + "/" + name).c_str(), &st) == 0) return st.st_size;
  }
  return -1;
}

// Whether `dir` comes to hold the source alone. A process that Wine ends
// without its handlers (SIGTERM, SIGKILL) keeps its private file listed
// until the server has seen it gone and closed its handles, which may come
// just after its parent saw it end: up to a second in 17 of 810 runs.
bool only_source_left(const std::string& dir, const std::string& source) {
  for (int i = 0; i < 2000; ++i) {
    if (harness::list_dir(dir) == std::vector<std::string>{source}) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// In place is refused under Wine before anything is made for it: no private
// file can be shown there to grant no more than the source (doc/windows.md),
// and Wine would make it with the umask's mode, for others to read. The
// source stays whole and nothing else is left; the message says why, and
// what to do instead.
const int kRefused = 243;
std::string refusal(const std::string& name) {
  return "SNIPX ERROR: cannot replace file " + name +
         " in place under Wine, which shows a program no Unix permissions; file left as it was: cut the range "
         "into another name, then move it\n";
}

// The names made in a directory (created, or moved in) from the moment one
// is made until names() is asked, once the run that may make them has ended.
class MadeNames {
 public:
  explicit MadeNames(const std::string& dir)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watching_(fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {}
  ~MadeNames() {
    if (fd_ >= 0) ::close(fd_);
  }
  MadeNames(const MadeNames&) = delete;
  MadeNames& operator=(const MadeNames&) = delete;

  bool watching() const { return watching_; }
  std::vector<std::string> names() const {
    std::vector<std::string> made;
    alignas(inotify_event) char buf[16384];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (const char* p = buf; p < buf + got;) {
        const inotify_event* e = reinterpret_cast<const inotify_event*>(p);
        made.push_back((e->mask & IN_Q_OVERFLOW) != 0 ? "(events lost)" : e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return made;
  }

 private:
  int fd_;
  bool watching_;
};

// The directory part ends at the last backslash or slash, whichever comes
// later.
TEST_F(Wine, TempBesideTheSourceWhateverTheSeparators) {
  struct Case {
    std::string word;
    std::string directory;  // where the source lies, and OUTPUT.TMP with it
  };
  TempDir dir;
  const Case cases[] = {
      {"sub\\disk.img", "sub"},
      {windows_path(dir / "sub/disk.img"), "sub"},
      {"sub\\inner/src.bin", "sub/inner"},
      {"sub/inner\\src.bin", "sub/inner"},
      {windows_path(dir / "sub") + "\\inner/src.bin", "sub/inner"},
  };
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "sub/inner").c_str(), 0755), 0);
  const std::string source = harness::pattern(5000);
  harness::write_file(dir / "sub/disk.img", source);
  harness::write_file(dir / "sub/inner/src.bin", source);
  const std::vector<std::string> before = tree(dir.path());
  for (const Case& c : cases) {
    harness::RunResult r = harness::run({c.word, "0x10", "7"}, harness::in_dir(dir));
    EXPECT_EQ(r.status, 0) << c.word << "\n" << r.out;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (c.directory + "/OUTPUT.TMP")), source.substr(16, 7)))
        << c.word;
    ::unlink((dir / (c.directory + "/OUTPUT.TMP")).c_str());
    EXPECT_EQ(tree(dir.path()), before) << c.word << ": nothing anywhere else";
  }
}

// A drive letter of Wine's mapped to a directory for the length of a test:
// Wine's drives are the links in its prefix's dosdevices.
class WineDrive {
 public:
  explicit WineDrive(const std::string& target) {
    const char* prefix = getenv("WINEPREFIX");
    const char* home = getenv("HOME");
    const std::string devices =
        (prefix != nullptr ? std::string(prefix) : std::string(home != nullptr ? home : "") + "/.wine") + "/dosdevices";
    // A letter some other run holds already is passed over.
    for (char letter = 'y'; letter >= 'm' && link_.empty(); --letter) {
      const std::string link = devices + "/" + letter + ":";
      if (symlink(target.c_str(), link.c_str()) == 0) {
        link_ = link;
        letter_ = static_cast<char>(letter - 'a' + 'A');
      }
    }
  }
  ~WineDrive() {
    if (!link_.empty()) ::unlink(link_.c_str());
  }
  WineDrive(const WineDrive&) = delete;
  WineDrive& operator=(const WineDrive&) = delete;

  bool mapped() const { return !link_.empty(); }
  // "Y:name": relative to the drive's current directory, its root here.
  std::string relative(const std::string& name) const { return std::string(1, letter_) + ":" + name; }

 private:
  std::string link_;
  char letter_ = '\0';
};

// "Y:csrc.bin", run from a directory on another drive, names csrc.bin in
// Y:'s current directory, and OUTPUT.TMP goes there too; the process's own
// directory, even one holding a directory called OUTPUT.TMP, is not used.
// In place, the private file is made there and goes there at the refusal.
TEST_F(Wine, DriveRelativeNameKeepsTheDrive) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool in_place;
    bool directory_in_cwd;  // a directory OUTPUT.TMP in the current directory
  } cases[] = {
      {"three words", false, false},
      {"three words, OUTPUT.TMP a directory here", false, true},
      {"in place, OUTPUT.TMP a directory here", true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "drive").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "cwd").c_str(), 0755), 0);
    if (c.directory_in_cwd) {
      ASSERT_EQ(mkdir((dir / "cwd/OUTPUT.TMP").c_str(), 0755), 0);
    }
    WineDrive drive(dir / "drive");
    if (!drive.mapped()) GTEST_SKIP() << "no free drive letter in Wine's dosdevices";
    const std::string source = harness::pattern(5000);
    harness::write_file(dir / "drive/csrc.bin", source);
    const std::string word = drive.relative("csrc.bin");

    RunOptions options = harness::in_dir(dir);
    options.cwd = dir / "cwd";
    std::vector<std::string> args{word, "0x10", "100"};
    if (c.in_place) {
      args.insert(args.begin() + 1, word);
      options.terminal = true;
      options.keys = "y";
      options.timeout_seconds = 60;
    }
    harness::RunResult r = harness::run(args, options);
    EXPECT_EQ(r.status, c.in_place ? kRefused : 0) << c.name << "\n" << r.out;
    const std::string output = c.in_place ? "csrc.bin" : "OUTPUT.TMP";
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / ("drive/" + output)),
                                    c.in_place ? source : source.substr(16, 100)))
        << c.name;
    std::vector<std::string> left{"cwd/", "drive/", "drive/csrc.bin"};
    if (!c.in_place) left.push_back("drive/OUTPUT.TMP");
    if (c.directory_in_cwd) left.push_back("cwd/OUTPUT.TMP/");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(tree(dir.path()), left) << c.name;
  }
}

TEST_F(Wine, WildcardWordsAreExpanded) {
  TempDir dir;
  const std::string source = harness::pattern(5000);
  harness::write_file(dir / "only.img", source);
  RunOptions options = harness::in_dir(dir);
  harness::RunResult r = harness::run({"*.img", "out.bin", "1", "2"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"), source.substr(1, 2)));

  r = harness::run({"none*.bin", "out2.bin", "1", "2"}, options);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(after_banner(r.out), "SNIPX ERROR: file none*.bin not exist (or read error)\n")
      << "a word that matches nothing arrives unchanged";
}

TEST_F(Wine, InPlaceWithTheConsoleKey) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string source = harness::pattern(10000);
  harness::write_file(dir / "disk.img", source);
  RunOptions options = harness::in_dir(dir);
  options.terminal = true;
  options.keys = "y";
  options.timeout_seconds = 60;
  harness::RunResult r = harness::run({"disk.img", "disk.img", "100", "200"}, options);
  EXPECT_EQ(r.status, kRefused);
  EXPECT_EQ(after_banner(r.out), harness::question("disk.img") + refusal("disk.img"));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), source));
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"disk.img"});
}

// Ctrl-C at the question is a no: -5, no message, nothing touched. Wine's
// console on a Unix terminal sends it as a signal even while _getch reads
// keys, and its default handler ended the run with status 0.
TEST_F(Wine, CtrlCAtTheQuestionIsANo) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  for (const char* destination : {"dst.bin", "src.bin"}) {
    TempDir dir;
    const std::string source = harness::pattern(5000);
    harness::write_file(dir / "src.bin", source);
    harness::write_file(dir / "dst.bin", "old");
    RunOptions options = harness::in_dir(dir);
    options.terminal = true;
    options.keys = "\x03";
    options.timeout_seconds = 60;
    harness::RunResult r = harness::run({"src.bin", destination, "0", "10"}, options);
    EXPECT_EQ(r.status, 251) << destination;
    EXPECT_EQ(after_banner(r.out), std::string("SNIPX WARNING: destination file ") + destination +
                                       " already exists, overwrite it? [y/n] ")
        << destination;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "src.bin"), source)) << destination;
    EXPECT_EQ(harness::read_file(dir / "dst.bin"), "old") << destination;
    EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"dst.bin", "src.bin"})) << destination;
  }
}

// However long after the question it comes, typed on the terminal or sent
// by kill, a Ctrl-C is a no. The handler that types the key in the signal's
// place passed the signal on, to end the run as a break, whenever the key it
// had typed was read as the answer before it returned.
TEST_F(Wine, CtrlCAtAnyMomentOfTheQuestionIsANo) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  for (int after_ms : {0, 20, 100, 350, 1000}) {
    for (bool by_kill : {false, true}) {
      const std::string what = std::to_string(after_ms) + " ms after the question, " + (by_kill ? "kill -INT" : "^C");
      TempDir dir;
      harness::write_file(dir / "src.bin", harness::pattern(5000));
      harness::write_file(dir / "dst.bin", "old");
      RunOptions options = harness::in_dir(dir);
      options.terminal = true;
      options.timeout_seconds = 60;
      options.when_waiting = [&](const harness::Waiting& w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        if (by_kill)
          kill(w.pid, SIGINT);
        else if (::write(w.master, "\x03", 1) != 1)
          ADD_FAILURE() << "typing ^C";
      };
      harness::RunResult r = harness::run({"src.bin", "dst.bin", "0", "10"}, options);
      EXPECT_FALSE(r.timed_out) << what;
      EXPECT_EQ(r.status, 251) << what;
      EXPECT_EQ(harness::read_file(dir / "dst.bin"), "old") << what;
      EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"dst.bin", "src.bin"})) << what;
    }
  }
}

// Under Wine the keys typed before the question are dropped until none has
// come for 200 ms, from the moment the terminal goes into single-key mode.
// The console makes the first key of a run into a record some 20 ms after
// it reads it from the terminal, so a y typed in the wait's last 20 ms came
// after the wait and answered the question. Typed at moments through the end
// of the wait, a y that was typed before the question was in stdout is no
// answer: the n typed once the question is shown is.
TEST_F(Wine, KeyTypedJustBeforeTheQuestionDoesNotAnswer) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  int typed_before = 0;
  for (int after_ms : {150, 165, 175, 182, 188, 193}) {
    TempDir dir;
    harness::write_file(dir / "src.bin", harness::pattern(5000));
    harness::write_file(dir / "dst.bin", "old");
    RunOptions options = harness::in_dir(dir);
    options.terminal = true;
    options.keys = "n";
    options.timeout_seconds = 60;
    bool before = false;
    options.when_single_key = [&](const harness::Waiting& w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      if (::write(w.master, "y", 1) != 1) ADD_FAILURE() << "typing y";
      before = harness::read_file(w.out_path).find("[y/n]") == std::string::npos;
    };
    harness::RunResult r = harness::run({"src.bin", "dst.bin", "0", "10"}, options);
    EXPECT_FALSE(r.timed_out) << after_ms;
    if (!before) continue;  // typed once the question was there: an answer
    ++typed_before;
    EXPECT_EQ(r.status, 251) << "y typed " << after_ms << " ms into the wait";
    EXPECT_EQ(harness::read_file(dir / "dst.bin"), "old") << after_ms;
  }
  EXPECT_GT(typed_before, 0) << "no y was typed before the question";
}

// The key is read as UTF-16: only y and Y are yes. The console code page's
// best fit, which _getch gave, made y of each of the others. Wine reads the
// terminal's bytes in the locale's character set.
TEST_F(Wine, OnlyYAndCapitalYAreYes) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* key;
    bool yes;
  } keys[] = {{"y", true}, {"Y", true}, {"\u00fd", false}, {"\u00dd", false}, {"\u0177", false},
              {"\u0178", false}, {"\uff59", false}, {"\U0001F600", false}};
  for (const auto& k : keys) {
    TempDir dir;
    const std::string source = harness::pattern(5000);
    harness::write_file(dir / "src.bin", source);
    harness::write_file(dir / "dst.bin", "old");
    RunOptions options = harness::in_dir(dir);
    options.env.push_back("LC_ALL=C.UTF-8");
    options.terminal = true;
    options.keys = k.key;
    options.timeout_seconds = 60;
    harness::RunResult r = harness::run({"src.bin", "dst.bin", "0", "10"}, options);
    EXPECT_EQ(r.status, k.yes ? 0 : 251) << k.key;
    EXPECT_EQ(harness::read_file(dir / "dst.bin"), k.yes ? source.substr(0, 10) : "old") << k.key;
  }
}

// Wine's console reads keys from the Unix stdin only: a stdin that is not
// the terminal can never answer, and with stdout on the terminal the run
// waited for ever. The answer is no, as where there is no terminal at all.
TEST_F(Wine, StdinElsewhereMeansNo) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  for (bool stdout_on_terminal : {false, true}) {
    TempDir dir;
    harness::write_file(dir / "src.bin", harness::pattern(5000));
    harness::write_file(dir / "dst.bin", "old");
    RunOptions options = harness::in_dir(dir);
    options.terminal = true;
    options.stdout_on_terminal = stdout_on_terminal;
    options.has_stdin_data = true;
    options.stdin_data = "y\n";
    options.timeout_seconds = 30;
    harness::RunResult r = harness::run({"src.bin", "dst.bin", "0", "10"}, options);
    EXPECT_FALSE(r.timed_out) << stdout_on_terminal;
    EXPECT_EQ(r.status, 251) << stdout_on_terminal;
    EXPECT_EQ(harness::read_file(dir / "dst.bin"), "old") << stdout_on_terminal;
  }
}

// Latin-1 letters, CJK characters and an emoji (outside the 16-bit range,
// so a surrogate pair on Windows), in a directory and in file names.
const std::string kDir = "Donn\u00e9es \u65e5\u672c \U0001F4C1";
const std::string kSource = "R\u00e9sum\u00e9\u65e5\u672c\U0001F600.img";
const std::string kDestination = "\u00c9t\u00e9 \u6771\u4eac\U0001F389.bin";

// Wine takes Unix names and words in the locale's character set.
RunOptions unicode_options(const TempDir& dir, bool answer_yes = false) {
  RunOptions options = harness::in_dir(dir);
  options.env.push_back("LC_ALL=C.UTF-8");
  if (answer_yes) {
    options.terminal = true;
    options.keys = "y";
    options.timeout_seconds = 60;
  }
  return options;
}

TEST_F(Wine, UnicodeNamesInEveryForm) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the source word
    bool asked;                     // the destination exists: answered y
    std::string output;             // the file that holds the range, under the directory
    size_t from, size;
  };
  const std::string source_word = kDir + "\\" + kSource;
  const std::string absolute = "the source's absolute Windows path";
  const Case cases[] = {
      {"named, new", {kDir + "/" + kDestination, "0x10", "100"}, false, kDestination, 16, 100},
      {"named, overwritten", {kDir + "/" + kDestination, "7", "3"}, true, kDestination, 7, 3},
      {"three words", {"5", "4097"}, false, "OUTPUT.TMP", 5, 4097},
      {"in place", {source_word, "100", "200"}, true, kSource, 100, 200},
      {"in place by another name", {absolute, "1", "2"}, true, kSource, 1, 2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / kDir).c_str(), 0755), 0);
    const std::string source = harness::pattern(10000);
    harness::write_file(dir / (kDir + "/" + kSource), source);
    if (c.asked && c.output != kSource) harness::write_file(dir / (kDir + "/" + c.output), "old");
    std::vector<std::string> args{source_word};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (args[1] == absolute) args[1] = windows_path(dir / (kDir + "/" + kSource));

    harness::RunResult r = harness::run(args, unicode_options(dir, c.asked));
    const bool in_place = c.output == kSource;
    EXPECT_EQ(r.status, in_place ? kRefused : 0) << c.name;
    EXPECT_EQ(after_banner(r.out), (c.asked ? harness::question(args[1]) : "") +
                                       (in_place ? refusal(source_word) : harness::report(c.size, c.from)))
        << c.name << ": the names show as typed, in UTF-8";
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (kDir + "/" + c.output)),
                                    in_place ? source : source.substr(c.from, c.size)))
        << c.name;
    std::vector<std::string> left{kSource};
    if (c.output != kSource) left.push_back(c.output);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(harness::list_dir(dir / kDir), left) << c.name;
  }
}

// OUTPUT.TMP as the source of a three-word job: the range goes to a file of
// its own making in the same directory, which would then take OUTPUT.TMP's
// place; in place, so refused.
TEST_F(Wine, SourceCalledOutputTmpInAUnicodeDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / kDir).c_str(), 0755), 0);
  const std::string source = harness::pattern(6000);
  harness::write_file(dir / (kDir + "/OUTPUT.TMP"), source);
  harness::RunResult r = harness::run({kDir + "\\OUTPUT.TMP", "10", "5000"}, unicode_options(dir));
  EXPECT_EQ(r.status, kRefused) << r.out;
  EXPECT_EQ(after_banner(r.out), refusal(kDir + "\\OUTPUT.TMP"));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (kDir + "/OUTPUT.TMP")), source));
  EXPECT_EQ(harness::list_dir(dir / kDir), std::vector<std::string>{"OUTPUT.TMP"});
}

// A missing name in the message: redirected to a file it is UTF-8; on the
// console it is the console's own characters, which Wine shows in the
// terminal's UTF-8.
TEST_F(Wine, UnicodeNameInAMessage) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string word = kDir + "\\" + kSource;
  const std::string message = "SNIPX ERROR: file " + word + " not exist (or read error)\n";
  harness::RunResult r = harness::run({word, "1", "2"}, unicode_options(dir));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(after_banner(r.out), message);

  RunOptions options = unicode_options(dir);
  options.terminal = true;
  options.stdout_on_terminal = true;
  options.timeout_seconds = 60;
  r = harness::run({word, "1", "2"}, options);
  EXPECT_EQ(r.status, 255);
  // Wine's console draws with escape sequences between the characters, and
  // moves the cursor for a space.
  const std::string shown = std::regex_replace(r.tty, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
  EXPECT_NE(shown.find("R\u00e9sum\u00e9\u65e5\u672c"), std::string::npos) << shown;
  EXPECT_NE(shown.find("file Donn\u00e9es"), std::string::npos) << shown;
}

TEST_F(Wine, WildcardMatchesAUnicodeName) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / kDir).c_str(), 0755), 0);
  const std::string source = harness::pattern(5000);
  harness::write_file(dir / (kDir + "/" + kSource), source);
  harness::RunResult r = harness::run({kDir + "\\R*.img", kDestination, "1", "2"}, unicode_options(dir));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / kDestination), source.substr(1, 2)));

  r = harness::run({kDir + "\\*\U0001F600.img", "-9999", "1"}, unicode_options(dir));
  EXPECT_EQ(r.status, 244);
  EXPECT_EQ(after_banner(r.out), "SNIPX ERROR: range outside file " + kDir + "\\" + kSource + "\n")
      << "the message shows the name the word expanded to";
}

// Past the 260 characters of MAX_PATH, for a named destination, OUTPUT.TMP
// and the replacement.
TEST_F(Wine, PathLongerThan260Characters) {
  TempDir dir;
  std::string relative = kDir;
  ASSERT_EQ(mkdir((dir / relative).c_str(), 0755), 0);
  while (windows_path(dir / relative).size() < 300) {
    relative += "/" + std::string(60, 'd') + "\u00e9";
    ASSERT_EQ(mkdir((dir / relative).c_str(), 0755), 0);
  }
  const std::string source = harness::pattern(9000);
  const std::string long_source = windows_path(dir / (relative + "/" + kSource));
  const std::string long_destination = windows_path(dir / (relative + "/" + kDestination));
  ASSERT_GT(long_source.size(), 260u);
  harness::write_file(dir / (relative + "/" + kSource), source);

  harness::RunResult r = harness::run({long_source, long_destination, "3", "5"}, unicode_options(dir));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (relative + "/" + kDestination)), source.substr(3, 5)));

  // The \\?\ form reaches long paths without the system's long-path setting;
  // the slash that joins OUTPUT.TMP to its directory must work there too.
  for (const std::string& word : {long_source, "\\\\?\\" + long_source}) {
    ::unlink((dir / (relative + "/OUTPUT.TMP")).c_str());
    r = harness::run({word, "8", "4"}, unicode_options(dir));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (relative + "/OUTPUT.TMP")), source.substr(8, 4)))
        << word;
  }

  r = harness::run({long_source, long_source, "100", "50"}, unicode_options(dir, true));
  EXPECT_EQ(r.status, kRefused) << r.out;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (relative + "/" + kSource)), source));
  EXPECT_EQ(harness::list_dir(dir / relative), (std::vector<std::string>{"OUTPUT.TMP", kSource, kDestination}))
      << "the refusal leaves nothing of its own behind";
}

// A file's attributes as Windows' attrib shows them: "A", "H", "S", "R"
// among the letters before the name.
std::string attrib(const std::string& unix_path, const std::string& change = "") {
  const std::string path = windows_path(unix_path);
  if (!change.empty()) harness::shell("wine attrib " + change + " '" + path + "'");
  const std::string shown = harness::shell_output("wine attrib '" + path + "'");
  const size_t at = shown.find(path);
  return at == std::string::npos ? "(" + shown + ")" : std::regex_replace(shown.substr(0, at), std::regex(" "), "");
}

// y at the question, with the time Wine's console takes.
RunOptions answering_yes(const TempDir& dir) {
  RunOptions options = harness::saying_yes(dir);
  options.timeout_seconds = 60;
  return options;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A hidden or a system file keeps the attribute, overwritten as a named
// destination after y, or in place refused. CreateFile refuses
// CREATE_ALWAYS with FILE_ATTRIBUTE_NORMAL on such a file on Windows; Wine
// allows it, and the attribute went.
TEST_F(Wine, HiddenAndSystemFilesStaySo) {
  struct Case {
    const char* change;
    const char* letter;
    bool in_place;
  };
  for (const Case& c : {Case{"+h", "H", true}, Case{"+s", "S", true}, Case{"+h", "H", false},
                        Case{"+s", "S", false}}) {
    TempDir dir;
    const std::string source = harness::pattern(9000);
    harness::write_file(dir / "src.bin", source);
    harness::write_file(dir / "dst.bin", "old");
    const std::string target = c.in_place ? "src.bin" : "dst.bin";
    const std::string what = std::string(c.change) + (c.in_place ? ", in place" : ", named destination");
    ASSERT_NE(attrib(dir / target, c.change).find(c.letter), std::string::npos) << what;
    harness::RunResult r = harness::run({"src.bin", target, "100", "200"}, answering_yes(dir));
    EXPECT_EQ(r.status, c.in_place ? kRefused : 0) << what << "\n" << r.out;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / target), c.in_place ? source : source.substr(100, 200)))
        << what;
    EXPECT_NE(attrib(dir / target).find(c.letter), std::string::npos) << what;
    EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"dst.bin", "src.bin"})) << what;
  }
}

// In place under Wine, a mode of each kind the DACL cannot show (group
// bits other than the owner's, execute bits) under each umask Wine's server
// may create the private file with: the source ends no wider and with its
// execute bits, or the run stops with -13 and the source whole. Under Wine
// it always stops, before the private file is made: nothing would show its
// bits. A server is
// started for each umask, in a prefix of the test's own.
TEST_F(Wine, InPlaceNeverWidensTheMode) {
  for (mode_t mask : {022, 002, 000}) {
    TempDir prefix;
    const mode_t old_umask = umask(mask);
    for (mode_t mode : {0604, 0644, 0664, 0744, 0755, 0600}) {
      TempDir dir;
      const std::string source = harness::pattern(9000);
      harness::write_file(dir / "src.bin", source);
      ASSERT_EQ(chmod((dir / "src.bin").c_str(), mode), 0);
      RunOptions options = answering_yes(dir);
      options.env.push_back("WINEPREFIX=" + prefix.path());
      options.timeout_seconds = 120;
      harness::RunResult r = harness::run({"src.bin", "src.bin", "100", "200"}, options);
      std::ostringstream what;
      what << std::oct << "mode " << mode << ", umask " << mask;
      const mode_t after = mode_of(dir / "src.bin");
      EXPECT_EQ(after & ~mode, 0u) << what.str() << ": came out " << std::oct << after;
      EXPECT_EQ(after & 0111, mode & 0111) << what.str() << ": came out " << std::oct << after;
      if (r.status != 0) {
        EXPECT_EQ(r.status, kRefused) << what.str();
        EXPECT_EQ(after_banner(r.out), harness::question("src.bin") + refusal("src.bin")) << what.str();
        EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "src.bin"), source)) << what.str();
      }
      EXPECT_TRUE(only_source_left(dir.path(), "src.bin")) << what.str();
    }
    umask(old_umask);
    harness::shell("WINEPREFIX='" + prefix.path() + "' wineserver -k");
  }
}

// In place under Wine, by the name it was opened by, by its Windows path,
// and as a three-word run on a source called OUTPUT.TMP: refused before a
// byte is copied (no header), and before any file is made in the
// directory, so that no one could read the source's bytes in a private file
// of the umask's mode. The source is 0600 and stays whole.
TEST_F(Wine, InPlaceIsRefusedBeforeAFileIsMade) {
  struct Case {
    const char* name;
    const char* source;
    std::string destination;  // none: three words
  };
  const std::string windows_name = "the source's absolute Windows path";
  const Case cases[] = {
      {"in place", "src.bin", "src.bin"},
      {"in place by its Windows path", "src.bin", windows_name},
      {"three words on OUTPUT.TMP", "OUTPUT.TMP", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string source = harness::pattern(1 << 20);
    harness::write_file(dir / c.source, source);
    ASSERT_EQ(chmod((dir / c.source).c_str(), 0600), 0);
    std::vector<std::string> args{c.source, "100", "200000"};
    std::string asked;
    RunOptions options = harness::in_dir(dir);
    if (!c.destination.empty()) {
      args.insert(args.begin() + 1, c.destination == windows_name ? windows_path(dir / c.source) : c.destination);
      asked = harness::question(args[1]);
      options = answering_yes(dir);
    }
    const MadeNames made(dir.path());
    ASSERT_TRUE(made.watching()) << c.name;
    harness::RunResult r = harness::run(args, options);
    EXPECT_EQ(r.status, kRefused) << c.name << "\n" << r.out;
    EXPECT_EQ(after_banner(r.out), asked + refusal(c.source)) << c.name;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / c.source), source)) << c.name;
    EXPECT_EQ(mode_of(dir / c.source), 0600u) << c.name;
    EXPECT_EQ(made.names(), std::vector<std::string>{}) << c.name << ": nothing is made, not even for a moment";
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{c.source}) << c.name;
  }
}

// A read-only file may not be deleted on Windows, so it is not replaced:
// -9 at the open, before the copy (why_not_in_place, asked with the access
// shown, in the unit tests). Under Wine, where read-only is a file without
// write permission bits, in place is refused first for what Wine cannot
// show: -13 at the open, the source whole and still read-only, nothing
// made. The server is the stage's, under its umask.
TEST_F(Wine, ReadOnlySourceIsNotReplaced) {
  for (const char* how : {"chmod 0444", "attrib +r"}) {
    TempDir dir;
    const std::string source = harness::pattern(9000);
    harness::write_file(dir / "src.bin", source);
    if (std::string(how) == "chmod 0444")
      ASSERT_EQ(chmod((dir / "src.bin").c_str(), 0444), 0);
    else
      ASSERT_NE(attrib(dir / "src.bin", "+r").find('R'), std::string::npos);
    harness::RunResult r = harness::run({"src.bin", "src.bin", "100", "200"}, answering_yes(dir));
    EXPECT_EQ(r.status, kRefused) << how << "\n" << r.out;
    EXPECT_EQ(after_banner(r.out), harness::question("src.bin") + refusal("src.bin")) << how;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "src.bin"), source)) << how;
    EXPECT_EQ(mode_of(dir / "src.bin") & 0222, 0u) << how;
    EXPECT_TRUE(only_source_left(dir.path(), "src.bin")) << how;
  }
}

// A read-only destination is refused as Windows refuses to open it for
// writing (-6), after the answer; Wine, run by root, overwrote it.
TEST_F(Wine, ReadOnlyDestinationIsRefused) {
  TempDir dir;
  harness::write_file(dir / "src.bin", harness::pattern(5000));
  harness::write_file(dir / "dst.bin", "old");
  ASSERT_NE(attrib(dir / "dst.bin", "+r").find('R'), std::string::npos);
  harness::RunResult r = harness::run({"src.bin", "dst.bin", "0", "10"}, answering_yes(dir));
  EXPECT_EQ(r.status, 250) << r.out;
  EXPECT_EQ(after_banner(r.out), harness::question("dst.bin") + "SNIPX ERROR: cannot create file dst.bin\n");
  EXPECT_EQ(harness::read_file(dir / "dst.bin"), "old");
}

// Eight three-word runs at once into one directory each end 0, and
// OUTPUT.TMP is one run's whole range, as on Linux. Neither Windows nor Wine
// replaces a file that a process holds open, and each run holds OUTPUT.TMP
// for a moment once its own file has taken the name: the others' moves
// failed then, after "done...", with -3.
TEST_F(Wine, ConcurrentThreeWordRunsIntoOneDirectory) {
  constexpr int kRuns = 8;
  TempDir dir;
  std::vector<std::string> sources, ranges;
  for (int k = 0; k < kRuns; ++k) {
    sources.push_back("s" + std::to_string(k) + ".bin");
    const std::string bytes = harness::pattern(300000, static_cast<unsigned>(k + 1));
    harness::write_file(dir / sources.back(), bytes);
    ranges.push_back(bytes.substr(1, 200000));
  }
  std::vector<std::string> left = sources;
  left.push_back("OUTPUT.TMP");
  std::sort(left.begin(), left.end());
  for (int round = 0; round < 3; ++round) {
    std::vector<harness::RunResult> results(kRuns);
    std::vector<std::thread> runs;
    for (int k = 0; k < kRuns; ++k)
      runs.emplace_back([&, k] {
        RunOptions options = harness::in_dir(dir);
        options.timeout_seconds = 120;
        results[static_cast<size_t>(k)] = harness::run({sources[static_cast<size_t>(k)], "1", "200000"}, options);
      });
    for (std::thread& run : runs) run.join();
    for (int k = 0; k < kRuns; ++k)
      EXPECT_EQ(results[static_cast<size_t>(k)].status, 0)
          << "round " << round << ", " << sources[static_cast<size_t>(k)] << "\n" << results[static_cast<size_t>(k)].out;
    const std::string output = harness::read_file(dir / "OUTPUT.TMP");
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), output), ranges.end()) << "round " << round;
    EXPECT_EQ(harness::list_dir(dir.path()), left) << "round " << round;
  }
}

// /dev/stdin is opened by Wine's server, in its own process, so it names the
// server's standard input, not the run's: a pipe read through it gives
// nothing of its bytes (with the stage's server on /dev/null, -7 and an empty
// destination). A named FIFO is a name that every process opens alike.
TEST_F(Wine, PipeThroughDevStdinIsNotTheRunsInput) {
  TempDir dir;
  RunOptions options = harness::in_dir(dir);
  options.has_stdin_data = true;
  options.stdin_data = "abcdefghij";
  harness::RunResult r = harness::run({"/dev/stdin", "o1", "2", "5"}, options);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(harness::read_file(dir / "o1"), "cdefg");

  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Held open for writing, the FIFO has its bytes before the run opens it
  // and no end while it reads.
  const int writer = ::open((dir / "fifo").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abcdefghij", 10), 10);
  r = harness::run({"fifo", "o2", "2", "5"}, harness::in_dir(dir));
  ::close(writer);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(harness::read_file(dir / "o2"), "cdefg");
}

// The process of snipx.exe running in `dir`: Wine's loader keeps the pid
// that wine was started with.
pid_t snipx_in(const std::string& dir) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    char cwd[4096];
    const std::string link = "/proc/" + std::string(entry->d_name) + "/cwd";
    const ssize_t size = readlink(link.c_str(), cwd, sizeof cwd - 1);
    std::ifstream cmdline("/proc/" + std::string(entry->d_name) + "/cmdline");
    const std::string words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (size > 0 && std::string(cwd, static_cast<size_t>(size)) == dir &&
        words.find("snipx.exe") != std::string::npos)
      found = pid;
  }
  closedir(proc);
  return found;
}

// Ctrl-C (Wine turns SIGINT into the console's Ctrl-C event), SIGQUIT
// (Wine ends the thread it reaches, and snipx the run as a break), and a
// termination that cannot be caught (SIGTERM ends a Wine process as
// TerminateProcess does), during the three-word copy of a 3 GiB sparse
// source, which the Windows build copies densely: the run ends non-zero,
// Ctrl-C with STATUS_CONTROL_C_EXIT, whose low byte a Unix parent sees; no
// private file is left. In place makes no private file under Wine
// (InPlaceIsRefusedBeforeAFileIsMade).
TEST_F(Wine, BrokenOffDuringTheCopyLeavesNothing) {
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    TempDir dir;
    const std::string what = strsignal(sig);
    {
      std::ofstream big(dir / "big.img");
      big << "head";
    }
    ASSERT_EQ(truncate((dir / "big.img").c_str(), 3LL << 30), 0);
    std::atomic<bool> sent{false};
    std::thread breaker([&] {
      // The copy is under way once the private file holds bytes; of 3 GiB
      // it is far from done then.
      for (int i = 0; i < 60000 && !sent; ++i) {
        const pid_t pid = private_file_size(dir.path()) > 0 ? snipx_in(dir.path()) : 0;
        if (pid > 0) {
          kill(pid, sig);
          sent = true;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
    RunOptions options = harness::in_dir(dir);
    options.timeout_seconds = 300;
    harness::RunResult r = harness::run({"big.img", "1", "0"}, options);
    sent = true;
    breaker.join();
    EXPECT_FALSE(r.timed_out) << what;
    if (sig == SIGTERM)
      EXPECT_NE(r.status, 0) << what;
    else
      EXPECT_EQ(r.status, 0x3A) << what << ": STATUS_CONTROL_C_EXIT, 0xC000013A";
    EXPECT_TRUE(only_source_left(dir.path(), "big.img")) << what;
    struct stat st;
    EXPECT_TRUE(stat((dir / "big.img").c_str(), &st) == 0 && st.st_size == 3LL << 30) << what;
    std::ifstream big(dir / "big.img");
    std::string head(4, '\0');
    big.read(&head[0], 4);
    EXPECT_EQ(head, "head") << what;
  }
}

// A SIGINT at the question, whether Wine's console or a kill sends it, is a
// no; a SIGQUIT there is a break. A SIGINT sent just after the answer y is
// typed fails the run, whichever comes first: the y and the signal reach the
// process by different paths, and nothing orders them. Read after the y it
// is a break, or, the run having refused in place at once (Wine shows no
// Unix permissions), it comes too late to matter; read before it, the
// Ctrl-C the question's handler typed is the answer no. A Ctrl-C typed in
// the break's place must never be dropped with the rest of the key, which
// would let the run go on. Each ends with a failure, with the source whole
// and nothing else left.
TEST_F(Wine, BreakAtOrJustAfterTheAnswerFailsTheRun) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    int sig;
    bool after_y;
    std::vector<int> statuses;  // any of these
  } cases[] = {{"SIGINT at the question", SIGINT, false, {251}},
               {"SIGQUIT at the question", SIGQUIT, false, {0x3A}},
               {"SIGINT just after y", SIGINT, true, {0x3A, 243, 251}}};
  for (const Case& c : cases) {
    for (int round = 0; round < (c.after_y ? 8 : 1); ++round) {
      TempDir dir;
      const std::string source = harness::pattern(2 << 20);
      harness::write_file(dir / "src.bin", source);
      RunOptions options = answering_yes(dir);
      options.keys.clear();
      options.when_waiting = [&](const harness::Waiting& w) {
        if (c.after_y && ::write(w.master, "y", 1) != 1) ADD_FAILURE() << "typing y";
        kill(w.pid, c.sig);
      };
      harness::RunResult r = harness::run({"src.bin", "src.bin", "10", "0"}, options);
      EXPECT_FALSE(r.timed_out) << c.name;
      EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r.status), c.statuses.end())
          << c.name << ", round " << round << ": status " << r.status;
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "src.bin"), source)) << c.name;
      EXPECT_TRUE(only_source_left(dir.path(), "src.bin")) << c.name;
    }
  }
}

// A SIGINT as soon as the process can be seen: before Wine has set its own
// handling up it ends the process as a signal does; from the first thing
// snipx does it is a break. In between, Wine's default handler ended the
// run with 0. Sent in the first milliseconds, where most of the window is.
TEST_F(Wine, BreakAtTheStartFailsTheRun) {
  for (int round = 0; round < 8; ++round) {
    TempDir dir;
    harness::write_file(dir / "src.bin", harness::pattern(5000));
    std::atomic<bool> done{false};
    std::thread breaker([&] {
      while (!done) {
        if (const pid_t pid = snipx_in(dir.path()); pid > 0) {
          kill(pid, SIGINT);
          return;
        }
      }
    });
    harness::RunResult r = harness::run({"src.bin", "0", "100"}, harness::in_dir(dir));
    done = true;
    breaker.join();
    EXPECT_NE(r.status, 0) << "round " << round << "\n" << r.out;
    EXPECT_TRUE(only_source_left(dir.path(), "src.bin")) << "round " << round;
  }
}

}  // namespace
