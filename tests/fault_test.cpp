// Each system call of the copy and the replacement fails in turn, through a
// preloaded shim; whatever fails, no success is reported and the source is
// never lost.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

struct Fault {
  const char* name;
  std::vector<std::string> env;
  Outcome named, in_place, temp;
};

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
     {249, kEof, "source", "empty", ""}, {249, kEof, "source", "", "empty"}, {249, kEof, "source", "", "empty"}},
    {"read returns nothing", {"SNIPX_FAULT=read:1:ZERO"},
     {249, kEof, "source", "empty", ""}, {249, kEof, "source", "", "empty"}, {249, kEof, "source", "", "empty"}},
    {"write fails", {"SNIPX_FAULT=write:1:ENOSPC"},
     {248, write_error("out.bin"), "source", "empty", ""},
     {248, write_error("OUTPUT.TMP"), "source", "", "empty"},
     {248, write_error("OUTPUT.TMP"), "source", "", "empty"}},
    {"write moves nothing", {"SNIPX_FAULT=write:1:ZERO"},
     {248, write_error("out.bin"), "source", "empty", ""},
     {248, write_error("OUTPUT.TMP"), "source", "", "empty"},
     {248, write_error("OUTPUT.TMP"), "source", "", "empty"}},
    {"fsync of the file fails", {"SNIPX_FAULT=fsync:1:EIO"},
     kCopied, {248, write_error("OUTPUT.TMP"), "source", "", "range"}, kCopiedToTemp},
    // In place the file is closed only once it has replaced the source: the
    // new contents are there, but not known to be on disk.
    {"close of the output fails", {"SNIPX_FAULT=close:1:EIO"},
     {248, write_error("out.bin"), "source", "range", ""},
     {248, kReport + write_error_message("src.bin"), "range", "", ""},
     {248, write_error("OUTPUT.TMP"), "source", "", "range"}},
    // In place the range is then published as OUTPUT.TMP; without a name to
    // take, the three-word form keeps nothing.
    {"rename fails", {"SNIPX_FAULT=rename:1:EXDEV"},
     kCopied, {246, kRenameFailed, "source", "", "range"},
     {253, kReport + std::string("SNIPX ERROR: cannot create file OUTPUT.TMP\n"), "source", "", ""}},
    // The rename has happened; it is only not known to be on disk.
    {"fsync of the directory fails", {"SNIPX_FAULT=fsync:2:EIO"},
     kCopied, {248, kReport + write_error_message("src.bin"), "range", "", ""}, kCopiedToTemp},
    // Nothing is truncated: every output starts as a new file.
    {"truncate fails", {"SNIPX_FAULT=ftruncate:1:EIO"}, kCopied, kReplaced, kCopiedToTemp},
    {"no preallocation", {"SNIPX_FAULT=fallocate:1:EOPNOTSUPP"}, kCopied, kReplaced, kCopiedToTemp},
    {"every call interrupted and short", {"SNIPX_FAULT_CHOP=1"}, kCopied, kReplaced, kCopiedToTemp},
};

std::string expected_bytes(const char* what, const std::string& source) {
  std::string w = what;
  if (w == "source") return source;
  if (w == "range") return source.substr(100, 5000);
  return "";
}

// Options for a run in `dir` with the shim preloaded and `env` set.
RunOptions with_shim(const TempDir& dir, const std::vector<std::string>& env) {
  RunOptions options = harness::in_dir(dir);
  options.env = env;
  options.env.push_back("LD_PRELOAD=" SNIPX_FAULT_SHIM);
  // The sanitizer runtime would insist on coming first.
  options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  return options;
}

void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

class Faults : public ::testing::TestWithParam<Fault> {};

TEST_P(Faults, NothingIsLost) {
  if (harness::under_wine()) GTEST_SKIP() << "the fault shim wraps Linux system calls";
  const Fault& fault = GetParam();
  for (Form form : {kNamed, kInPlace, kTemp}) {
    const Outcome& want = form == kNamed ? fault.named : form == kInPlace ? fault.in_place : fault.temp;
    TempDir dir;
    const std::string source = harness::pattern(10000);
    harness::write_file(dir / "src.bin", source);

    RunOptions options = with_shim(dir, fault.env);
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
  }
}

// A source called OUTPUT.TMP is replaced by the three-word form, so its
// range is synced before it takes the name: when that sync fails, the
// source stays as it was.
TEST(Faults, SourceCalledOutputTmpIsSyncedBeforeItIsReplaced) {
  if (harness::under_wine()) GTEST_SKIP() << "the fault shim wraps Linux system calls";
  TempDir dir;
  const std::string source = harness::pattern(10000);
  harness::write_file(dir / "OUTPUT.TMP", source);
  harness::RunResult r =
      harness::run({"OUTPUT.TMP", "100", "5000"}, with_shim(dir, {"SNIPX_FAULT=fsync:1:EIO"}));
  EXPECT_EQ(r.status, 248);
  EXPECT_EQ(after_banner(r.out), write_error("OUTPUT.TMP"));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), source));
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"OUTPUT.TMP"});
}

INSTANTIATE_TEST_SUITE_P(EachCall, Faults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& param) {
                           return harness::test_name(param.param.name);
                         });

// Which way the bytes travel: the kernel's copy between two files from a
// block-aligned offset only, else the relay (splice through a pipe) between
// a file and a regular output, else the buffer; each gives way to the next
// where it is refused or fails, from where it stopped. The shim records the
// calls.
enum From { kFile, kPipe, kOtherFileSystem };

