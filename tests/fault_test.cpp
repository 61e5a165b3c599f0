// Each system call of the copy and the replacement fails in turn, through a
// preloaded shim; whatever fails, no success is reported and the source is
// never lost.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::RunOptions;
using harness::TempDir;

enum Form { kNamed, kInPlace, kTemp };

const char* form_name(Form form) {
  return form == kNamed ? "named" : form == kInPlace ? "in place" : "OUTPUT.TMP";
}

std::vector<std::string> words(Form form) {
  switch (form) {
    case kNamed: return {"src.bin", "out.bin", "100", "5000"};
    case kInPlace: return {"src.bin", "src.bin", "100", "5000"};
    case kTemp: break;
  }
  return {"src.bin", "100", "5000"};
}

const char kReport[] =
    "blocks copied [4kB]:\ndone...\n5000 Bytes has been copied from source file at offset 100\n";
const char kQuestion[] =
    "SNIPX WARNING: destination file src.bin already exists, overwrite it? [y/n] ";

// What a run leaves: its status, what follows the question on stdout, and
// which bytes lie under each name. "range" is the 5000 bytes asked for,
// "source" the untouched source, "empty" an empty file, "" no file.
struct Outcome {
  int status;
  std::string tail;
  const char* src;
  const char* out;   // out.bin
  const char* temp;  // OUTPUT.TMP
};

// Where a row's fault must be met: a row that never meets it tests nothing.
enum Strikes { kUnchecked, kEveryForm };

struct Fault {
  const char* name;
  std::vector<std::string> env;
  Outcome named, in_place, temp;
  Strikes strikes = kUnchecked;
  long long size_limit = 0;  // ulimit -f in bytes
  bool while_unnamed = false;  // in place and as OUTPUT.TMP, met only while the private file has no name
};

// Into ext4, where reserving the output's space pays, and the file systems
// whose ways differ.
const char kExt4[] = "SNIPX_FAULT_FSTYPE=0xef53";
const char kBtrfs[] = "SNIPX_FAULT_FSTYPE=0x9123683e";
const char kXfs[] = "SNIPX_FAULT_FSTYPE=0x58465342";
const char kTmpfs[] = "SNIPX_FAULT_FSTYPE=0x01021994";

// The output may take 3000 bytes of the range's 5000.
constexpr long long kSizeLimit = 3000;

// What a successful run leaves in each form.
const Outcome kCopied = {0, kReport, "source", "range", ""};
const Outcome kReplaced = {0, kReport, "range", "", ""};
const Outcome kCopiedToTemp = {0, kReport, "source", "", "range"};

const std::string kEof = "blocks copied [4kB]:SNIPX ERROR: unexpected EOF (or read error) file src.bin\n";
const std::string kRenameFailed =
    std::string(kReport) + "SNIPX ERROR: cannot rename temporary file OUTPUT.TMP to src.bin\n";
std::string write_error_message(const char* name) {
  return std::string("SNIPX ERROR: unexpected write error to file ") + name + "\n";
}
std::string write_error(const char* name) { return "blocks copied [4kB]:" + write_error_message(name); }

