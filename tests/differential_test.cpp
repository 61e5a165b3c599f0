// Thousands of random jobs, each checked against a small model of what the
// tool promises: the status, the message or report, the output's bytes, and
// that nothing else is left behind.
//
//   SNIPX_DIFF_JOBS=N   how many jobs (default 3000)
//   SNIPX_DIFF_SEED=S   the seed (default 20261222); a failure prints it with
//                       the job, so that the job can be run again
#include <cinttypes>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::RunOptions;
using harness::TempDir;

// The order of the enumerators matters in both enums: describe uses their values as indexes into
// its name arrays, and the job loop casts a draw from 0 to 3 to a Form.
enum class Kind { kRegular, kSparse, kPipe, kProc };
enum class Form { kNamed, kTemp, kInPlace, kAlias };

// Holds each number twice, as the word passed on the command line and as the value the model
// computes with. When a word does not fit, its value stays 0 and means nothing, so the fits flags
// must be looked at first.
struct Job {
  Kind kind;
  Form form;
  std::string bytes;  // what the source holds
  std::string offset_word, count_word;
  bool offset_fits = true, count_fits = true;
  int64_t offset = 0, count = 0;
};

// Keep the member order: the model returns some of these as brace lists such as {244, outside, "",
// false}.
struct Expected {
  int status = 0;
  std::string tail;  // stdout after the banner
  std::string output;
  bool output_made = false;
};

// The model: a few lines of slicing over the promises of the manual page.
Expected model(const Job& job, const std::string& source_word) {
  Expected e;
  const bool temp_form = job.form == Form::kTemp;
  const bool asked = job.form == Form::kInPlace || job.form == Form::kAlias;
  // Range errors come before anything else, and the count wins: if neither word fits, the message
  // names the count.
  if (!job.count_fits || !job.offset_fits) {
    e.status = 245;
    e.tail = "SNIPX ERROR: number " + (job.count_fits ? job.offset_word : job.count_word) +
             " out of range\n";
    return e;
  }
  if (job.offset == 0 && job.count == 0) {
    e.status = temp_form ? 254 : 252;
    e.tail = "SNIPX ERROR: zero count and offset - nothing to do\n";
    return e;
  }
  const int64_t size = static_cast<int64_t>(job.bytes.size());
  const bool known = job.kind == Kind::kRegular || job.kind == Kind::kSparse;
  const std::string outside = "SNIPX ERROR: range outside file " + source_word + "\n";
  // A pipe or a /proc file has no size to count back from, so a negative number is refused here
  // even though the model itself knows how many bytes there are.
  if (!known && (job.offset < 0 || job.count < 0)) return {244, outside, "", false};
  // A negative offset counts from the end: with 100 bytes, -7 starts at 93, while -101 gives -1
  // and is outside.
  int64_t start = job.offset < 0 ? size + job.offset : job.offset;
  if (start < 0) return {244, outside, "", false};
  int64_t n;
  if (job.count > 0) {
    n = job.count;
  } else if (job.count < 0) {
    // A negative count stops that many bytes before the end. With 100 bytes, offset 10 and count
    // -20, the end is 80 and n is 70. An end equal to the start is allowed and copies 0 bytes.
    if (size + job.count < start) return {244, outside, "", false};
    n = size + job.count - start;
  } else {
    // A start exactly at the end gives 0 bytes and succeeds. One past it, n is 1 with nothing
    // available, which leads to the short-source branch below.
    n = start > size ? 1 : size - start;  // past the end, "to the end" runs short
  }

  e.output_made = true;
  if (asked) {
    e.tail = "SNIPX WARNING: destination file " + std::string(job.form == Form::kAlias ? "./src.bin" : "src.bin") +
             " already exists, overwrite it? [y/n] ";
  }
  e.tail += "blocks copied [4kB]:";
  const int64_t available = std::max<int64_t>(0, size - start);
  // A short source still leaves what could be read: 100 bytes, start 93 and count 16 give status
  // 249 and an output of 7 bytes. The test of start against size is needed because substr throws
  // when the position lies past the end.
  if (n > available) {
    e.status = 249;
    e.tail += "SNIPX ERROR: unexpected EOF (or read error) file " + source_word + "\n";
    if (start < size) e.output = job.bytes.substr(static_cast<size_t>(start));
    return e;
  }
  e.output = job.bytes.substr(static_cast<size_t>(start), static_cast<size_t>(n));
  e.tail += "\ndone...\n" + std::to_string(n) + " Bytes has been copied from source file at offset " +
            std::to_string(start) + "\n";
  return e;
}

