// Who may use the files snipx leaves: a replacement in place grants exactly
// what the source granted (owner, group, mode, access control list and
// extended attributes), and OUTPUT.TMP exactly what a new file in its
// directory gets. The cases run on a file system of the test's own, as root,
// and what they grant is tried as an unprivileged user.
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::FileSystem;
using harness::question;
using harness::report;
using harness::RunOptions;

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// harness::saying_yes for a directory that is no TempDir: a mount point.
RunOptions saying_yes_in(const std::string& dir) {
  RunOptions options;
  options.cwd = dir;
  options.terminal = true;
  options.keys = "y";
  return options;
}

// Everything a file grants, as the tools that show it say.
struct Access {
  std::string acl;         // getfacl
  std::string attributes;  // getfattr, every namespace, the ACL's own included
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  bool operator==(const Access& o) const {
    return acl == o.acl && attributes == o.attributes && mode == o.mode && owner == o.owner && group == o.group;
  }
};

std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << "mode " << std::oct << a.mode << std::dec << ", owner " << a.owner << ":" << a.group << "\n"
            << a.acl << "\n" << a.attributes;
}

Access access_of(const std::string& path) {
  Access a;
  a.acl = harness::shell_output("getfacl --omit-header " + quoted(path));
  a.attributes = harness::shell_output("getfattr --absolute-names -d -m - -e hex " + quoted(path) + " | tail -n +2");
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  a.mode = st.st_mode & 07777;
  a.owner = st.st_uid;
  a.group = st.st_gid;
  return a;
}

std::string with_file(std::string commands, const std::string& path) {
  const std::string word = quoted(path);
  for (size_t at = 0; (at = commands.find('F', at)) != std::string::npos; at += word.size())
    commands.replace(at, 1, word);
  return commands;
}

std::string why_no_acl_tools() {
  for (const char* tool : {"getfacl", "setfacl", "getfattr", "setfattr"})
    if (!harness::shell(std::string("command -v ") + tool)) return "needs getfacl, setfacl, getfattr and setfattr (Debian's acl and attr)";
  return "";
}

// A source as users give it rights: its mode, then setfacl, setfattr or
// chown on it (F stands for the file), and what the unprivileged user
// (uid 65534, nobody) may then do with it.
struct Granted {
  const char* name;
  mode_t mode;
  const char* commands;
  bool nobody_reads;
  bool nobody_writes;
};

const Granted kGranted[] = {
    {"no ACL", 0640, "", false, false},
    {"ACL grants nobody, the group nothing", 0600, "setfacl -m u:65534:rw F", true, true},
    {"ACL whose mask narrows a named entry", 0640, "setfacl -m u:65534:rw,m::r F", true, false},
    {"user attributes", 0644, "setfattr -n user.checksum -v abc F && setfattr -n user.empty F", true, false},
    {"every namespace and another owner", 0750,
     "setfacl -m g:65534:rx F && setfattr -n user.a -v 1 F && setfattr -n trusted.t -v 2 F && "
     "setfattr -n security.s -v 3 F && chown 12345:23456 F",
     true, false},  // nobody's own group is 65534
    {"set-user-ID with an ACL", 04750, "setfacl -m u:65534:x F", false, false},
};