const Fault kFaults[] = {
    {"no fault", {}, kCopied, kReplaced, kCopiedToTemp},
    {"read fails", {"SNIPX_FAULT=read:1:EIO"},
     {249, kEof, "source", "empty", ""}, {249, kEof, "source", "", "empty"}, {249, kEof, "source", "", "empty"},
     kEveryForm},
    {"read returns nothing", {"SNIPX_FAULT=read:1:ZERO"},
     {249, kEof, "source", "empty", ""}, {249, kEof, "source", "", "empty"}, {249, kEof, "source", "", "empty"},
     kEveryForm},
    {"write fails", {"SNIPX_FAULT=write:1:ENOSPC"},
     {248, write_error("out.bin"), "source", "empty", ""},
     {248, write_error("OUTPUT.TMP"), "source", "", "empty"},
     {248, write_error("OUTPUT.TMP"), "source", "", "empty"}, kEveryForm},
    {"write moves nothing", {"SNIPX_FAULT=write:1:ZERO"},
     {248, write_error("out.bin"), "source", "empty", ""},
     {248, write_error("OUTPUT.TMP"), "source", "", "empty"},
     {248, write_error("OUTPUT.TMP"), "source", "", "empty"}, kEveryForm},
    // The output takes part of the range, then no more: it keeps that part,
    // cut back to it, as OUTPUT.TMP where it was a private file.
    {"the output reaches its size limit", {},
     {248, write_error("out.bin"), "source", "part", ""},
     {248, write_error("OUTPUT.TMP"), "source", "", "part"},
     {248, write_error("OUTPUT.TMP"), "source", "", "part"}, kUnchecked, kSizeLimit},
    // The cut-back after that failure fails too: the status is still the
    // copy's, and the part written stays as it was.
    {"truncate fails", {"SNIPX_FAULT=ftruncate:1:EIO"},
     {248, write_error("out.bin"), "source", "part", ""},
     {248, write_error("OUTPUT.TMP"), "source", "", "part"},
     {248, write_error("OUTPUT.TMP"), "source", "", "part"}, kEveryForm, kSizeLimit},
    {"fsync of the file fails", {"SNIPX_FAULT=fsync:1:EIO"},
     kCopied, {248, write_error("OUTPUT.TMP"), "source", "", "range"}, kCopiedToTemp},
    // In place the file is closed only once it has replaced the source: the
    // new contents are there, but not known to be on disk.
    {"close of the output fails", {"SNIPX_FAULT=close:1:EIO"},
     {248, write_error("out.bin"), "source", "range", ""},
     {248, kReport + write_error_message("src.bin"), "range", "", ""},
     {248, write_error("OUTPUT.TMP"), "source", "", "range"}, kEveryForm},
    // In place the range is then published as OUTPUT.TMP; without a name to
    // take, the three-word form keeps nothing.
    {"rename fails", {"SNIPX_FAULT=rename:1:EXDEV"},
     kCopied, {246, kRenameFailed, "source", "", "range"},
     {253, kReport + std::string("SNIPX ERROR: cannot create file OUTPUT.TMP\n"), "source", "", ""}},
    // A private file made without a name takes a private one first: in
    // place just before the rename, which then counts as failed, with the
    // range kept as OUTPUT.TMP under the next name; in the three-word form
    // at the seal, before the report.
    {"the private name cannot be linked", {"SNIPX_FAULT=link:1:EPERM"},
     kCopied, {246, kRenameFailed, "source", "", "range"},
     {253, "blocks copied [4kB]:SNIPX ERROR: cannot create file OUTPUT.TMP\n", "source", "", ""}, kUnchecked, 0,
     true},
    // The rename has happened; it is only not known to be on disk.
    {"fsync of the directory fails", {"SNIPX_FAULT=fsync:2:EIO"},
     kCopied, {248, kReport + write_error_message("src.bin"), "range", "", ""}, kCopiedToTemp},
    // A private file is reserved too while it has no name, which a kill
    // leaves nothing of.
    {"no preallocation", {"SNIPX_FAULT=fallocate:1:EOPNOTSUPP", kExt4},
     kCopied, kReplaced, kCopiedToTemp, kEveryForm, 0, true},
    {"every call interrupted and short", {"SNIPX_FAULT_CHOP=1"}, kCopied, kReplaced, kCopiedToTemp},
};

std::string expected_bytes(const char* what, const std::string& source) {
  std::string w = what;
  if (w == "source") return source;
  if (w == "range") return source.substr(100, 5000);
  if (w == "part") return source.substr(100, kSizeLimit);
  return "";
}

void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

class Faults : public ::testing::TestWithParam<Fault> {};

