// The tool without a terminal: forms, numbers, ranges, and every failure
// that needs no answer to the overwrite question.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::report;
using harness::RunOptions;
using harness::TempDir;

// The offsets, counts and results in kJobs are worked out for this length; a change here means
// working them out again.
constexpr size_t kSourceSize = 10000;

// Compared whole with what follows the banner, so the blank first line and the last line break
// count too.
const char kUsage[] =
    "\nSyntax: SNIPX source_file, destination_file, offset (Bytes), count (Bytes)\n"
    "Use count=0 for copying until EOF(source_file) - autocount.\n"
    "Hexa-numbers with \"0x\" prefix are allowed.\n"
    "If destination_file is not specified then file OUTPUT.TMP will be created.\n"
    "Source file name can be same as destination file name.\n"
    "SNIPX will ask you before rewriting potential existing files.\n";

// The error stands on the same line as the progress heading, which is already out when the source
// proves too short. It goes with status 249, and the output keeps what could be copied.
const char kShort[] = "blocks copied [4kB]:SNIPX ERROR: unexpected EOF (or read error) file src.bin\n";

// One command line with all it may print and leave behind. A negative offset counts back from the
// end: -10 starts at 10000 - 10 = 9990. A negative count sets where the range ends, not its
// length: offset 100 with -9900 ends at 100 and gives 0 bytes, while -9950 would end at 50, before
// the start, and is refused with 244. A count of 0 runs to the end of the source.
struct Job {
  const char* name;
  std::vector<std::string> args;
  // Only the low 8 bits of a status arrive, so -7 shows as 256 - 7 = 249.
  int status;             // as the shell sees it
  std::string stdout_tail;  // stdout after the banner
  const char* output;     // the file that must hold the slice, or nullptr for none
  // A size of 0 with an output named asks for an empty file; that differs from nullptr, where no
  // file may appear at all.
  size_t from, size;      // the slice of the source it holds
};