// In place, with and without a default ACL in the directory that would give
// the new file more (nobody may read and write every new file there): the
// file ends with what the source had, no more and no less.
TEST(Access, InPlaceKeepsWhatTheSourceGranted) {
  if (std::string why = why_no_acl_tools(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  const std::string data = harness::pattern(20000, 31);
  int n = 0;
  for (const Granted& g : kGranted) {
    for (bool default_acl : {false, true}) {
      const std::string what = std::string(g.name) + (default_acl ? ", default ACL" : "");
      const std::string dir = fs / ("case" + std::to_string(n++));
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
      const std::string file = dir + "/f.bin";
      harness::write_file(file, data);
      ASSERT_EQ(chmod(file.c_str(), g.mode), 0) << what;
      ASSERT_TRUE(harness::shell(with_file(g.commands, file))) << what;
      // Set once the source is made, which would inherit it.
      if (default_acl) {
        ASSERT_TRUE(harness::shell("setfacl -d -m u:65534:rw " + quoted(dir)));
      }
      const Access before = access_of(file);
      ASSERT_EQ(harness::nobody_may_open(file, O_RDONLY), g.nobody_reads) << what;
      ASSERT_EQ(harness::nobody_may_open(file, O_WRONLY), g.nobody_writes) << what;

      harness::RunResult r = harness::run({"f.bin", "f.bin", "10", "5000"}, saying_yes_in(dir));
      EXPECT_EQ(r.status, 0) << what << after_banner(r.out);
      EXPECT_TRUE(harness::same_bytes(harness::read_file(file), data.substr(10, 5000))) << what;
      EXPECT_EQ(access_of(file), before) << what;
      EXPECT_EQ(harness::nobody_may_open(file, O_RDONLY), g.nobody_reads) << what;
      EXPECT_EQ(harness::nobody_may_open(file, O_WRONLY), g.nobody_writes) << what;
      EXPECT_EQ(harness::list_dir(dir), std::vector<std::string>{"f.bin"}) << what;
    }
  }
}

// The destination is a symbolic link in a file system that keeps no ACLs
// (ramfs), so the new file is made there. A source whose ACL limits access
// is then not replaced: the new file would grant its group what the mask
// grants. Without an ACL there is nothing to lose but what ramfs cannot
// hold either.
TEST(Access, AclThatCannotBeKeptLeavesTheSourceWhole) {
  if (std::string why = why_no_acl_tools(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs, ram("ramfs");
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  if (!ram.why_not().empty()) GTEST_SKIP() << ram.why_not();
  struct Case {
    const char* name;
    const char* commands;
    int status;
  } cases[] = {
      {"ACL grants nobody, the group nothing", "setfacl -m u:65534:rw F", 243},
      {"no ACL", "", 0},
  };
  const std::string data = harness::pattern(20000, 32);
  for (const Case& c : cases) {
    const std::string file = fs / "f.bin", link = ram / "link";
    harness::write_file(file, data);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(harness::shell(with_file(c.commands, file))) << c.name;
    const Access before = access_of(file);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    harness::RunResult r = harness::run({"link", "link", "10", "5000"}, saying_yes_in(ram.path()));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(harness::list_dir(ram.path()), std::vector<std::string>{"link"}) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(after_banner(r.out),
                question("link") + report(5000, 10) +
                    "SNIPX ERROR: cannot keep the access control list of file link, file left as it was\n")
          << c.name;
      struct stat st {};
      EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << c.name;
      EXPECT_TRUE(harness::same_bytes(harness::read_file(file), data)) << c.name;
      EXPECT_EQ(access_of(file), before) << c.name;
    } else {
      EXPECT_TRUE(harness::same_bytes(harness::read_file(link), data.substr(10, 5000))) << c.name;
      EXPECT_EQ(access_of(link).mode, 0600u) << c.name;
    }
    unlink(link.c_str());
    unlink(file.c_str());
  }
}

// OUTPUT.TMP gets what any new file in its directory gets: what touch
// gives there, under the same umask, is the reference.
TEST(Access, OutputTmpGetsWhatANewFileGets) {
  if (std::string why = why_no_acl_tools(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  struct Case {
    const char* default_acl;  // setfacl -d -m, or "" for none
    mode_t umask;
  } cases[] = {
      {"", 022},
      {"", 027},
      {"u:65534:rw", 022},
      {"u:65534:rw", 077},
      {"u:65534:r,g:65534:rwx,m::rwx,o::---", 022},
      {"g::rwx,o::---", 022},  // no named entries, so no mask
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string what = std::string("default ACL \"") + c.default_acl + "\", umask " + std::to_string(c.umask);
    const std::string dir = fs / ("case" + std::to_string(n++));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (*c.default_acl != '\0') {
      ASSERT_TRUE(harness::shell("setfacl -d -m " + std::string(c.default_acl) + " " + quoted(dir)));
    }
    harness::write_file(dir + "/src.bin", harness::pattern(1000, 33));
    mode_t before = umask(c.umask);
    ASSERT_TRUE(harness::shell("cd " + quoted(dir) + " && touch reference"));
    harness::RunResult r = harness::run({"src.bin", "0", "100"}, saying_yes_in(dir));
    umask(before);
    EXPECT_EQ(r.status, 0) << what;
    Access got = access_of(dir + "/OUTPUT.TMP"), want = access_of(dir + "/reference");
    EXPECT_EQ(got, want) << what;
  }
}

}  // namespace