TEST_P(Faults, NothingIsLost) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  const Fault& fault = GetParam();
  // Only a terminal answers y: without one the in-place form is left out.
  const std::string no_terminal = harness::skip_unless_terminal();
  // Without /proc a file made without a name cannot be given one (linkat
  // through /proc/self/fd): the private file is made under a name, as where
  // the file system refuses O_TMPFILE, and the shim's refusal leaves the
  // calls counted as they are there. A fault met only while the private
  // file has no name is then never met.
  const std::string no_proc = harness::skip_unless_proc("a private file without a name");
  std::vector<std::string> left_out;
  for (Form form : {kNamed, kInPlace, kTemp}) {
    if (form == kInPlace && !no_terminal.empty()) continue;
    const bool named_private = form != kNamed && !no_proc.empty();
    if (named_private && fault.while_unnamed) {
      left_out.push_back(form_name(form));
      continue;
    }
    const Outcome& want = form == kNamed ? fault.named : form == kInPlace ? fault.in_place : fault.temp;
    TempDir dir, traces;
    const std::string source = harness::pattern(10000);
    harness::write_file(dir / "src.bin", source);

    std::vector<std::string> env = fault.env;
    if (named_private) env.push_back(harness::kNoTmpfile);
    RunOptions options = harness::with_shim(harness::in_dir(dir), env);
    options.env.push_back("SNIPX_FAULT_TRACE=" + (traces / "calls"));
    options.file_size_limit = fault.size_limit;
    if (form == kInPlace) {
      options.terminal = true;
      options.keys = "y";
    }
    harness::RunResult r = harness::run(words(form), options);
    std::string what = std::string(fault.name) + ", " + form_name(form);

    EXPECT_EQ(r.status, want.status) << what;
    EXPECT_EQ(after_banner(r.out), (form == kInPlace ? kQuestion : "") + want.tail) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "src.bin"), expected_bytes(want.src, source))) << what;
    std::vector<std::string> files = {"src.bin"};
    for (const auto& [name, bytes] : {std::pair{"out.bin", want.out}, {"OUTPUT.TMP", want.temp}}) {
      if (*bytes == '\0') continue;
      files.push_back(name);
      EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / name), expected_bytes(bytes, source))) << what << ": " << name;
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(harness::list_dir(dir.path()), files) << what;
    if (fault.strikes == kEveryForm) {
      EXPECT_NE(harness::read_file(traces / "calls").find(" struck\n"), std::string::npos) << what << ": never met";
    }
  }
  std::string why;
  if (!no_terminal.empty()) why = "the in-place form left out: it " + no_terminal;
  if (!left_out.empty()) {
    why += why.empty() ? "" : "; ";
    for (size_t i = 0; i < left_out.size(); ++i) why += (i == 0 ? "" : " and ") + left_out[i];
    why += (left_out.size() == 1 ? " left out: it " : " left out: each ") + no_proc;
  }
  if (!why.empty()) GTEST_SKIP() << why;
}

// A source called OUTPUT.TMP is replaced by the three-word form, so its
// range is synced before it takes the name: when that sync fails, the
// source stays as it was.
TEST(Faults, SourceCalledOutputTmpIsSyncedBeforeItIsReplaced) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string source = harness::pattern(10000);
  harness::write_file(dir / "OUTPUT.TMP", source);
  harness::RunResult r =
      harness::run({"OUTPUT.TMP", "100", "5000"}, harness::with_shim(harness::in_dir(dir), {"SNIPX_FAULT=fsync:1:EIO"}));
  EXPECT_EQ(r.status, 248);
  EXPECT_EQ(after_banner(r.out), write_error("OUTPUT.TMP"));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), source));
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"OUTPUT.TMP"});
}

INSTANTIATE_TEST_SUITE_P(EachCall, Faults, ::testing::ValuesIn(kFaults), harness::RowName());

// Which way the bytes travel. Between two regular files from a block
// boundary the file system is asked to share the blocks (FICLONERANGE), the
// largest block-aligned part at once; whatever is not shared goes by the
// kernel's copy where the file server copies (NFS, SMB), else through the
// buffer. Each gives way to the next where it is refused or fails, from
// where it stopped. The shim records the calls: each row holds to the ways
// that moved bytes, what was shared and what was reserved, as well as to
// the bytes and a dot for every started block. Which way pays where is the
// plan's (tests/plan_test.cpp has its table); a row whose file system is
// not named runs as into ext4, whatever file system TMPDIR is on.
enum From { kFile, kPipe, kOtherFileSystem };