// Every case runs in a directory holding only src.bin, 10000 bytes.
const Job kJobs[] = {
    {"hex offset", {"src.bin", "out.bin", "0x200", "1024"}, 0, report(1024, 512), "out.bin", 512, 1024},
    {"octal offset", {"src.bin", "out.bin", "010", "8"}, 0, report(8, 8), "out.bin", 8, 8},
    {"08 reads as 0", {"src.bin", "out.bin", "08", "12kB"}, 0, report(12, 0), "out.bin", 0, 12},
    {"letters read as 0", {"src.bin", "out.bin", "abc", "5"}, 0, report(5, 0), "out.bin", 0, 5},
    {"count 0 runs to the end", {"src.bin", "out.bin", "100", "0"}, 0, report(9900, 100), "out.bin", 100, 9900},
    {"offset 0 with a count", {"src.bin", "out.bin", "0", "3"}, 0, report(3, 0), "out.bin", 0, 3},
    {"to the end from the end", {"src.bin", "out.bin", "10000", "0"}, 0, report(0, 10000), "out.bin", 0, 0},
    {"negative offset", {"src.bin", "out.bin", "-10", "0"}, 0, report(10, 9990), "out.bin", 9990, 10},
    {"negative count", {"src.bin", "out.bin", "0", "-10"}, 0, report(9990, 0), "out.bin", 0, 9990},
    {"negative offset, count", {"src.bin", "out.bin", "-10", "4"}, 0, report(4, 9990), "out.bin", 9990, 4},
    {"negative count, empty range", {"src.bin", "out.bin", "100", "-9900"}, 0, report(0, 100), "out.bin", 0, 0},
    {"whole file from -size", {"src.bin", "out.bin", "-10000", "0"}, 0, report(10000, 0), "out.bin", 0, 10000},
    {"three-word form", {"src.bin", "0x10", "32"}, 0, report(32, 16), "OUTPUT.TMP", 16, 32},
    {"names differ in case", {"src.bin", "SRC.BIN", "1", "2"}, 0, report(2, 1), "SRC.BIN", 1, 2},
    {"count past the end", {"src.bin", "out.bin", "9000", "2000"}, 249, kShort, "out.bin", 9000, 1000},
    {"largest count", {"src.bin", "out.bin", "9998", "0x7fffffffffffffff"}, 249, kShort, "out.bin", 9998, 2},
    {"offset past the end", {"src.bin", "out.bin", "20000", "5"}, 249, kShort, "out.bin", 0, 0},
    {"offset past 4 GiB", {"src.bin", "out.bin", "4294967312", "5"}, 249, kShort, "out.bin", 0, 0},
    {"to the end from past the end", {"src.bin", "out.bin", "10001", "0"}, 249, kShort, "out.bin", 0, 0},
    {"offset before the start", {"src.bin", "out.bin", "-10001", "0"}, 244,
     "SNIPX ERROR: range outside file src.bin\n", nullptr, 0, 0},
    {"count before the start", {"src.bin", "out.bin", "0", "-10001"}, 244,
     "SNIPX ERROR: range outside file src.bin\n", nullptr, 0, 0},
    {"range ends before it starts", {"src.bin", "out.bin", "100", "-9950"}, 244,
     "SNIPX ERROR: range outside file src.bin\n", nullptr, 0, 0},
    {"count out of range", {"src.bin", "out.bin", "0", "99999999999999999999"}, 245,
     "SNIPX ERROR: number 99999999999999999999 out of range\n", nullptr, 0, 0},
    {"offset out of range", {"src.bin", "-0x8000000000000001", "1"}, 245,
     "SNIPX ERROR: number -0x8000000000000001 out of range\n", nullptr, 0, 0},
    {"count is read first", {"src.bin", "out.bin", "9223372036854775808", "9223372036854775809"}, 245,
     "SNIPX ERROR: number 9223372036854775809 out of range\n", nullptr, 0, 0},
    {"empty job, three words", {"src.bin", "0", "0"}, 254,
     "SNIPX ERROR: zero count and offset - nothing to do\n", nullptr, 0, 0},
    {"empty job, four words", {"src.bin", "out.bin", "0x0", "00"}, 252,
     "SNIPX ERROR: zero count and offset - nothing to do\n", nullptr, 0, 0},
    {"unreadable words are an empty job", {"src.bin", "out.bin", "x", "y"}, 252,
     "SNIPX ERROR: zero count and offset - nothing to do\n", nullptr, 0, 0},
    {"empty job on an existing destination", {"src.bin", "src.bin", "0", "0"}, 252,
     "SNIPX ERROR: zero count and offset - nothing to do\n", nullptr, 0, 0},
    {"missing source", {"nothing.bin", "out.bin", "0", "0"}, 255,
     "SNIPX ERROR: file nothing.bin not exist (or read error)\n", nullptr, 0, 0},
    {"missing source, bad numbers", {"nothing.bin", "0", "99999999999999999999"}, 255,
     "SNIPX ERROR: file nothing.bin not exist (or read error)\n", nullptr, 0, 0},
    {"directory as source", {".", "out.bin", "0", "1"}, 255,
     "SNIPX ERROR: file . not exist (or read error)\n", nullptr, 0, 0},
    {"destination in a missing directory", {"src.bin", "nodir/out.bin", "0", "1"}, 250,
     "SNIPX ERROR: cannot create file nodir/out.bin\n", nullptr, 0, 0},
};

// GoogleTest finds this through the namespace of Job and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const Job& job, std::ostream* os) { *os << job.name; }

class Jobs : public ::testing::TestWithParam<Job> {};

TEST_P(Jobs, EndWithTheirStatusAndTextAndLeaveOnlyTheirSlice) {
  const Job& job = GetParam();
  if (harness::under_wine() != nullptr && std::string(job.name) == "names differ in case")
    GTEST_SKIP() << "Windows names are not case-sensitive: SRC.BIN is src.bin itself";
  TempDir dir;
  // Kept in memory, as both the slice and the untouched source are checked against it after the
  // run.
  const std::string source = harness::pattern(kSourceSize);
  harness::write_file(dir / "src.bin", source);

  RunOptions options = harness::in_dir(dir);
  harness::RunResult r = harness::run(job.args, options);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, job.status);
  EXPECT_EQ(after_banner(r.out), job.stdout_tail);
  // Error texts are expected on stdout, so stderr must be empty in the failing rows too.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "src.bin"), source)) << "the source must stay intact";

  // Holds the source and, if the row names one, the output; a refused job that leaves a file
  // behind therefore fails here.
  std::vector<std::string> expected_files = {"src.bin"};
  if (job.output != nullptr) {
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / job.output), source.substr(job.from, job.size)));
    expected_files.push_back(job.output);
  }
  // Vectors are compared position by position, and by byte value SRC.BIN and OUTPUT.TMP sort
  // before src.bin, though they were added after it.
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(harness::list_dir(dir.path()), expected_files) << "nothing else may be left";
}