// A number word: its value written in decimal, hexadecimal or octal, or a
// word too large for 64 bits.
void make_word(std::mt19937_64& rng, int64_t size, std::string* word, int64_t* value, bool* fits) {
  // Fourteen choices, mostly values at or next to the edges of the source; 13 falls to the
  // default, half the size.
  std::uniform_int_distribution<int> pick(0, 13);
  int64_t v = 0;
  switch (pick(rng)) {
    case 0: v = 0; break;
    case 1: v = static_cast<int64_t>(rng() % 16); break;
    case 2: v = size; break;
    case 3: v = size - 1; break;
    case 4: v = size + 1; break;
    // Adding 2 keeps the divisor above zero for an empty source and lets the value reach size + 1.
    case 5: v = static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 2)); break;
    case 6: v = -static_cast<int64_t>(rng() % 16); break;
    case 7: v = -size; break;
    case 8: v = -size - 1; break;
    case 9: v = -static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 2)); break;
    // One byte before, on or after a multiple of 4096, from -1 to 12289.
    case 10: v = 4096 * static_cast<int64_t>(rng() % 4) + static_cast<int64_t>(rng() % 3) - 1; break;
    // The shift keeps the value below 2^62, so the model's sums with the size cannot overflow.
    case 11: v = static_cast<int64_t>(rng() >> 2); break;  // far past any end
    // With the minus sign this is one below the smallest 64-bit value, so both spellings are out
    // of range; -9223372036854775808 would still fit.
    case 12:
      *word = (rng() % 2 ? "-" : "") + std::string("9223372036854775809");
      *fits = false;
      return;
    default: v = size / 2; break;
  }
  *value = v;
  *fits = true;
  const char* sign = v < 0 ? "-" : "";
  // Negating in unsigned arithmetic is defined for any negative value, the smallest included.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[64];
  switch (rng() % 3) {
    case 0: snprintf(buf, sizeof buf, "%s%" PRIu64, sign, magnitude); break;
    case 1: snprintf(buf, sizeof buf, "%s0x%" PRIx64, sign, magnitude); break;
    // The leading 0 marks octal: 8 becomes 010, and -8 becomes -010.
    default: snprintf(buf, sizeof buf, "%s0%" PRIo64, sign, magnitude); break;
  }
  *word = buf;
}

std::string describe(const Job& job) {
  const char* kinds[] = {"regular", "sparse", "pipe", "proc"};
  const char* forms[] = {"named", "OUTPUT.TMP", "in place", "./alias"};
  return std::string(kinds[static_cast<int>(job.kind)]) + " source of " + std::to_string(job.bytes.size()) +
         " bytes, " + forms[static_cast<int>(job.form)] + ", offset " + job.offset_word + ", count " +
         job.count_word;
}

// An unset or empty variable gives the fallback, but text that is not a number gives 0, which for
// the job count means no jobs run.
unsigned long env_number(const char* name, unsigned long fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? strtoul(text, nullptr, 10) : fallback;
}