constexpr int64_t kRouteCount = 3 << 20;
const char kNfs[] = "SNIPX_FAULT_FSTYPE=0x6969";  // the file server copies
const char kShares[] = "SNIPX_FAULT_CLONE=share";   // as XFS or btrfs would

struct Route {
  const char* name;
  From from;
  int64_t offset;
  std::vector<std::string> env;
  // What the trace shows: the ways that moved bytes, in the order they
  // first did, the bytes shared, and the end of what was reserved.
  const char* ways;
  int64_t shared;
  int64_t reserved_to;
  int64_t count = kRouteCount;
  bool unprivileged = false;  // run as nobody, where the tests run as root
};

constexpr int64_t kAll = kRouteCount;  // the whole range reserved

const Route kRoutes[] = {
    {"block-aligned, the file system shares", kFile, 4096, {kShares}, "clone", kRouteCount, 0},
    // The rest after the last whole block is copied, into space reserved
    // for it alone.
    {"block-aligned with an unaligned tail", kFile, 4096, {kShares}, "clone, buffer", kRouteCount, kRouteCount + 100,
     kRouteCount + 100},
    {"less than a block, block-aligned", kFile, 4096, {kShares}, "buffer", 0, 0, 100},
    // ext4 and tmpfs refuse at once; so does a source shorter than asked.
    {"clone refused", kFile, 4096, {"SNIPX_FAULT=ficlonerange:1:EOPNOTSUPP"}, "buffer", 0, kAll},
    {"clone refused across devices", kFile, 4096, {"SNIPX_FAULT=ficlonerange:1:EXDEV"}, "buffer", 0, kAll},
    {"clone refused, the output in use", kFile, 4096, {"SNIPX_FAULT=ficlonerange:1:ETXTBSY"}, "buffer", 0, kAll},
    {"clone fails", kFile, 4096, {"SNIPX_FAULT=ficlonerange:1:EIO"}, "buffer", 0, kAll},
    // Unaligned, the file system cannot share: it is not asked.
    {"file to file, unaligned", kFile, 100, {}, "buffer", 0, kAll},
    {"file to file, inside the first block", kFile, 512, {}, "buffer", 0, kAll},
    // A job of a page at most is one read and one write, nothing reserved.
    {"file to file, a page at most", kFile, 512, {}, "buffer", 0, 0, 4096},
    {"file to file, a little over a page", kFile, 512, {}, "buffer", 0, 4097, 4097},
    // Each buffer page would be written just past where its bytes are read
    // within a page; the buffer is placed half a page on to avoid that.
    {"file to file, near the end of a page", kFile, 3 * 4096 + 4080, {}, "buffer", 0, kAll},
    // Its length unknown, a pipe is read up to the offset; nothing is
    // reserved for bytes it may never give.
    {"from a pipe", kPipe, 4096, {}, "buffer", 0, 0},
    // The clone is refused across file systems (EXDEV).
    {"from another file system", kOtherFileSystem, 4096, {}, "buffer", 0, kAll},
    // The reservation is made as an unprivileged user too.
    {"file to file, unaligned, as an unprivileged user", kFile, 100, {}, "buffer", 0, kAll, kRouteCount, true},
    // Into ext4 the buffer goes, reserved first; into btrfs, XFS and tmpfs
    // the reservation does not pay.
    {"into ext4, unaligned", kFile, 100, {kExt4}, "buffer", 0, kAll},
    {"into btrfs, unaligned", kFile, 100, {kBtrfs}, "buffer", 0, 0},
    {"into XFS, unaligned", kFile, 100, {kXfs}, "buffer", 0, 0},
    {"into tmpfs, unaligned", kFile, 100, {kTmpfs}, "buffer", 0, 0},
    // The output's file system decides, not the source's.
    {"into ext4 from btrfs", kFile, 100, {kExt4, "SNIPX_FAULT_SOURCE_FSTYPE=0x9123683e"}, "buffer", 0, kAll},
    {"into btrfs from ext4", kFile, 100, {kBtrfs, "SNIPX_FAULT_SOURCE_FSTYPE=0xef53"},
     "buffer", 0, 0},
    {"into btrfs, block-aligned, shared", kFile, 4096, {kBtrfs, kShares}, "clone, buffer",
     kRouteCount, 0, kRouteCount + 100},
    // Where the file server copies, the kernel's copy goes first, from any
    // offset, after the clone that the server may also do.
    {"the server copies", kFile, 100, {kNfs}, "kernel copy", 0, kAll},
    {"the server copies, block-aligned, clone refused", kFile, 4096,
     {kNfs, "SNIPX_FAULT=ficlonerange:1:EOPNOTSUPP"}, "kernel copy", 0, kAll},
    {"the server shares", kFile, 4096, {kNfs, kShares}, "clone", kRouteCount, 0},
    // Only where both files are on the server.
    {"onto the server from ext4", kFile, 100, {kNfs, "SNIPX_FAULT_SOURCE_FSTYPE=0xef53"}, "buffer", 0, kAll},
    {"from the server into ext4", kFile, 100, {kExt4, "SNIPX_FAULT_SOURCE_FSTYPE=0x6969"}, "buffer", 0, kAll},
    {"the server refuses to copy", kFile, 100, {kNfs, "SNIPX_FAULT=copy_file_range:1:EINVAL"}, "buffer", 0, kAll},
    {"the server copies nothing", kFile, 100, {kNfs, "SNIPX_FAULT=copy_file_range:1:ZERO"}, "buffer", 0, kAll},
    // Three calls of 3 bytes each, then EIO: the buffer takes over there,
    // from where the kernel's copy left both files.
    {"the server copy fails midway", kFile, 100,
     {kNfs, "SNIPX_FAULT_CHOP=copy_file_range", "SNIPX_FAULT=copy_file_range:4:EIO"}, "kernel copy, buffer", 0, kAll},
};

