// Who may use the files snipx leaves: a replacement in place grants exactly
// what the source granted (owner, group, mode, access control list and
// extended attributes), and OUTPUT.TMP exactly what a file made in its
// directory with the source's bits gets. The cases run on a file system of
// the test's own, as root, and what they grant is tried as an unprivileged
// user.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::with_file;

using harness::after_banner;
using harness::FileSystem;
using harness::question;
using harness::report;
using harness::RunOptions;

std::string quoted(const std::string& word) { return "'" + word + "'"; }

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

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

std::string why_no_acl_tools() {
  for (const char* tool : {"getfacl", "setfacl", "getfattr", "setfattr"})
    if (!harness::shell(std::string("command -v ") + tool)) return "needs getfacl, setfacl, getfattr and setfattr (Debian's acl and attr)";
  return "";
}

std::string why_no_setcap() {
  if (!harness::shell("command -v setcap >/dev/null && command -v getcap >/dev/null"))
    return "needs setcap and getcap (Debian's libcap2-bin)";
  return "";
}

// The file capabilities of `path` as getcap shows them after its name, ""
// for none.
std::string capabilities_of(const std::string& path) {
  const std::string shown = harness::shell_output("getcap " + quoted(path));
  return shown.size() > path.size() ? shown.substr(path.size() + 1) : shown;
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
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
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

// A file capability is granted to a program's bytes; the range that
// replaces them is another program, and gets none (as the kernel drops it
// when the file is written, and sed -i does). Set-id bits stay when root
// replaces, as with sed -i.
TEST(Access, InPlaceDropsFileCapabilities) {
  if (std::string why = why_no_setcap(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = why_no_acl_tools(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  const std::string file = fs / "prog";
  const std::string data = harness::pattern(20000, 36);
  harness::write_file(file, data);
  ASSERT_EQ(chmod(file.c_str(), 04755), 0);
  ASSERT_TRUE(harness::shell("setcap cap_net_raw+ep " + quoted(file)));
  ASSERT_NE(capabilities_of(file), "");
  harness::RunResult r = harness::run({"prog", "prog", "10", "5000"}, saying_yes_in(fs.path()));
  EXPECT_EQ(r.status, 0) << after_banner(r.out);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(file), data.substr(10, 5000)));
  EXPECT_EQ(capabilities_of(file), "");
  EXPECT_EQ(access_of(file).mode, 04755u);
}

// Why a program with privileges cannot be made and replaced here, or "".
std::string why_no_privileged_program() {
  if (std::string why = harness::skip_unless_root("a set-user-ID program of root's"); !why.empty()) return why;
  if (std::string why = why_no_setcap(); !why.empty()) return why;
  if (std::string why = why_no_acl_tools(); !why.empty()) return why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) return why;
  return harness::skip_unless_shim();
}

// A set-user-ID program with a capability, as `cp /bin/true prog; chmod
// 4755 prog; setcap cap_net_raw+ep prog` makes it, in `dir`.
void make_privileged_program(const std::string& dir, const std::string& data) {
  const std::string prog = dir + "/prog";
  harness::write_file(prog, data);
  ASSERT_EQ(chmod(prog.c_str(), 04755), 0);
  ASSERT_TRUE(harness::shell("setcap cap_net_raw+ep " + quoted(prog)));
}

// A replacement that fails keeps the range in OUTPUT.TMP, which is no
// program to run with root's rights: no set-id bit, no capability.
TEST(Access, FailedReplacementPublishesNoPrivileges) {
  if (std::string why = why_no_privileged_program(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  struct Case {
    const char* name;
    const char* commands;  // on prog, F standing for it
    const char* env;       // for the shim, D standing for the directory
    int status;
    const char* source;    // where the file read is afterwards
  } cases[] = {
      // It cannot be deleted: its set-id bits cannot even be taken off.
      {"the program is immutable", "chattr +i F", "", 247, "prog"},
      {"another program takes its name meanwhile", "",
       "SNIPX_FAULT_RUN=fsync:1:cd D && mv prog prog.old && cp prog.old prog", 247, "prog.old"},
  };
  const std::string data = harness::pattern(20000, 37);
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = fs / ("case" + std::to_string(n++));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    make_privileged_program(dir, data);
    ASSERT_TRUE(harness::shell(with_file(c.commands, dir + "/prog"))) << c.name;
    std::string env = c.env;
    if (size_t at = env.find(" D "); at != std::string::npos) env.replace(at + 1, 1, quoted(dir));
    const std::string cap = capabilities_of(dir + "/prog");

    harness::RunResult r = harness::run({"prog", "prog", "10", "5000"}, harness::with_shim(saying_yes_in(dir), {env}));
    EXPECT_EQ(r.status, c.status) << c.name << after_banner(r.out);
    const std::string temp = dir + "/OUTPUT.TMP", source = dir + "/" + c.source;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(temp), data.substr(10, 5000))) << c.name;
    EXPECT_EQ(access_of(temp).mode, 0755u) << c.name << ": " << std::oct << access_of(temp).mode;
    EXPECT_EQ(capabilities_of(temp), "") << c.name;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(source), data)) << c.name;
    EXPECT_EQ(access_of(source).mode, 04755u) << c.name;
    EXPECT_EQ(capabilities_of(source), cap) << c.name;
    harness::shell("chattr -i " + quoted(dir + "/prog"));
  }
}

