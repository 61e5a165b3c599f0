// The entry routine of snipx: reads the words, opens the source, settles the
// output (asking before an existing file is overwritten), copies the range
// and, in place, puts it over the source. One step per stage, each failure an
// early return with its own status.
//
//   snipx source_file offset count                    range into OUTPUT.TMP
//   snipx source_file destination_file offset count   range into the destination
//
// Where snipx deliberately goes its own way (64-bit values, negative offsets,
// the safe replacement, the terminal-only question, ...) is listed once, in
// doc/design.md's decisions.
#include "driver/snipx.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "build_info.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "driver/confirm.h"
#include "driver/numbers.h"
#include "driver/messages.h"
#include "engine/copy.h"
#include "engine/output.h"
#include "engine/range.h"

namespace {


void print_banner() {
  std::printf("\nSNIPX %s - copies a range of bytes out of a file\n", kVersion);
  std::printf("Compiled by %s %s at %s, %s\n", kCompilerName, __VERSION__, __TIME__, __DATE__);
}

// The same file under another name: ./f, an absolute path, a hard link, a
// symbolic link.
bool names_source(const char* destination_file, int source_fd) {
  platform::FileId source_id, destination_id;
  return platform::file_id(source_fd, &source_id) &&
         platform::path_file_id(destination_file, &destination_id) &&
         source_id == destination_id;
}

// The state of one run, and its way out on a failure.
struct Job {
  MessageNames names;
  Source source;
  Output out;
  platform::Terminal term;

  ~Job() {
    if (source.fd >= 0) ::close(source.fd);
    settle_output(out);
    platform::close_terminal(term);
  }

  int fail(Status status) {
    if (source.fd >= 0) ::close(source.fd);
    source.fd = -1;
    settle_output(out);
    names.output = out.name;
    names.target = out.target;
    return report_failure(status, names);
  }
};

}  // namespace

int snipx_main(int argc, char** argv) {
  platform::open_standard_streams();
  print_banner();
  if (argc != 4 && argc != 5) {
    print_usage();
    return 0;
  }
  const bool named = argc == 5;
  const char* source_file = argv[1];
  const char* destination_file = named ? argv[2] : nullptr;
  const char* offset_word = argv[named ? 3 : 2];
  const char* count_word = argv[named ? 4 : 3];

  Job job;
  job.names.source = source_file;
  job.source.fd = platform::open_source(source_file);
  if (job.source.fd < 0) return job.fail(Status::kSourceMissing);

  int64_t count = 0, offset = 0;
  for (const auto& [word, value] : {std::pair{count_word, &count}, {offset_word, &offset}}) {
    if (!read_number(word, value)) {
      job.names.word = word;
      return job.fail(Status::kNumberOutOfRange);
    }
  }
  if (count == 0 && offset == 0) return job.fail(named ? Status::kEmptyJob : Status::kEmptyJobTemp);

  job.source.length = platform::file_length(job.source.fd);
  job.source.regular = platform::is_regular_file(job.source.fd);
  Range range;
  if (Status s = resolve_range(offset, count, job.source.length, &range); s != Status::kOk)
    return job.fail(s);

  job.term = platform::open_terminal();
  if (named && !confirm_overwrite(job.term, destination_file)) return job.fail(Status::kDeclined);

  // A reader of stdout that has gone ends the run now, before a file is
  // touched; from here on the job runs to its end whoever reads.
  std::fflush(stdout);
  platform::ignore_broken_stdout();
  if (!named) {
    if (!open_temp_output(source_file, job.source.fd, &job.out))
      return job.fail(Status::kCannotCreateTemp);
  } else {
    if (std::strcmp(source_file, destination_file) == 0 ||
        names_source(destination_file, job.source.fd)) {
      if (Status s = open_in_place(destination_file, job.source.fd, &job.out); s != Status::kOk)
        return job.fail(s);
    } else {
      job.out.name = destination_file;
      job.out.fd = platform::open_named_output(destination_file);
      if (job.out.fd < 0) return job.fail(Status::kCannotCreate);
      job.out.regular = platform::is_regular_file(job.out.fd);
    }
  }

  print_progress_header();
  const Copied copied = copy_range(job.source, range, job.out, job.term);
  if (copied.status != Status::kOk) return job.fail(copied.status);
  print_report(copied.bytes, range.offset);

  if (!job.out.temp_file.empty()) {
    if (Status s = complete_output(job.out); s != Status::kOk) return job.fail(s);
  }
  return 0;
}