TEST(Differential, RandomJobsAgreeWithTheModel) {
  if (harness::under_wine()) GTEST_SKIP() << "its jobs read Unix pipes and /proc files";
  const unsigned long jobs = env_number("SNIPX_DIFF_JOBS", 3000);
  const unsigned long seed = env_number("SNIPX_DIFF_SEED", 20261222);
  // One generator feeds all the jobs in turn, so repeating job i means running from job 0 with the
  // same seed, and an added or removed draw changes the jobs after it.
  std::mt19937_64 rng(seed);
  const std::string proc = harness::read_file("/proc/version");
  const size_t sizes[] = {0, 1, 2, 7, 100, 4095, 4096, 4097, 8191, 8192, 8193, 65536, (3 << 20) + 5};
  unsigned long failures = 0, left_out = 0, left_out_in_place = 0;
  // Only a terminal answers y: without one the jobs in place are left out.
  const std::string no_terminal = harness::skip_unless_terminal();
  // A pipe is read as /dev/stdin, a link through /proc/self/fd.
  const std::string no_proc = harness::skip_unless_proc("/dev/stdin or /proc/version");
  std::map<size_t, std::string> patterns;  // making 3 MiB of pattern per job would dominate

  for (unsigned long i = 0; i < jobs && failures < 5; ++i) {
    Job job;
    unsigned k = static_cast<unsigned>(rng() % 10);
    // Out of ten draws, six are regular, one sparse, two pipes and one /proc.
    job.kind = k < 6 ? Kind::kRegular : k < 7 ? Kind::kSparse : k < 9 ? Kind::kPipe : Kind::kProc;
    const bool regular = job.kind == Kind::kRegular || job.kind == Kind::kSparse;
    job.form = regular ? static_cast<Form>(rng() % 4) : Form::kNamed;
    if (job.kind == Kind::kProc) {
      job.bytes = proc;
    } else if (job.kind == Kind::kSparse) {
      // At least one byte, since the extents below take a remainder by the size.
      job.bytes.assign(static_cast<size_t>(1 + rng() % (6 << 20)), '\0');
    } else {
      size_t n = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
      auto [at, made] = patterns.try_emplace(n);
      if (made) at->second = harness::pattern(n, static_cast<unsigned>(n));
      job.bytes = at->second;
    }
    const int64_t size = static_cast<int64_t>(job.bytes.size());
    make_word(rng, size, &job.offset_word, &job.offset, &job.offset_fits);
    make_word(rng, size, &job.count_word, &job.count, &job.count_fits);

    // Skipping here does not shift later jobs, because pipe and /proc jobs draw nothing more from
    // the generator.
    if (!regular && !no_proc.empty()) {
      ++left_out;
      continue;
    }

    TempDir dir;
    std::string source_word = "src.bin";
    RunOptions options = harness::in_dir(dir);
    if (job.kind == Kind::kSparse) {
      // Data in a few places, holes between.
      int fd = ::open((dir / "src.bin").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      // Sets the full length first; what is not written afterwards reads as zeros, matching the
      // zero bytes in job.bytes.
      ASSERT_EQ(ftruncate(fd, size), 0);
      for (int extent = 0; extent < 3; ++extent) {
        size_t at = static_cast<size_t>(rng() % static_cast<uint64_t>(size));
        // The length is cut at the end of the file so that the extent cannot make it grow. Extents
        // may overlap; the later one wins in both the file and job.bytes.
        std::string data = harness::pattern(std::min<size_t>(70000, job.bytes.size() - at), static_cast<unsigned>(extent));
        job.bytes.replace(at, data.size(), data);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
      }
      close(fd);
    } else if (job.kind == Kind::kRegular) {
      harness::write_file(dir / "src.bin", job.bytes);
    } else if (job.kind == Kind::kPipe) {
      source_word = "/dev/stdin";
      options.has_stdin_data = true;
      options.stdin_data = job.bytes;
    } else {
      source_word = "/proc/version";
    }

    std::vector<std::string> args = {source_word};
    if (job.form == Form::kNamed) args.push_back("out.bin");
    if (job.form == Form::kInPlace) args.push_back("src.bin");
    if (job.form == Form::kAlias) args.push_back("./src.bin");
    args.push_back(job.offset_word);
    args.push_back(job.count_word);
    if (job.form == Form::kInPlace || job.form == Form::kAlias) {
      // This check comes after the source is made, so a sparse job has already taken its draws and
      // the following jobs are the same with or without a terminal.
      if (!no_terminal.empty()) {
        ++left_out;
        ++left_out_in_place;
        continue;
      }
      options.terminal = true;
      options.keys = "y";
    }

    const Expected want = model(job, source_word);
    harness::RunResult r = harness::run(args, options);

    // Where the range must be, and what must stand beside it.
    std::vector<std::string> files;
    std::string output_name;
    if (regular) files.push_back("src.bin");
    // Only a successful job replaces the source. After a short read (249) the source keeps its
    // bytes and the partial output is expected in OUTPUT.TMP.
    const bool replaced = (job.form == Form::kInPlace || job.form == Form::kAlias) && want.status == 0;
    if (want.output_made) {
      output_name = job.form == Form::kNamed ? "out.bin" : replaced ? "src.bin" : "OUTPUT.TMP";
      if (output_name != "src.bin") files.push_back(output_name);
    }
    // The comparison with the directory listing depends on order, and src.bin was pushed first.
    std::sort(files.begin(), files.end());

    bool ok = r.status == want.status && after_banner(r.out) == want.tail && r.err.empty() &&
              harness::list_dir(dir.path()) == files && !r.timed_out;
    // Contents are compared only once the listing agrees, so the files read here are known to
    // exist.
    if (ok && want.output_made) ok = harness::read_file(dir / output_name) == want.output;
    if (ok && regular && !replaced) ok = harness::read_file(dir / "src.bin") == job.bytes;
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "job " << i << " of seed " << seed << ": " << describe(job) << "\n  status "
                    << r.status << ", wanted " << want.status << "\n  stdout " << after_banner(r.out)
                    << "  wanted " << want.tail;
    }
  }
  std::printf("differential: %lu jobs from seed %lu, %lu disagreed, %lu left out\n", jobs, seed, failures,
              left_out);
  // The jobs that could run have been checked by now; the skip reports the rest, with a reason for
  // each group.
  if (left_out == 0) return;
  std::string why;
  if (left_out_in_place > 0)
    why = std::to_string(left_out_in_place) + " jobs in place left out: the in-place form " + no_terminal;
  if (left_out > left_out_in_place)
    why += (why.empty() ? "" : "; ") + std::to_string(left_out - left_out_in_place) +
           " jobs from a pipe or /proc left out: each " + no_proc;
  GTEST_SKIP() << why;
}

}  // namespace