// A directory on another file system than `dir`, or "" where there is none.
std::string other_file_system(const std::string& dir) {
  struct stat here, there;
  if (stat(dir.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev ||
      access("/dev/shm", W_OK) != 0)
    return "";
  return "/dev/shm";
}

// What the trace shows of a run: the ways that moved bytes into the output,
// in the order they first did, what was shared, and the furthest end of a
// reservation.
struct Travelled {
  std::string ways;
  int64_t shared = 0;
  int64_t reserved_to = 0;
};

Travelled travelled(const std::string& trace_text) {
  Travelled t;
  std::istringstream trace(trace_text);
  for (std::string line; std::getline(trace, line);) {
    std::istringstream words(line);
    std::string call, rest;
    long long moved = 0;
    words >> call;
    std::getline(words >> std::ws, rest);
    const char* way = nullptr;
    if (call == "ficlonerange" && rest.size() > 7 && rest.compare(rest.size() - 6, 6, "shared") == 0) {
      long long from, to, length;
      std::istringstream(rest) >> from >> to >> length;
      t.shared += length;
      way = "clone";
    } else if (call == "fallocate" && rest != "struck") {
      long long offset = 0, length = 0;
      std::istringstream(rest) >> offset >> length;
      t.reserved_to = std::max<int64_t>(t.reserved_to, offset + length);
    } else if (std::istringstream(rest) >> moved && moved > 0) {
      if (call == "copy_file_range") way = "kernel copy";
      if (call == "write") way = "buffer";
    }
    if (way != nullptr && t.ways.find(way) == std::string::npos)
      t.ways += (t.ways.empty() ? "" : ", ") + std::string(way);
  }
  return t;
}

void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

class Routes : public ::testing::TestWithParam<Route> {};

TEST_P(Routes, EachWayWhereItPays) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const Route& route = GetParam();
  if (route.from == kPipe) {
    if (std::string why = harness::skip_unless_proc("/dev/stdin"); !why.empty()) GTEST_SKIP() << why;
  }
  TempDir dir, traces;
  const std::string source = harness::pattern(4 << 20);
  std::string source_path = dir / "src.bin";
  if (route.from == kOtherFileSystem) {
    std::string elsewhere = other_file_system(dir.path());
    if (elsewhere.empty()) GTEST_SKIP() << "no second file system to write to";
    source_path = elsewhere + "/snipx-route-" + std::to_string(getpid()) + ".bin";
  }
  harness::write_file(source_path, source);

  RunOptions options = harness::on_terminal(dir);
  if (route.unprivileged) {
    for (const std::string& path : {dir.path(), source_path, traces.path()}) harness::give_to_nobody(path);
    options.as_nobody = true;
  }
  std::vector<std::string> env = route.env;
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("SNIPX_FAULT_FSTYPE=", 0) == 0; }))
    env.push_back(kExt4);
  options = harness::with_shim(options, env);
  options.env.push_back("SNIPX_FAULT_TRACE=" + (traces / "calls"));
  options.has_stdin_data = route.from == kPipe;
  if (options.has_stdin_data) options.stdin_data = source;
  harness::RunResult r = harness::run({options.has_stdin_data ? "/dev/stdin" : source_path, "out.bin",
                                       std::to_string(route.offset), std::to_string(route.count)},
                                      options);
  if (route.from == kOtherFileSystem) unlink(source_path.c_str());

  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"),
                                  source.substr(static_cast<size_t>(route.offset), static_cast<size_t>(route.count))));
  EXPECT_EQ(std::count(r.tty.begin(), r.tty.end(), '.'), (route.count + 4095) / 4096) << "one dot a started block";
  const Travelled t = travelled(harness::read_file(traces / "calls"));
  EXPECT_EQ(t.ways, route.ways);
  EXPECT_EQ(t.shared, route.shared);
  EXPECT_EQ(t.reserved_to, route.reserved_to);
}