// Turns each row into a test of its own, so that one can fail or be run apart from the others.
INSTANTIATE_TEST_SUITE_P(All, Jobs, ::testing::ValuesIn(kJobs),
                         harness::RowName());

TEST(Banner, ComesFirstInEveryRun) {
  TempDir dir;
  // Two runs have a wrong number of words and one has a missing source, so the banner is checked
  // ahead of both usage and an error. The first element spells out its type because the type of
  // the braced list is deduced from it alone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"missing", "0", "1"}, {"a", "b", "c", "d", "e"}}) {
    RunOptions options = harness::in_dir(dir);
    harness::RunResult r = harness::run(args, options);
    // The rest of the first line is left open. A day below 10 has a space as its first character,
    // the way __DATE__ writes it, hence [ 1-3].
    std::regex banner(
        "\nSNIPX 1\\.25 [^\n]*\nCompiled by [A-Za-z]+ [0-9]+\\.[0-9]+\\.[0-9]+ at [0-9]{2}:[0-9]{2}:[0-9]{2}, "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4}\n");
    std::smatch m;
    // regex_search would also accept a banner further on; position 0 ties it to the very start.
    // The match points into r.out, which must stay unchanged while m is used.
    EXPECT_TRUE(std::regex_search(r.out, m, banner) && m.position(0) == 0) << r.out;
  }
}

TEST(Usage, WrongNumberOfWordsShowsUsage) {
  // Three and four words are the valid forms, so the counts on either side of them are tried.
  // Usage ends with status 0, not as an error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"missing"}, {"missing", "0"}, {"a", "b", "c", "d", "e"},
        {"a", "b", "c", "d", "e", "f"}}) {
    TempDir dir;
    RunOptions options = harness::in_dir(dir);
    harness::RunResult r = harness::run(args, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(harness::list_dir(dir.path()).empty()) << "no file is touched";
  }
}

TEST(Output, ExistingTempIsOverwrittenWithoutQuestion) {
  TempDir dir;
  const std::string source = harness::pattern(100);
  harness::write_file(dir / "src.bin", source);
  // Far longer than the 10 bytes to be written, so an old tail left in the file would show in the
  // comparison.
  harness::write_file(dir / "OUTPUT.TMP", harness::pattern(50000, 9));
  RunOptions options = harness::in_dir(dir);
  harness::RunResult r = harness::run({"src.bin", "1", "10"}, options);
  EXPECT_EQ(r.status, 0);
  // The report follows the banner directly, which shows that no question was put in between.
  EXPECT_EQ(after_banner(r.out), report(10, 1));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), source.substr(1, 10)));
}

TEST(Output, TempThatIsADirectoryCannotBeCreated) {
  TempDir dir;
  harness::write_file(dir / "src.bin", harness::pattern(100));
  // The directory takes the name the three-word form writes to. Its failure has a status of its
  // own, 253, where a destination named by the user gives 250 in kJobs.
  ASSERT_EQ(mkdir((dir / "OUTPUT.TMP").c_str(), 0755), 0);
  RunOptions options = harness::in_dir(dir);
  harness::RunResult r = harness::run({"src.bin", "1", "10"}, options);
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(after_banner(r.out), "SNIPX ERROR: cannot create file OUTPUT.TMP\n");
}

// Names on Linux are bytes: what the file system holds, UTF-8 or not, is
// used and shown as it is. (OUTPUT.TMP beside such a source: the table of
// TempBesideSource.)
TEST(Names, NonUtf8BytesPassThrough) {
  // The second run below overwrites its own source and so has to answer the question, which takes
  // a terminal.
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  if (harness::under_wine())
    GTEST_SKIP() << "Windows names are UTF-16: bytes that are not UTF-8 name no file there";
  TempDir dir;
  // Neither ff nor fe can occur in UTF-8. The destination below has a continuation byte with no
  // lead byte, 80, and a lead byte with no continuation, c3.
  const std::string sub = "d\xff\xfe";
  const std::string name = sub + "/caf\xe9.img";  // Latin-1
  const std::string destination = "out\x80\xc3.bin";
  ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
  const std::string source = harness::pattern(5000);
  harness::write_file(dir / name, source);
  RunOptions options = harness::in_dir(dir);

  // The destination does not exist yet, so this run needs no terminal.
  harness::RunResult r = harness::run({name, destination, "3", "9"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / destination), source.substr(3, 9)));

  // Source and destination are one file: after the yes it must hold only its own bytes 10 to 29.
  // The question has to show the name byte for byte as well.
  r = harness::run({name, name, "10", "20"}, harness::saying_yes(dir));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), harness::question(name) + report(20, 10));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / name), source.substr(10, 20)));

  // The directory exists but the file does not, so the raw bytes must come back in the error text.
  // Each \xe9 is followed by a character that is no hex digit, or the escape would take it in.
  r = harness::run({sub + "/\xe9t\xe9.img", "1", "2"}, options);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(after_banner(r.out), "SNIPX ERROR: file " + sub + "/\xe9t\xe9.img not exist (or read error)\n");
}