// Killed before the new file takes the source's name, a run leaves nothing
// that grants more than the source did. Without a name until it is linked,
// just before the source's set-id bits are taken off (the second fchmod),
// it leaves nothing at all. Where no unnamed file can be made (the shim
// refuses O_TMPFILE, as FUSE does), the private file stays: ours and 0600
// while its data goes to disk, then the source's access without its set-id
// bits, which it gets only under the source's name, and never its
// capability.
TEST(Access, KilledBeforeTheReplacementLeavesNothingPrivileged) {
  if (std::string why = why_no_privileged_program(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  struct Case {
    const char* kill;  // SNIPX_FAULT_KILL
    bool unnamed;
    uint32_t stray_mode;  // of the private file left; 0: none is left
  } const cases[] = {
      {"fsync:1", true, 0},       {"flistxattr:3", true, 0}, {"link:1", true, 0}, {"fchmod:2", true, 0755},
      {"fsync:1", false, 0600}, {"flistxattr:3", false, 0755}, {"fchmod:2", false, 0755},
  };
  const std::string data = harness::pattern(20000, 38);
  // Without /proc no file made without a name can be given one: the named
  // cases show what is then left.
  const std::string no_proc = harness::skip_unless_proc("a private file without a name");
  int left_out = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.kill) + (c.unnamed ? ", unnamed" : ", named");
    if (c.unnamed && !no_proc.empty()) {
      ++left_out;
      continue;
    }
    make_privileged_program(fs.path(), data);
    const std::string cap = capabilities_of(fs / "prog");
    std::vector<std::string> env = {std::string("SNIPX_FAULT_KILL=") + c.kill};
    if (!c.unnamed) env.push_back(harness::kNoTmpfile);
    harness::RunResult r = harness::run({"prog", "prog", "10", "5000"}, harness::with_shim(saying_yes_in(fs.path()), env));
    EXPECT_EQ(r.status, 128 + SIGKILL) << what << after_banner(r.out);
    std::vector<std::string> strays;
    for (const std::string& name : harness::list_dir(fs.path()))
      if (name != "prog" && name != "lost+found") strays.push_back(name);
    ASSERT_EQ(strays.size(), c.stray_mode != 0 ? 1u : 0u) << what;
    for (const std::string& name : strays) {
      EXPECT_EQ(name.rfind("OUTPUT.TMP.", 0), 0u) << what << ": " << name;
      EXPECT_EQ(access_of(fs / name).mode, c.stray_mode) << what << ": " << std::oct << access_of(fs / name).mode;
      EXPECT_EQ(capabilities_of(fs / name), "") << what;
      unlink((fs / name).c_str());
    }
    EXPECT_TRUE(harness::same_bytes(harness::read_file(fs / "prog"), data)) << what;
    EXPECT_EQ(access_of(fs / "prog").mode, 04755u) << what;
    EXPECT_EQ(capabilities_of(fs / "prog"), cap) << what;
  }
  if (left_out > 0) GTEST_SKIP() << left_out << " unnamed cases left out: each " << no_proc;
}

// The rows of ChangeAfterTheSealIsKept, on `fs`.
void changes_after_the_seal_are_kept(const FileSystem& fs, const std::string& made_with) {
  struct Case {
    const char* name;
    const char* before;  // made before the run
    const char* change;  // made during the seal
  } const cases[] = {
      {"mode narrowed", "chmod 0644 F", "chmod 0600 F"},
      {"ACL entry revoked", "chmod 0640 F && setfacl -m u:65534:rw F", "setfacl -x u:65534 F"},
      {"attribute set", "chmod 0644 F", "setfattr -n user.note -v later F"},
      {"attribute removed", "chmod 0644 F && setfattr -n user.note -v before F", "setfattr -x user.note F"},
  };
  const std::string data = harness::pattern(20000, 43);
  for (const Case& c : cases) {
    for (bool unnamed : {true, false}) {
      const std::string what = std::string(c.name) + (unnamed ? ", unnamed" : ", named") + ", mkfs.ext4 " + made_with;
      const std::string file = fs / "f.bin", reference = fs / "reference";
      harness::write_file(file, data);
      harness::write_file(reference, data);
      ASSERT_TRUE(harness::shell(with_file(c.before, file) + " && " + with_file(c.before, reference))) << what;
      ASSERT_TRUE(harness::shell(with_file(c.change, reference))) << what;
      std::vector<std::string> env = {"SNIPX_FAULT_RUN=fchmod:1:" + with_file(c.change, file)};
      if (!unnamed) env.push_back(harness::kNoTmpfile);
      harness::RunResult r = harness::run({"f.bin", "f.bin", "10", "5000"}, harness::with_shim(saying_yes_in(fs.path()), env));
      EXPECT_EQ(r.status, 0) << what << after_banner(r.out);
      EXPECT_TRUE(harness::same_bytes(harness::read_file(file), data.substr(10, 5000))) << what;
      Access got = access_of(file), want = access_of(reference);
      EXPECT_EQ(got.mode, want.mode) << what;
      EXPECT_EQ(got.acl, want.acl) << what;
      EXPECT_EQ(got.attributes, want.attributes) << what;
      unlink(file.c_str());
      unlink(reference.c_str());
    }
  }
}