// Space is reserved for what the source holds past the offset, never for a
// count past its end: a 1 MiB source asked for 10^12 bytes must not hold a
// terabyte of the file system's space while it is copied, nor a pipe,
// whose length is unknown, any at all. Both then run short (-7).
TEST(Reservation, AtMostWhatTheSourceHolds) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  const std::string source = harness::pattern(1 << 20);
  const std::string no_proc = harness::skip_unless_proc("/dev/stdin");
  for (bool pipe : {false, true}) {
    if (pipe && !no_proc.empty()) GTEST_SKIP() << "the pipe left out: it " << no_proc;
    TempDir dir, traces;
    harness::write_file(dir / "src.bin", source);
    RunOptions options = harness::with_shim(harness::in_dir(dir), {kExt4});
    options.env.push_back("SNIPX_FAULT_TRACE=" + (traces / "calls"));
    options.has_stdin_data = pipe;
    if (pipe) options.stdin_data = source;
    harness::RunResult r = harness::run({pipe ? "/dev/stdin" : "src.bin", "out.bin", "100", "1000000000000"}, options);
    const char* what = pipe ? "from a pipe" : "from a file";
    EXPECT_EQ(r.status, 249) << what;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"), source.substr(100))) << what;
    EXPECT_EQ(travelled(harness::read_file(traces / "calls")).reserved_to, pipe ? 0 : (1 << 20) - 100) << what;
  }
}

// The dots show every block that reached the output, also when a write then
// fails: here the file size limit (ulimit -f) stops each
// way after 1,024,000 bytes. The output is cut back to exactly those bytes,
// with no block reserved past them.
struct Stop {
  const char* name;
  int64_t offset;
  std::vector<std::string> env;
  const char* count = "2000000";
};

const Stop kStops[] = {
    {"the buffer", 4090, {}},
    {"the buffer, from offset 1", 1, {}},
    {"the kernel's copy", 1, {kNfs}},
    // The clone takes the output up to the limit; the tail cannot follow.
    {"the clone, then the buffer", 0, {kShares}, "1024100"},
};

void PrintTo(const Stop& stop, std::ostream* os) { *os << stop.name; }

class DotsBeforeAFailure : public ::testing::TestWithParam<Stop> {};