// A write-out that fails only at close would be lost in a buffer; every
// failing write must show.
TEST(Output, FullDeviceIsAWriteError) {
  // /dev/full already exists, so the overwrite question comes first and has to be answered.
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  harness::write_file(dir / "src.bin", harness::pattern(3 << 20));
  // 10 bytes would fit in a buffer and fail only when it is flushed; 0 copies the rest of the 3
  // MiB, 3145727 bytes. Both must end with the same status and text.
  for (const char* count : {"10", "0"}) {
    harness::RunResult r = harness::run({"src.bin", "/dev/full", "1", count}, harness::saying_yes(dir));
    EXPECT_EQ(r.status, 248) << count;
    EXPECT_EQ(after_banner(r.out),
              harness::question("/dev/full") +
                  "blocks copied [4kB]:SNIPX ERROR: unexpected write error to file /dev/full\n")
        << count;
  }
}

TEST(Sources, PipeIsSkippedByReading) {
  if (harness::under_wine()) GTEST_SKIP() << "needs /dev/stdin on a Unix pipe";
  if (std::string why = harness::skip_unless_proc("/dev/stdin"); !why.empty()) GTEST_SKIP() << why;
  // More than the 64 KiB a Linux pipe holds by default, so the data cannot be there all at once.
  // The first offset, 70000, is past that size too.
  const std::string data = harness::pattern(300000, 5);
  // A pipe cannot seek and has no known length. An offset is reached by reading, and the end is
  // found only on arrival: from 299999 a count of 2 gets one byte and then 249. Negative numbers
  // need a length to count from, so they are refused with 244.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string tail;
    std::string output;
  } cases[] = {
      {{"/dev/stdin", "out.bin", "70000", "0"}, 0, report(230000, 70000), data.substr(70000)},
      {{"/dev/stdin", "out.bin", "5", "7"}, 0, report(7, 5), data.substr(5, 7)},
      {{"/dev/stdin", "out.bin", "299999", "2"}, 249,
       "blocks copied [4kB]:SNIPX ERROR: unexpected EOF (or read error) file /dev/stdin\n",
       data.substr(299999)},
      {{"/dev/stdin", "out.bin", "300001", "0"}, 249,
       "blocks copied [4kB]:SNIPX ERROR: unexpected EOF (or read error) file /dev/stdin\n", ""},
      {{"/dev/stdin", "out.bin", "-5", "0"}, 244, "SNIPX ERROR: range outside file /dev/stdin\n", ""},
      {{"/dev/stdin", "out.bin", "0", "-5"}, 244, "SNIPX ERROR: range outside file /dev/stdin\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    RunOptions options = harness::in_dir(dir);
    // The bytes reach the tool as its standard input, which it opens by the name /dev/stdin.
    options.has_stdin_data = true;
    options.stdin_data = data;
    harness::RunResult r = harness::run(c.args, options);
    // Labels a failure by offset and count; the rows must keep the four-word form for these
    // indexes to hold.
    std::string what = c.args[2] + " " + c.args[3];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(after_banner(r.out), c.tail) << what;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"), c.output)) << what;
  }
}

// Files under /proc say they are empty and still hold data.
TEST(Sources, ProcFileIsReadToItsEnd) {
  if (harness::under_wine()) GTEST_SKIP() << "needs /proc";
  if (std::string why = harness::skip_unless_proc("/proc/version"); !why.empty()) GTEST_SKIP() << why;
  const std::string version = harness::read_file("/proc/version");
  // Leaves at least two bytes after the offset 2, so the copy cannot pass by being empty.
  ASSERT_GT(version.size(), 3u);
  TempDir dir;
  RunOptions options = harness::in_dir(dir);
  // A count of 0 must go on until a read finds the end; going by the stated size of 0, the offset
  // 2 would already be past it.
  harness::RunResult r = harness::run({"/proc/version", "out.bin", "2", "0"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), report(static_cast<long long>(version.size() - 2), 2));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"), version.substr(2)));

  // Counting back 2 from a stated size of 0 falls before the start, hence 244. The new output name
  // avoids the question that out.bin, now present, would raise.
  r = harness::run({"/proc/version", "out2.bin", "-2", "0"}, options);
  EXPECT_EQ(r.status, 244);
}