struct Route {
  const char* name;
  From from;
  int64_t offset;
  std::vector<std::string> env;
  size_t kernel_copies_min, kernel_copies_max;
  bool relays;  // splice
  bool reads;
  bool reserves = true;  // the output's space, with fallocate
  bool unprivileged = false;  // run as nobody, where the tests run as root
};

// 3 MiB from 4 MiB: the kernel's copy asks 1 MiB a call, fewer calls where
// the file system shares the blocks. Space is reserved for the output before
// the relay or the buffer moves any of it, but only after more calls than
// these where the kernel may share the blocks.
const Route kRoutes[] = {
    {"file to file, block-aligned", kFile, 4096, {}, 1, 3, false, false, false},
    // Through its own small pipe, page piece by page piece, the kernel's copy
    // would be slower than the relay.
    {"file to file, unaligned", kFile, 100, {}, 0, 0, true, false},
    {"file to file, inside the first block", kFile, 512, {}, 0, 0, true, false},
    // Each output page would be written just past where its bytes are read
    // within a page; the buffer can be placed to avoid that, the relay not.
    {"file to file, near the end of a page", kFile, 3 * 4096 + 4080, {}, 0, 0, false, true},
    {"kernel refuses", kFile, 4096, {"SNIPX_FAULT=copy_file_range:1:EINVAL"}, 1, 1, true, false},
    {"kernel refuses across devices", kFile, 4096, {"SNIPX_FAULT=copy_file_range:1:EXDEV"}, 1, 1, true, false},
    {"kernel copies nothing", kFile, 4096, {"SNIPX_FAULT=copy_file_range:1:ZERO"}, 1, 1, true, false},
    // Three calls of 3 bytes each, then EIO: the relay takes over there.
    {"kernel fails midway", kFile, 4096, {"SNIPX_FAULT_CHOP=1", "SNIPX_FAULT=copy_file_range:4:EIO"}, 4, 4, true,
     false},
    // Its length unknown, a pipe cannot be put back: no relay.
    {"from a pipe", kPipe, 4096, {}, 1, 1, false, true},
    // The kernel's copy answers EXDEV across file systems; splice does not.
    {"from another file system", kOtherFileSystem, 4096, {}, 1, 1, true, false},
    {"relay refused", kFile, 100, {"SNIPX_FAULT=splice:1:EINVAL"}, 0, 0, true, true},
    // The first 1 MiB is in the pipe when the output refuses it, and the
    // third: the source is put back to where the output stopped.
    {"relay fails on the output side", kFile, 100, {"SNIPX_FAULT=splice:2:EIO"}, 0, 0, true, true},
    {"relay fails midway", kFile, 100, {"SNIPX_FAULT=splice:6:EIO"}, 0, 0, true, true},
    // Root may grow a pipe past pipe-max-size; an unprivileged user may not.
    {"file to file, unaligned, as an unprivileged user", kFile, 100, {}, 0, 0, true, false, true, true},
};

// A directory on another file system than `dir`, or "" where there is none.
std::string other_file_system(const std::string& dir) {
  struct stat here, there;
  if (stat(dir.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev ||
      access("/dev/shm", W_OK) != 0)
    return "";
  return "/dev/shm";
}

void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

class Routes : public ::testing::TestWithParam<Route> {};

TEST_P(Routes, KernelCopyWhereItWorks) {
  if (harness::under_wine()) GTEST_SKIP() << "the fault shim wraps Linux system calls";
  const Route& route = GetParam();
  TempDir dir, traces;
  const std::string source = harness::pattern(4 << 20);
  std::string source_path = dir / "src.bin";
  if (route.from == kOtherFileSystem) {
    std::string elsewhere = other_file_system(dir.path());
    if (elsewhere.empty()) GTEST_SKIP() << "no second file system to write to";
    source_path = elsewhere + "/snipx-route-" + std::to_string(getpid()) + ".bin";
  }
  harness::write_file(source_path, source);
  const std::string count = std::to_string(3 << 20);
  const std::string offset = std::to_string(route.offset);

  RunOptions options = with_shim(dir, route.env);
  options.env.push_back("SNIPX_FAULT_TRACE=" + (traces / "calls"));
  if (route.unprivileged) {
    for (const std::string& path : {dir.path(), source_path, traces.path()}) harness::give_to_nobody(path);
    options.as_nobody = true;
    options.env.push_back("LD_PRELOAD=" + harness::copy_for_nobody(SNIPX_FAULT_SHIM));
  }
  options.has_stdin_data = route.from == kPipe;
  if (options.has_stdin_data) options.stdin_data = source;
  harness::RunResult r =
      harness::run({options.has_stdin_data ? "/dev/stdin" : source_path, "out.bin", offset, count}, options);
  if (route.from == kOtherFileSystem) unlink(source_path.c_str());

  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"), source.substr(static_cast<size_t>(route.offset), 3 << 20)));
  std::vector<std::string> calls;
  std::istringstream trace(harness::read_file(traces / "calls"));
  for (std::string call; std::getline(trace, call);) calls.push_back(call);
  const size_t kernel_copies = static_cast<size_t>(std::count(calls.begin(), calls.end(), "copy_file_range"));
  EXPECT_GE(kernel_copies, route.kernel_copies_min);
  EXPECT_LE(kernel_copies, route.kernel_copies_max);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "splice") > 0, route.relays);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "read") > 0, route.reads);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "fallocate"), route.reserves ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(EachSource, Routes, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& param) {
                           return harness::test_name(param.param.name);
                         });

}  // namespace