// A change made to the source after the seal read what it has (here, as
// the new file's mode is set, before the report) is not undone: what the
// source has is read again just before the exchange, and given where it
// differs. Its change time cannot tell: on ext4 with 128-byte inodes the
// times keep whole seconds, and the change falls within the second of the
// seal's reading. The reference is the same change made to a copy.
TEST(Access, ChangeAfterTheSealIsKept) {
  if (std::string why = why_no_acl_tools(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  for (const char* made_with : {"", "-I 128"}) {
    FileSystem fs("ext4", "", "32M", made_with);
    if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not() << " (mkfs.ext4 " << made_with << ")";
    if (*made_with != '\0') {
      harness::write_file(fs / "probe", "");
      struct stat st;
      ASSERT_EQ(stat((fs / "probe").c_str(), &st), 0);
      ASSERT_EQ(st.st_ctim.tv_nsec, 0) << "small inodes keep whole seconds";
      unlink((fs / "probe").c_str());
    }
    changes_after_the_seal_are_kept(fs, made_with);
  }
}

// What a test needs for another user to try the named private file: the
// ACL tools, root to be that user, the shim and a terminal.
std::string why_no_one_to_try_the_private_file() {
  if (std::string why = why_no_acl_tools(); !why.empty()) return why;
  if (std::string why = harness::skip_unless_root("a user who tries the private file"); !why.empty()) return why;
  if (std::string why = harness::skip_unless_shim(); !why.empty()) return why;
  return harness::skip_unless_terminal();
}

// Where no unnamed file can be made, the private file has a name while its
// access is set, and anyone may try to open it. At each step of the seal
// (before its data is synced, before its ACL is set or removed, before its
// mode is set, once its attributes are) nobody gets more than the source
// gave: `nobody` tries to open it,
// for reading and for writing, through the shim's RUN. In the rows, nobody
// may read or write nothing of the source, or only read it as a member of
// its group, while the ACL names another user with more, or the directory's
// default ACL names nobody.
TEST(Access, NamedPrivateFileNeverGrantsMoreOnTheWay) {
  if (std::string why = why_no_one_to_try_the_private_file(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  const std::string nobody = std::to_string(harness::nobody_uid()), nogroup = std::to_string(harness::nobody_gid());
  struct Case {
    const char* name;
    std::string setup;  // F the source, D its directory
    const char* may;    // what nobody may do with the source: "", "r"
  } const cases[] = {
      {"named entry widens the mask", "chown 0:" + nogroup + " F && chmod 0640 F && setfacl -m u:12345:rw F", "r"},
      {"group denied, named entry", "chown 0:" + nogroup + " F && chmod 0600 F && setfacl -m u:12345:rw,g::-,m::rw F", ""},
      {"directory's default ACL names nobody", "chmod 0640 F && setfacl -d -m u:" + nobody + ":rw D", ""},
  };
  const std::string data = harness::pattern(20000, 44);
  for (const Case& c : cases) {
    const std::string dir = fs / "d", file = dir + "/f.bin", log = fs / "log";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    harness::write_file(file, data);
    ASSERT_TRUE(harness::shell(with_file(c.setup, file, dir))) << c.name;
    // What nobody opens of every private file: r, w, or - for neither.
    const std::string tries =
        "cd " + quoted(dir) + " && for f in OUTPUT.TMP.*; do setpriv --reuid=" + nobody + " --regid=" + nogroup +
        " --clear-groups sh -c 'exec 3<\"$1\" && echo r; exec 4>>\"$1\" && echo w' try \"$f\" 2>/dev/null; echo -; done >> " +
        quoted(log);
    int tried = 0;
    for (const char* step : {"fsync:1", "fsetxattr:1", "fremovexattr:1", "fchmod:1", "flistxattr:3"}) {
      const std::string what = std::string(c.name) + ", before " + step;
      unlink(log.c_str());
      harness::RunResult r = harness::run(
          {"f.bin", "f.bin", "10", "5000"},
          harness::with_shim(saying_yes_in(dir), {harness::kNoTmpfile,
                                                  std::string("SNIPX_FAULT_RUN=") + step + ":" + tries}));
      EXPECT_EQ(r.status, 0) << what << after_banner(r.out);
      harness::write_file(file, data);
      if (!harness::exists(log)) continue;  // a step this row does not take
      ++tried;
      const std::string opened = harness::read_file(log);
      EXPECT_EQ(std::count(opened.begin(), opened.end(), '-'), 1) << what << ": one private file, tried once";
      for (char got : opened)
        EXPECT_TRUE(got == '-' || got == '\n' || std::string(c.may).find(got) != std::string::npos)
            << what << ": nobody opened it for " << (got == 'w' ? "writing" : "reading");
    }
    EXPECT_EQ(tried, 4) << c.name << ": the steps taken";
    harness::shell("rm -rf " + quoted(dir));
  }
}

// A change made to the source after the seal is given to the named private
// file just before the exchange, when that file has a mode already: here an
// ACL that widened the mask goes. Killed before each call from the change
// on, the private file left behind never lets a member of the source's
// group, who may only read it, open it for writing (the owning group
// holding the old mask's bits once the list is gone).
TEST(Access, NamedPrivateFileGivenAChangeNeverGrantsMore) {
  if (std::string why = why_no_one_to_try_the_private_file(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  const std::string nobody = std::to_string(harness::nobody_uid()), nogroup = std::to_string(harness::nobody_gid());
  const std::string data = harness::pattern(20000, 45), dir = fs / "d", file = dir + "/f.bin";
  const std::string setup = "chown 0:" + nogroup + " F && chmod 0640 F && setfacl -m u:12345:rw F";
  const std::vector<std::string> env = {harness::kNoTmpfile, "SNIPX_FAULT_RUN=fchmod:1:" + with_file("setfacl -b F", file)};
  const auto fresh = [&] {
    harness::shell("rm -rf " + quoted(dir));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    harness::write_file(file, data);
    ASSERT_TRUE(harness::shell(with_file(setup, file)));
  };
  std::vector<std::string> steps;
  {
    fresh();
    harness::TempDir traces;
    std::vector<std::string> traced = env;
    traced.push_back("SNIPX_FAULT_TRACE=" + (traces / "calls"));
    ASSERT_EQ(harness::run({"f.bin", "f.bin", "10", "5000"}, harness::with_shim(saying_yes_in(dir), traced)).status, 0);
    bool changed = false;
    for (const harness::TracedCall& call : harness::traced_calls(traces / "calls")) {
      if (call.line == "rename") break;
      if (changed) steps.push_back(call.step);
      if (call.line == "run") changed = true;
    }
    ASSERT_TRUE(changed);
  }
  ASSERT_FALSE(steps.empty());
  for (const std::string& step : steps) {
    fresh();
    harness::run({"f.bin", "f.bin", "10", "5000"},
                 harness::with_shim(saying_yes_in(dir), {env[0], env[1], "SNIPX_FAULT_KILL=" + step}));
    for (const std::string& name : harness::list_dir(dir)) {
      if (name.rfind("OUTPUT.TMP.", 0) != 0) continue;
      const bool written = harness::shell("setpriv --reuid=" + nobody + " --regid=" + nogroup +
                                          " --clear-groups sh -c 'exec 4>>\"$1\"' try " + quoted(dir + "/" + name) +
                                          " 2>/dev/null");
      EXPECT_FALSE(written) << "killed before " << step << ": " << name << " opened for writing by the group";
    }
  }
  harness::shell("rm -rf " + quoted(dir));
}

// The new file gets its set-id bits only once it holds the source's name.
// Where they cannot be given then (fchmod refused, or the file's owner not
// to be read back), the names are exchanged back and the source gets back
// the bits it lost before its name moved: -13 after the report, the source
// as it was, and no file with a set-id bit beside it. The calls are found in
// a trace of an untouched run: the fchmod that gives the set-id bits, and
// the fstat before it that reads the owner back.
TEST(Access, SetIdThatCannotBeGivenPutsTheSourceBack) {
  if (std::string why = why_no_privileged_program(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  const std::string data = harness::pattern(20000, 39);
  for (bool unnamed : {true, false}) {
    const std::string form = unnamed ? "unnamed" : "named";
    std::vector<std::string> env;
    if (!unnamed) env.push_back(harness::kNoTmpfile);
    std::string giving, reading;
    {
      make_privileged_program(fs.path(), data);
      harness::TempDir traces;
      std::vector<std::string> traced = env;
      traced.push_back("SNIPX_FAULT_TRACE=" + (traces / "calls"));
      ASSERT_EQ(harness::run({"prog", "prog", "10", "5000"}, harness::with_shim(saying_yes_in(fs.path()), traced)).status, 0);
      for (const harness::TracedCall& call : harness::traced_calls(traces / "calls")) {
        if (call.line == "fchmod 4755") giving = call.step;
        if (giving.empty() && call.line == "fstat") reading = call.step;
      }
      ASSERT_FALSE(giving.empty() || reading.empty()) << form;
    }
    for (const std::string& fault : {giving + ":EPERM", reading + ":EIO"}) {
      const std::string what = fault + ", " + form;
      make_privileged_program(fs.path(), data);
      const std::string cap = capabilities_of(fs / "prog");
      harness::TempDir traces;
      std::vector<std::string> faulty = env;
      faulty.push_back("SNIPX_FAULT=" + fault);
      faulty.push_back("SNIPX_FAULT_TRACE=" + (traces / "calls"));
      harness::RunResult r = harness::run({"prog", "prog", "10", "5000"}, harness::with_shim(saying_yes_in(fs.path()), faulty));
      EXPECT_NE(harness::read_file(traces / "calls").find(" struck"), std::string::npos) << what;
      EXPECT_EQ(r.status, 243) << what;
      EXPECT_EQ(after_banner(r.out), question("prog") + report(5000, 10) +
                                         "SNIPX ERROR: cannot keep the access control list of file prog, file left as it was\n")
          << what;
      EXPECT_EQ(harness::list_dir(fs.path()), (std::vector<std::string>{"lost+found", "prog"})) << what;
      EXPECT_TRUE(harness::same_bytes(harness::read_file(fs / "prog"), data)) << what;
      EXPECT_EQ(access_of(fs / "prog").mode, 04755u) << what;
      EXPECT_EQ(capabilities_of(fs / "prog"), cap) << what;
    }
  }
}

// What the source has is read from it at the end, just before the new file
// is given it: a change made meanwhile stays. Each change is made on a twin
// of the source too, whose access the replacement must end with. A source
// whose attributes cannot be read then (the second time they are listed:
// the first, as the run starts, tells what a range kept as OUTPUT.TMP
// would get) is not replaced.
TEST(Access, ChangesMadeDuringTheRunAreKept) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = why_no_acl_tools(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  struct Case {
    const char* name;
    const char* commands;  // made during the run, F standing for the file
    const char* fault;
    int status;
  } cases[] = {
      {"chmod", "chmod 0600 F", "", 0},
      {"an ACL entry removed", "setfacl -x u:65534 F", "", 0},
      {"an attribute removed", "setfattr -x user.a F", "", 0},
      {"the attributes cannot be read", "", "SNIPX_FAULT=flistxattr:2:EIO", 243},
  };
  const std::string data = harness::pattern(20000, 39);
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = fs / ("case" + std::to_string(n++)), file = dir + "/f.bin", twin = fs / "twin";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const std::string& f : {file, twin}) {
      harness::write_file(f, data);
      ASSERT_EQ(chmod(f.c_str(), 0644), 0);
      ASSERT_TRUE(harness::shell(with_file("setfacl -m u:65534:rw F && setfattr -n user.a -v 1 F", f)));
    }
    ASSERT_TRUE(harness::shell(with_file(c.commands, twin))) << c.name;
    std::vector<std::string> env = {c.fault};
    if (*c.commands != '\0') env = {"SNIPX_FAULT_RUN=fsync:1:" + with_file(c.commands, file)};

    harness::RunResult r = harness::run({"f.bin", "f.bin", "10", "5000"}, harness::with_shim(saying_yes_in(dir), env));
    EXPECT_EQ(r.status, c.status) << c.name << after_banner(r.out);
    if (c.status == 0) {
      EXPECT_TRUE(harness::same_bytes(harness::read_file(file), data.substr(10, 5000))) << c.name;
    } else {
      EXPECT_EQ(after_banner(r.out),
                question("f.bin") + "blocks copied [4kB]:" +
                    "SNIPX ERROR: cannot keep the access control list of file f.bin, file left as it was\n")
          << c.name;
      EXPECT_TRUE(harness::same_bytes(harness::read_file(file), data)) << c.name;
    }
    EXPECT_EQ(access_of(file), access_of(twin)) << c.name;
    EXPECT_EQ(harness::list_dir(dir), std::vector<std::string>{"f.bin"}) << c.name;
    unlink(twin.c_str());
  }
}

// Users the kernel knows by number alone. The source belongs to its owner
// and group (or to an owner who is not a member of its group). Of those who
// replace it, root and the owner can give the new file both, a member of
// the group the group only, and a user of another group who may write the
// directory neither.
const gid_t kStaff = 61010, kReplacers = 61020;
const harness::User kOwner{61001, kStaff, {}};
const harness::User kOutsideOwner{61007, 61007, {}};
const harness::User kStaffMember{61002, 61002, {kStaff}};
const harness::User kStaffReplacer{61006, 61006, {kStaff}};
const harness::User kReplacer{61003, kReplacers, {}};
const harness::User kReplacersMember{61004, 61004, {kReplacers}};
const harness::User kAnother{61005, 61005, {}};

// How a replacement by one who cannot give the owner ends: its status and,
// when made, its mode.
struct Outcome {
  int status;
  mode_t mode;
};

// The replacer may not read the source.
const Outcome kUnreadable{255, 0};

// A source of the owner and the staff group, replaced in place.
struct Replaced {
  const char* name;
  mode_t mode;
  const char* commands;  // then run on the source, F standing for it
  Outcome by_another;    // the replacer of another group
  Outcome by_member;     // the member of the source's group
  Outcome by_outside_owner;  // the owner outside its group, who keeps the
                             // owner but cannot give the group
};

// The new file's owning group would get what the list grants the source's
// group, where the replacer's group takes its place.
const Outcome kAclRefused{243, 0};

// The source's set-id bits, which only its owner (or root) may take off
// before its name moves, would stand on the old file under a second name.
const Outcome kSetIdNotTakenOff{243, 0};

const Replaced kReplaced[] = {
    {"others read, the group is set apart", 0604, "", {0, 0600}, kUnreadable, {0, 0600}},
    {"others write, the group is set apart", 0606, "", {0, 0600}, kUnreadable, {0, 0600}},
    {"the group may run it", 0754, "", {0, 0744}, {0, 0754}, {0, 0744}},
    {"everyone reads", 0644, "", {0, 0644}, {0, 0644}, {0, 0644}},
    {"the group writes", 0664, "", {0, 0644}, {0, 0664}, {0, 0644}},
    {"a program", 0755, "", {0, 0755}, {0, 0755}, {0, 0755}},
    {"set-group-ID", 02755, "", kSetIdNotTakenOff, kSetIdNotTakenOff, {0, 0755}},
    {"set-user-ID", 04755, "", kSetIdNotTakenOff, kSetIdNotTakenOff, {0, 04755}},
    {"an ACL naming another user", 0644, "setfacl -m u:61005:rw F", kAclRefused, {0, 0664}, kAclRefused},
    // The old owner, who falls into the group or the others once the file
    // is another's, gets no more than the owner's bits gave.
    {"the owner is set apart", 0046, "", {0, 0000}, {0, 0000}, kUnreadable},
    {"the owner is set apart from writers", 0066, "", {0, 0000}, {0, 0000}, kUnreadable},
    {"the owner reads, the group writes", 0460, "", kUnreadable, {0, 0440}, {0, 0400}},
    {"the owner reads, everyone writes", 0466, "", {0, 0444}, {0, 0444}, {0, 0466}},
    {"an ACL that sets the owner apart", 0046, "setfacl -m u:61005:rw F", kAclRefused, {0, 0000}, kUnreadable},
};

// For each of the users the source concerns, the old owner among them,
// what they may do with it afterwards is no more than before, whoever
// replaces it; the replacer, who could replace the file and owns the new
// one, is the one exception.
TEST(Access, NobodyGainsWhateverTheReplacerCanGive) {
  if (std::string why = harness::skip_unless_root("becoming other users"); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = why_no_acl_tools(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  const std::string data = harness::pattern(20000, 34);
  int n = 0;
  for (const harness::User* owner : {&kOwner, &kOutsideOwner}) {
    const bool in_group = owner == &kOwner;
    const struct {
      const char* name;
      const harness::User& user;
    } concerned[] = {{"the owner", *owner},
                     {"a member of its group", kStaffMember},
                     {"a member of the replacer's group", kReplacersMember},
                     {"another user", kAnother}};
    const struct {
      const char* name;
      const harness::User* user;  // nullptr: root
    } replacers[] = {{"root", nullptr}, {"the owner", owner}, {"a member", &kStaffReplacer}, {"another", &kReplacer}};
    for (const Replaced& c : kReplaced) {
      for (const auto& replacer : replacers) {
        const std::string what = std::string(c.name) + ", replaced by " + replacer.name +
                                 (in_group ? "" : ", the owner outside its group");
        // Root, and the owner who is a member of its group, give both and
        // end with the source's mode (the owner may not read every source).
        const Outcome* want = replacer.user == &kStaffReplacer  ? &c.by_member
                              : replacer.user == &kReplacer     ? &c.by_another
                              : replacer.user == &kOutsideOwner ? &c.by_outside_owner
                                                                : nullptr;
        const std::string dir = fs / ("case" + std::to_string(n++)), file = dir + "/f.bin";
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        harness::write_file(file, data);
        ASSERT_EQ(chown(file.c_str(), owner->uid, kStaff), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0) << what;
        ASSERT_TRUE(harness::shell(with_file(c.commands, file))) << what;
        const mode_t mode_before = access_of(file).mode;  // an ACL's mask shows in it
        const Outcome same = replacer.user == nullptr || (c.mode & S_IRUSR) != 0 ? Outcome{0, mode_before} : kUnreadable;
        if (want == nullptr) want = &same;
        const uid_t new_owner = replacer.user != nullptr ? replacer.user->uid : owner->uid;
        int before[std::size(concerned)];
        for (size_t i = 0; i < std::size(concerned); ++i) before[i] = harness::access_as(concerned[i].user, file);

        RunOptions options = saying_yes_in(dir);
        options.as_user = replacer.user;
        harness::RunResult r = harness::run({"f.bin", "f.bin", "10", "5000"}, options);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << what;
        EXPECT_EQ(r.status, want->status) << what << after_banner(r.out);
        if (r.status == 0) {
          EXPECT_EQ(st.st_mode & 07777, want->mode) << what << ": " << std::oct << (st.st_mode & 07777);
        }
        if (r.status == 0) {
          EXPECT_TRUE(harness::same_bytes(harness::read_file(file), data.substr(10, 5000))) << what;
          EXPECT_EQ(st.st_uid, new_owner) << what;
        } else {
          EXPECT_TRUE(harness::same_bytes(harness::read_file(file), data)) << what;
          EXPECT_EQ(st.st_uid, owner->uid) << what;
          EXPECT_EQ(st.st_mode & 07777, mode_before) << what;
        }
        for (size_t i = 0; i < std::size(concerned); ++i) {
          const int after = harness::access_as(concerned[i].user, file);
          EXPECT_EQ(after & ~before[i], 0) << what << ": " << concerned[i].name << " may now "
                                           << ((after & ~before[i] & R_OK) ? "read " : "")
                                           << ((after & ~before[i] & W_OK) ? "write " : "")
                                           << ((after & ~before[i] & X_OK) ? "run" : "");
        }
        EXPECT_EQ(harness::list_dir(dir), std::vector<std::string>{"f.bin"}) << what;
      }
    }
  }
}

// What a run killed outright (SIGKILL, which no handler sees) leaves at
// each of its steps, the calls an untouched run makes (the fault shim's
// trace), with and without a file that has no name (the shim's
// SNIPX_FAULT_NO_TMPFILE): the source's name holds the source as it was or
// the range with the source's access; any other name holds either the
// source as it was (mode, owner, ACL, attributes and capability) or new
// bytes that grant no one more than the source did, with no capability and
// no set-id bit the source lacked. The directory's default ACL names a user
// the source grants nothing. What is left after each kill is listed.
TEST(Access, KilledAtEachStepNothingLeftGrantsMore) {
  if (std::string why = why_no_privileged_program(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  const harness::User kDefaultNamed{61008, 61008, {}}, kAnyone{61009, 61009, {}};
  const struct {
    const char* name;
    const harness::User& user;
  } concerned[] = {{"a member of its group", kStaffMember},
                   {"the user its ACL names", kAnother},
                   {"the user the directory's default ACL names", kDefaultNamed},
                   {"anyone else", kAnyone}};
  const struct {
    const char* name;
    mode_t mode;
    const char* commands;  // on the source, F standing for it
  } sources[] = {
      {"a set-user-ID program with a capability", 04750, "setcap cap_net_raw+ep F"},
      {"an ACL that limits the group to read", 0640, "setfacl -m u:61005:rw F"},
  };
  const std::string data = harness::pattern(20000, 40), range = data.substr(10, 5000);
  int n = 0;
  for (const auto& source : sources) {
    for (const char* unnamed : {"", harness::kNoTmpfile}) {
      const std::string form = std::string(source.name) + (*unnamed != '\0' ? ", no file without a name" : "");
      // A directory of its own for each run, and the source made there.
      auto prepare = [&]() {
        const std::string dir = fs / ("case" + std::to_string(n++));
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        EXPECT_EQ(chmod(dir.c_str(), 0755), 0);
        const std::string file = dir + "/prog";
        harness::write_file(file, data);
        EXPECT_EQ(chown(file.c_str(), 0, kStaff), 0);
        EXPECT_EQ(chmod(file.c_str(), source.mode), 0);
        EXPECT_TRUE(harness::shell(with_file(source.commands, file)));
        EXPECT_TRUE(harness::shell("setfacl -d -m u:61008:rw " + quoted(dir)));
        return dir;
      };
      std::vector<std::string> steps = {"created:1"};
      Access before;
      std::string cap_before;
      int may_before[std::size(concerned)];
      {
        harness::TempDir traces;
        const std::string dir = prepare(), file = dir + "/prog";
        before = access_of(file);
        cap_before = capabilities_of(file);
        for (size_t i = 0; i < std::size(concerned); ++i) may_before[i] = harness::access_as(concerned[i].user, file);
        harness::RunResult r = harness::run(
            {"prog", "prog", "10", "5000"},
            harness::with_shim(saying_yes_in(dir), {unnamed, "SNIPX_FAULT_TRACE=" + (traces / "calls")}));
        ASSERT_EQ(r.status, 0) << form << after_banner(r.out);
        for (const harness::TracedCall& call : harness::traced_calls(traces / "calls")) steps.push_back(call.step);
      }
      Access after = before;  // what the replaced source has: no capability
      after.attributes = "";
      std::string listing;
      for (const std::string& step : steps) {
        const std::string dir = prepare(), what = form + ", killed at " + step;
        harness::RunResult r = harness::run({"prog", "prog", "10", "5000"},
                                            harness::with_shim(saying_yes_in(dir), {unnamed, "SNIPX_FAULT_KILL=" + step}));
        // A step the run never meets (a file made with no name is not
        // "created") lets it end as the untouched one did.
        EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << what << after_banner(r.out);
        if (r.status != 128 + SIGKILL) continue;
        listing += what + ":";
        for (const std::string& name : harness::list_dir(dir)) {
          const std::string path = dir + "/" + name, bytes = harness::read_file(path);
          const Access now = access_of(path);
          const std::string cap = capabilities_of(path);
          const bool old = bytes == data;
          listing += " " + name + (old ? " (the source)" : bytes == range ? " (the range)" : " (part of the range)") +
                     " " + std::to_string(now.owner) + ":" + std::to_string(now.group) + " mode " + octal(now.mode) +
                     (now.acl.find("mask::") != std::string::npos ? " with an ACL" : "") +
                     (cap.empty() ? "" : " " + cap) + ";";
          // No name but the source's ever holds a set-id bit; the old file
          // loses its own before its name moves, and the new one gets them
          // once it holds that name: killed in between, either is left
          // without them, and only them.
          const mode_t set_id = S_ISUID | S_ISGID;
          if (name != "prog") {
            EXPECT_EQ(now.mode & set_id, 0u) << what << ": " << name << " mode " << std::oct << now.mode;
          }
          if (old) {
            Access as_it_was = before;
            if (now.mode == (before.mode & ~set_id)) as_it_was.mode = now.mode;
            EXPECT_EQ(now, as_it_was) << what << ": " << name << " holds the source, as it was";
            EXPECT_EQ(cap, cap_before) << what << ": " << name;
            continue;
          }
          EXPECT_EQ(cap, "") << what << ": " << name << " holds new bytes";
          EXPECT_EQ(now.mode & ~before.mode & 07000, 0u) << what << ": " << name << " mode " << std::oct << now.mode;
          if (name == "prog") {
            EXPECT_TRUE(harness::same_bytes(bytes, range)) << what;
            EXPECT_EQ(now.acl, after.acl) << what;
            EXPECT_TRUE(now.mode == after.mode || now.mode == (after.mode & ~set_id))
                << what << ": mode " << std::oct << now.mode;
          }
          for (size_t i = 0; i < std::size(concerned); ++i) {
            const int gained = harness::access_as(concerned[i].user, path) & ~may_before[i];
            EXPECT_EQ(gained, 0) << what << ": " << concerned[i].name << " may now "
                                 << ((gained & R_OK) ? "read " : "") << ((gained & W_OK) ? "write " : "")
                                 << ((gained & X_OK) ? "run " : "") << name;
          }
        }
        listing += "\n";
        EXPECT_TRUE(harness::exists(dir + "/prog")) << what << ": the source's name always holds a file";
      }
      std::cout << listing;
    }
  }
}

// The destination is a symbolic link in a file system that keeps no ACLs
// (ramfs) to the source on one that does. The file read is replaced where
// it is, in its own directory, and keeps its ACL; the link stays a link.
TEST(Access, LinkFromAFileSystemWithoutAclsStaysAndTheFileKeepsItsAcl) {
  if (std::string why = why_no_acl_tools(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs, ram("ramfs");
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  if (!ram.why_not().empty()) GTEST_SKIP() << ram.why_not();
  struct Case {
    const char* name;
    const char* commands;
  } cases[] = {
      {"ACL grants nobody, the group nothing", "setfacl -m u:65534:rw F"},
      {"no ACL", ""},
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
    EXPECT_EQ(r.status, 0) << c.name << after_banner(r.out);
    EXPECT_EQ(harness::list_dir(ram.path()), std::vector<std::string>{"link"}) << c.name;
    struct stat st {};
    EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << c.name;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(file), data.substr(10, 5000))) << c.name;
    EXPECT_EQ(access_of(file), before) << c.name;
    EXPECT_EQ(harness::list_dir(fs.path()), (std::vector<std::string>{"f.bin", "lost+found"})) << c.name;
    unlink(link.c_str());
    unlink(file.c_str());
  }
}

// OUTPUT.TMP, and a new destination, get what any file made in their
// directory with the source's bits gets: a file made so there, under the
// same umask, is the reference.
TEST(Access, OutputTmpGetsWhatANewFileGets) {
  if (std::string why = why_no_acl_tools(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs;
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  struct Case {
    const char* default_acl;  // setfacl -d -m, or "" for none
    mode_t umask;
    mode_t source;
  } cases[] = {
      {"", 022, 0644},
      {"", 027, 0644},
      {"u:65534:rw", 022, 0644},
      {"u:65534:rw", 077, 0644},
      {"u:65534:r,g:65534:rwx,m::rwx,o::---", 022, 0644},
      {"g::rwx,o::---", 022, 0644},  // no named entries, so no mask
      {"u:65534:rw,m::---", 022, 0644},  // a mask that grants nothing still limits
      {"", 022, 0600},
      {"g::rwx,o::---", 022, 0750},
      {"u:65534:rw", 077, 0755},
      {"u:65534:r,g:65534:rwx,m::rwx,o::rwx", 022, 04755},  // the set-id bits are never given
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string what = std::string("default ACL \"") + c.default_acl + "\", umask " + octal(c.umask) +
                             ", source " + octal(c.source);
    const std::string dir = fs / ("case" + std::to_string(n++));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (*c.default_acl != '\0') {
      ASSERT_TRUE(harness::shell("setfacl -d -m " + std::string(c.default_acl) + " " + quoted(dir)));
    }
    harness::write_file(dir + "/src.bin", harness::pattern(1000, 33));
    ASSERT_EQ(chmod((dir + "/src.bin").c_str(), c.source), 0);
    mode_t before = umask(c.umask);
    const int reference = open((dir + "/reference").c_str(), O_WRONLY | O_CREAT | O_EXCL, c.source & 0777);
    harness::RunResult r = harness::run({"src.bin", "0", "100"}, saying_yes_in(dir));
    harness::RunResult named = harness::run({"src.bin", "new.bin", "0", "100"}, saying_yes_in(dir));
    umask(before);
    ASSERT_GE(reference, 0) << what;
    close(reference);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(named.status, 0) << what;
    const Access want = access_of(dir + "/reference");
    EXPECT_EQ(access_of(dir + "/OUTPUT.TMP"), want) << what;
    EXPECT_EQ(access_of(dir + "/new.bin"), want) << what;
  }
}

// A directory that may be written and entered but not listed: its default
// ACL is read through its handle's name, however large. 600 named users
// take 4,836 bytes, past a page (tmpfs keeps them; ext4 would not).
TEST(Access, OutputTmpInAnUnreadableDirectoryGetsItsLargeDefaultAcl) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_proc("a write-only directory's default ACL, read through its handle");
      !why.empty())
    GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_root("a directory only nobody may enter"); !why.empty())
    GTEST_SKIP() << why;
  if (std::string why = why_no_acl_tools(); !why.empty()) GTEST_SKIP() << why;
  FileSystem fs("tmpfs");
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  const std::string dir = fs / "d";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string entries = "o::-";
  for (int id = 1000; id < 1600; ++id) entries += ",u:" + std::to_string(id) + ":r";
  ASSERT_TRUE(harness::shell("setfacl -d -m " + entries + " " + quoted(dir)));
  harness::write_file(dir + "/src.bin", harness::pattern(1000, 35));
  ASSERT_EQ(chmod((dir + "/src.bin").c_str(), 0644), 0);
  harness::give_to_nobody(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0300), 0);
  ASSERT_TRUE(harness::shell("setpriv --reuid=" + std::to_string(harness::nobody_uid()) + " --regid=" +
                             std::to_string(harness::nobody_gid()) + " --clear-groups sh -c 'cd " + dir +
                             " && umask 022 && touch reference'"));
  RunOptions options = saying_yes_in(dir);
  options.as_nobody = true;
  mode_t before = umask(022);
  harness::RunResult r = harness::run({"src.bin", "0", "100"}, options);
  umask(before);
  EXPECT_EQ(r.status, 0) << after_banner(r.out);
  const Access got = access_of(dir + "/OUTPUT.TMP"), want = access_of(dir + "/reference");
  EXPECT_EQ(want.mode, 0640u);
  EXPECT_EQ(got, want);
}

// What the source grants cannot be read, or the file that is to replace it
// cannot be given it: in place nothing is replaced (-13), and no file is
// left that grants anything. The source's ACL names nobody and keeps its
// group out, so that a file given only its mode would let the group read.
// In the three-word form a mode that cannot be given leaves OUTPUT.TMP with
// the one it was made with, which grants no more than the 0600 source.
// Each runs with the private file unnamed and named.
struct Unkept {
  const char* name;
  std::vector<std::string> words;
  std::string fault;  // SNIPX_FAULT
  int status;
};

const char kKeepsTheGroupOut[] = "chmod 0640 F && setfacl -m u:65534:r,g::-,m::r F";

const Unkept kUnkept[] = {
    // The ACL is the source's only attribute: its first read is the open's,
    // its second the seal's.
    {"in place, the ACL cannot be read at the open", {"src.bin", "src.bin", "10", "5000"}, "fgetxattr:1:EIO", 243},
    {"in place, the ACL cannot be read again at the seal", {"src.bin", "src.bin", "10", "5000"}, "fgetxattr:2:EIO",
     243},
    {"in place, the mode cannot be given", {"src.bin", "src.bin", "10", "5000"}, "fchmod:1:EPERM", 243},
    {"three words, the mode cannot be given", {"src.bin", "10", "5000"}, "fchmod:1:EPERM", 0},
};

void PrintTo(const Unkept& row, std::ostream* os) { *os << row.name; }

class AccessThatCannotBeKept : public ::testing::TestWithParam<Unkept> {};

TEST_P(AccessThatCannotBeKept, ReplacesNothingAndLeavesNothingWider) {
  const Unkept& c = GetParam();
  if (std::string why = why_no_acl_tools(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  const bool in_place = c.words.size() == 4;
  if (in_place) {
    if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  }
  const std::string data = harness::pattern(20000, 44);
  for (bool unnamed : {true, false}) {
    const std::string what = unnamed ? "unnamed" : "named";
    harness::TempDir dir, traces;
    const std::string file = dir / "src.bin";
    harness::write_file(file, data);
    ASSERT_TRUE(harness::shell(with_file(in_place ? kKeepsTheGroupOut : "chmod 0600 F", file))) << what;
    const Access before = access_of(file);
    std::vector<std::string> env = {"SNIPX_FAULT=" + c.fault, "SNIPX_FAULT_TRACE=" + (traces / "calls")};
    if (!unnamed) env.push_back(harness::kNoTmpfile);
    RunOptions options = harness::with_shim(in_place ? harness::saying_yes(dir) : harness::in_dir(dir), env);
    harness::RunResult r = harness::run(c.words, options);
    EXPECT_EQ(r.status, c.status) << what << after_banner(r.out);
    EXPECT_NE(harness::read_file(traces / "calls").find(" struck\n"), std::string::npos) << what << ": never met";
    if (in_place) {
      EXPECT_NE(r.out.find("SNIPX ERROR: cannot keep the access control list of file src.bin, file left as it was\n"),
                std::string::npos)
          << what << after_banner(r.out);
      EXPECT_TRUE(harness::same_bytes(harness::read_file(file), data)) << what;
      EXPECT_EQ(access_of(file), before) << what;
      EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"src.bin"}) << what;
    } else {
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), data.substr(10, 5000))) << what;
      EXPECT_EQ(access_of(dir / "OUTPUT.TMP").mode & 077, 0u) << what;
      EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"OUTPUT.TMP", "src.bin"})) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, AccessThatCannotBeKept, ::testing::ValuesIn(kUnkept), harness::RowName());

}  // namespace