// Offsets and lengths past 2 GiB and 4 GiB, on a sparse file.
TEST(Sources, LargeSparseFile) {
  TempDir dir;
  // The LL matters: 5 << 30 does not fit in a 32-bit int.
  const long long kSize = 5LL << 30;
  // 4831838211, above 2^32 and not aligned to a block. Cut to 32 bits it would be 536870915, which
  // lies in the hole and reads as zeros, so the slice would not match.
  const long long kAt = (9LL << 29) + 3;  // 4.5 GiB and a bit
  const std::string data = harness::pattern(8192, 7);
  {
    int fd = ::open((dir / "big.img").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data. The pwrite after it stays inside that length, so the
    // file remains 5 GiB long and nearly all hole.
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), kAt), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  // The second row reaches kAt from the end, as kAt - kSize = -536870909. The third gives a
  // negative count, kAt + 8192 - kSize, which puts the end of the range at kAt + 8192 and so
  // copies exactly the data.
  struct Case {
    std::vector<std::string> args;
    std::string tail;
    std::string output;
  } cases[] = {
      {{"big.img", "a.bin", std::to_string(kAt + 100), "1000"}, report(1000, kAt + 100),
       data.substr(100, 1000)},
      {{"big.img", "b.bin", std::to_string(kAt - kSize), "0x10"}, report(16, kAt), data.substr(0, 16)},
      {{"big.img", "c.bin", std::to_string(kAt), std::to_string(kAt + 8192 - kSize)},
       report(8192, kAt), data},
  };
  for (const Case& c : cases) {
    // All rows share one directory to create the large file once; each therefore needs an output
    // name of its own, or the tool would ask before overwriting.
    RunOptions options = harness::in_dir(dir);
    harness::RunResult r = harness::run(c.args, options);
    EXPECT_EQ(r.status, 0) << c.args[2];
    EXPECT_EQ(after_banner(r.out), c.tail) << c.args[2];
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / c.args[1]), c.output)) << c.args[2];
  }
}

// An offset at or past the end of a source whose length is known gives -7
// at once, in every form, with what -7 leaves: an empty output, and in place
// the source as it was. Nothing is read towards it: an 8 TiB sparse file
// would take hours, a block device as long as it is.
struct PastTheEnd {
  const char* name;
  // Leaves out the destination, so the output is OUTPUT.TMP. Not to be set together with in_place:
  // with the destination erased, expect_nothing_read would write the name over the offset.
  bool three_words;
  bool in_place;
  // Text as typed. 0x4000000000000000 is 2^62, far past any source here; 0x80000000000 is 2^43,
  // exactly 8 TiB, and 0x4000000 is exactly 64 MiB, the first offset with nothing behind it.
  const char* offset;
};

// Whether the shim's trace has a line for `call`: its name, then a space
// and what the call did ("read 0"), or nothing more.
bool traced(const std::string& calls, const std::string& call) {
  // Visits the start of each line. Here at is below calls.size(), so compare cannot throw.
  for (size_t at = 0; at < calls.size(); at = calls.find('\n', at) + 1) {
    // The character after the name must end it, or "read" would also match a line for "readlink".
    // It is looked at only once the name has matched, which keeps the index within the string.
    if (calls.compare(at, call.size(), call) == 0 &&
        (at + call.size() == calls.size() || calls[at + call.size()] == ' ' || calls[at + call.size()] == '\n'))
      return true;
    // Without this, the last line would loop for ever: npos + 1 wraps round to 0 and the search
    // would start again.
    if (calls.find('\n', at) == std::string::npos) break;
  }
  return false;
}