TEST_P(DotsBeforeAFailure, ShowEveryBlockWritten) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  const Stop& stop = GetParam();
  constexpr int64_t kLimit = 1024000;
  TempDir dir;
  const std::string source = harness::pattern(3 << 20);
  harness::write_file(dir / "src.bin", source);
  RunOptions options = harness::with_shim(harness::on_terminal(dir), stop.env);
  options.file_size_limit = kLimit;
  harness::RunResult r = harness::run({"src.bin", "out.bin", std::to_string(stop.offset), stop.count}, options);
  EXPECT_EQ(r.status, 248) << r.out << r.err;
  EXPECT_EQ(after_banner(r.out), write_error("out.bin"));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"),
                                  source.substr(static_cast<size_t>(stop.offset), kLimit)));
  EXPECT_EQ(std::count(r.tty.begin(), r.tty.end(), '.'), (kLimit + 4095) / 4096);
  struct stat st;
  ASSERT_EQ(stat((dir / "out.bin").c_str(), &st), 0);
  EXPECT_LE(static_cast<int64_t>(st.st_blocks) * 512, (kLimit + 4095) / 4096 * 4096) << "reserved past the end";
}

INSTANTIATE_TEST_SUITE_P(EachWay, DotsBeforeAFailure, ::testing::ValuesIn(kStops), harness::RowName());

INSTANTIATE_TEST_SUITE_P(EachSource, Routes, ::testing::ValuesIn(kRoutes), harness::RowName());

// In place the output is synced before it replaces the source. Its
// write-back follows the copy: once a window's worth is written, its
// write-back is started and the window before it waited on, so the disk
// writes while the copy goes on and no more than two windows are dirty.
// Where the call is refused, the copy goes on without it; where it fails,
// the run fails and the source stays whole. No other output asks for it.
constexpr int64_t kMiB = int64_t{1} << 20;

struct WritebackRow {
  const char* name;
  Form form;
  std::vector<std::string> env;
  int64_t window;  // the window the plan is to take (0: nothing asked)
  int64_t count;
  int status = 0;
  int64_t calls = -1;  // sync_file_range calls where no window is followed through (-1: each window's)
};

const WritebackRow kWritebacks[] = {
    {"in place into ext4", kInPlace, {kExt4}, 8 * kMiB, 20 * kMiB + 100},
    {"in place into XFS", kInPlace, {kXfs}, 32 * kMiB, 80 * kMiB + 100},
    {"in place into btrfs", kInPlace, {kBtrfs}, 4 * kMiB, 20 * kMiB + 100},
    {"in place, less than a window", kInPlace, {kExt4}, 8 * kMiB, 8 * kMiB - 1, 0, 0},
    // tmpfs has no disk to write back to.
    {"in place into tmpfs", kInPlace, {kTmpfs}, 0, 20 * kMiB + 100, 0, 0},
    {"a named destination", kNamed, {kExt4}, 0, 20 * kMiB + 100, 0, 0},
    {"OUTPUT.TMP", kTemp, {kExt4}, 0, 20 * kMiB + 100, 0, 0},
    // Refused at the first call, or at the first wait: never asked again.
    {"refused (EINVAL)", kInPlace, {kExt4, "SNIPX_FAULT=sync_file_range:1:EINVAL"}, 8 * kMiB, 20 * kMiB + 100, 0, 1},
    {"refused (ENOSYS)", kInPlace, {kExt4, "SNIPX_FAULT=sync_file_range:1:ENOSYS"}, 8 * kMiB, 20 * kMiB + 100, 0, 1},
    {"refused (ESPIPE)", kInPlace, {kExt4, "SNIPX_FAULT=sync_file_range:1:ESPIPE"}, 8 * kMiB, 20 * kMiB + 100, 0, 1},
    {"the wait refused", kInPlace, {kExt4, "SNIPX_FAULT=sync_file_range:3:EINVAL"}, 8 * kMiB, 20 * kMiB + 100, 0, 3},
    // The kernel tells a failed write-back once: it is the run's failure.
    {"the write-back fails", kInPlace, {kExt4, "SNIPX_FAULT=sync_file_range:1:EIO"}, 8 * kMiB, 20 * kMiB + 100, 248, 1},
    {"the wait fails", kInPlace, {kExt4, "SNIPX_FAULT=sync_file_range:3:EIO"}, 8 * kMiB, 20 * kMiB + 100, 248, 3},
    {"every other call interrupted", kInPlace, {kExt4, "SNIPX_FAULT_CHOP=sync_file_range"}, 8 * kMiB, 20 * kMiB + 100},
};