// Runs the case on dir/src.img, with a count of 1.
void expect_nothing_read(const TempDir& dir, const PastTheEnd& c) {
  // A directory apart, so the trace does not lie among the files of the run.
  TempDir traces;
  const std::string trace = traces / "calls";
  RunOptions options = harness::in_dir(dir);
  // Under Wine the fault shim cannot follow the calls; the time a read of
  // 2^62 bytes would take shows there.
  if (!harness::under_wine()) options = harness::with_shim(options, {"SNIPX_FAULT_TRACE=" + trace});
  std::vector<std::string> args{"src.img", "out.bin", c.offset, "1"};
  if (c.three_words) args.erase(args.begin() + 1);
  if (c.in_place) {
    // Naming the source as destination raises the question, hence the terminal and the y.
    args[1] = "src.img";
    options.terminal = true;
    options.keys = "y";
    options.timeout_seconds = 60;
  }
  // stat follows links, so for the block device this describes the device and not the link to it.
  struct stat before;
  ASSERT_EQ(stat((dir / "src.img").c_str(), &before), 0);
  harness::RunResult r = harness::run(args, options);

  EXPECT_FALSE(r.timed_out) << c.name;
  EXPECT_EQ(r.status, 249) << c.name;
  // Searched for, not compared whole, because in place the question stands before it.
  EXPECT_NE(after_banner(r.out).find("blocks copied [4kB]:SNIPX ERROR: unexpected EOF (or read error) file src.img\n"),
            std::string::npos)
      << c.name << "\n" << r.out;
  const std::string calls = harness::read_file(trace);
  for (const char* transfer : {"read", "copy_file_range"})
    EXPECT_FALSE(traced(calls, transfer)) << c.name << ": " << transfer << "\n" << calls.substr(0, 200);
  // In place the output is also OUTPUT.TMP, and after the failure it stays there, empty, beside
  // the source.
  const std::string output = c.three_words || c.in_place ? "OUTPUT.TMP" : "out.bin";
  // Checked by itself, so that a missing file cannot pass for an empty one.
  EXPECT_TRUE(harness::exists(dir / output)) << c.name;
  EXPECT_EQ(harness::read_file(dir / output), "") << c.name;
  struct stat after;
  ASSERT_EQ(stat((dir / "src.img").c_str(), &after), 0) << c.name;
  // A new file moved over the source would have another inode, even with the same name and size.
  EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": the source stays as it was";
  EXPECT_EQ(after.st_size, before.st_size) << c.name;
}

TEST(Sources, OffsetPastTheEndOfALargeFileIsNotReadTowards) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  const PastTheEnd cases[] = {
      {"named", false, false, "0x4000000000000000"},
      {"three words", true, false, "0x4000000000000000"},
      {"in place", false, true, "0x4000000000000000"},
      {"at the end", false, false, "0x80000000000"},
  };
  // Only a terminal answers y: without one the case in place is left out.
  const std::string no_terminal = harness::skip_unless_terminal();
  for (const PastTheEnd& c : cases) {
    // GTEST_SKIP returns from the test, so the case is passed over here and the skip is reported
    // only after the loop, when the others have run.
    if (c.in_place && !no_terminal.empty()) continue;
    TempDir dir;
    ASSERT_TRUE(harness::shell("truncate -s 8T '" + (dir / "src.img") + "'")) << "no 8 TiB sparse file here";
    expect_nothing_read(dir, c);
  }
  if (!no_terminal.empty()) GTEST_SKIP() << "the case in place left out: it " << no_terminal;
}

TEST(Sources, OffsetPastTheEndOfABlockDeviceIsNotReadTowards) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  if (harness::under_wine()) GTEST_SKIP() << "needs a Unix block device";
  if (std::string why = harness::skip_unless_root("a loop device"); !why.empty()) GTEST_SKIP() << why;
  const PastTheEnd cases[] = {
      {"named", false, false, "0x10000000000"},
      {"three words", true, false, "0x10000000000"},
      {"at the end", false, false, "0x4000000"},
  };
  for (const PastTheEnd& c : cases) {
    TempDir dir;
    ASSERT_TRUE(harness::shell("truncate -s 64M '" + (dir / "disk.img") + "'"));
    // Attaches the file to the first free loop device and prints that device's name; an empty
    // answer means there is nothing to detach.
    const std::string device = harness::shell_output("losetup -f --show '" + (dir / "disk.img") + "'");
    if (device.empty()) GTEST_SKIP() << "no loop device here (losetup failed)";
    // The device under a name in the test's directory, so that OUTPUT.TMP
    // lands there and not in /dev.
    EXPECT_EQ(symlink(device.c_str(), (dir / "src.img").c_str()), 0);
    expect_nothing_read(dir, c);
    // The device belongs to the system and outlives the test unless detached. This comes before
    // dir goes out of scope, while the file behind the device still exists.
    EXPECT_TRUE(harness::shell("losetup -d " + device));
  }
}

}  // namespace