void PrintTo(const WritebackRow& row, std::ostream* os) { *os << row.name; }

class Writebacks : public ::testing::TestWithParam<WritebackRow> {};

TEST_P(Writebacks, FollowTheCopy) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  const WritebackRow& row = GetParam();
  if (row.form == kInPlace) {
    if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  }
  constexpr int64_t kOffset = 100;
  TempDir dir, traces;
  const std::string source = harness::pattern(static_cast<size_t>(row.count + kOffset + 5000));
  harness::write_file(dir / "src.bin", source);
  RunOptions options =
      harness::with_shim(row.form == kInPlace ? harness::saying_yes(dir) : harness::in_dir(dir), row.env);
  options.env.push_back("SNIPX_FAULT_TRACE=" + (traces / "calls"));
  std::vector<std::string> args = {"src.bin", std::to_string(kOffset), std::to_string(row.count)};
  if (row.form != kTemp) args.insert(args.begin() + 1, row.form == kNamed ? "out.bin" : "src.bin");
  harness::RunResult r = harness::run(args, options);

  const std::string range = source.substr(kOffset, static_cast<size_t>(row.count));
  const char* written_to = row.form == kNamed ? "out.bin" : row.form == kTemp ? "OUTPUT.TMP" : "src.bin";
  const std::string result = harness::read_file(dir / written_to);
  ASSERT_EQ(r.status, row.status) << r.out << r.err;
  if (row.status == 0) {
    EXPECT_TRUE(harness::same_bytes(result, range));
  } else {
    // The source whole, and the part written kept as OUTPUT.TMP.
    EXPECT_TRUE(harness::same_bytes(result, source));
    const std::string part = harness::read_file(dir / "OUTPUT.TMP");
    EXPECT_TRUE(harness::same_bytes(part, range.substr(0, part.size())));
  }

  // Each write-back asked, in order, and how far the output was written
  // whenever one was asked and whenever a write was made.
  std::istringstream trace(harness::read_file(traces / "calls"));
  int64_t written = 0, started_to = 0, waited_to = 0, calls = 0, worst_dirty = 0;
  bool whole_windows = true;
  for (std::string line; std::getline(trace, line);) {
    std::istringstream words(line);
    std::string call, what;
    long long a = 0, b = 0;
    words >> call >> what;
    if (call == "write" && std::istringstream(what) >> a && a > 0) {
      written += a;
      worst_dirty = std::max(worst_dirty, written - waited_to);
    }
    if (call != "sync_file_range") continue;
    ++calls;
    if (what == "struck") continue;
    words >> a >> b;
    if (what == "start") {
      // From where the last ended up to all that is written, a window at least.
      EXPECT_EQ(a, started_to) << line;
      EXPECT_EQ(a + b, written) << line;
      whole_windows = whole_windows && b >= row.window;
      started_to = a + b;
    } else {
      // The window before the one just started.
      EXPECT_EQ(a, waited_to) << line;
      EXPECT_LT(a + b, started_to) << line;
      waited_to = a + b;
    }
  }
  EXPECT_TRUE(whole_windows);
  if (row.calls >= 0) {
    EXPECT_EQ(calls, row.calls);
  } else {
    // A start at each window's end, a wait for each but the first.
    const int64_t windows = row.count / row.window;
    EXPECT_EQ(calls, 2 * windows - 1);
    EXPECT_EQ(started_to, windows * row.window);
    EXPECT_EQ(waited_to, (windows - 1) * row.window);
    // What was written and not yet waited on: two windows and a chunk at most.
    EXPECT_LE(worst_dirty, 2 * row.window + kMiB);
  }
}

INSTANTIATE_TEST_SUITE_P(EachOutput, Writebacks, ::testing::ValuesIn(kWritebacks), harness::RowName());

}  // namespace
