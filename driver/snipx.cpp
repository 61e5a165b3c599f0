// The entry routine of snipx: opens the source (and its directory with it),
// reads the words, asks before an existing file is overwritten, then takes
// the output through its life (engine/output.h): open, copy, seal, the
// report, publish; abandon on any failure. One step per stage, each failure
// an early return with its own status.
//
//   snipx source_file offset count                    range into OUTPUT.TMP
//   snipx source_file destination_file offset count   range into the destination
//
// Where snipx deliberately goes its own way (64-bit values, negative offsets,
// the safe replacement, the terminal-only question, ...) is listed once, in
// doc/design.md's decisions.
#include "driver/snipx.h"

#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "driver/confirm.h"
#include "driver/numbers.h"
#include "driver/messages.h"
#include "engine/copy.h"
#include "engine/output.h"
#include "engine/range.h"
#include "engine/source.h"

namespace {

// The state of one run, and its way out on a failure. The source is open
// from before the question to the end of the run (on Windows, to just
// before it is replaced), and closes with the job, after the output, which
// is declared after it and so ends first.
struct Job {
  bool named = false;  // the four-word form
  MessageNames names;
  Source source;
  Output out;
  platform::Terminal term;

  ~Job() { platform::close_terminal(term); }

  int fail(Status status) {
    out.abandon(status);
    // The output's "cannot create" has a status of its own in each form, as
    // the empty job has.
    if (status == Status::kCannotCreate && !named) status = Status::kCannotCreateTemp;
    names.output = out.shown();
    names.target = out.shown_target();
    return report_failure(status, names);
  }
};

}  // namespace

int snipx_main(int argc, char** argv) {
  platform::open_standard_streams();
  platform::make_stdout_wait();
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
  job.named = named;
  job.names.source = source_file;
  if (!open_source(source_file, &job.source)) return job.fail(Status::kSourceMissing);

  int64_t count = 0, offset = 0;
  for (const auto& [word, value] : {std::pair{count_word, &count}, {offset_word, &offset}}) {
    if (!read_number(word, value)) {
      job.names.word = word;
      return job.fail(Status::kNumberOutOfRange);
    }
  }
  if (count == 0 && offset == 0) return job.fail(named ? Status::kEmptyJob : Status::kEmptyJobTemp);

  // A range already outside the source is refused before anything is asked.
  Range range;
  if (Status s = resolve_range(offset, count, job.source.facts.length, &range); s != Status::kOk)
    return job.fail(s);

  // Where the range goes is settled before the question: a link to the
  // source asked about is the source it led to then.
  job.out.settle(job.source, destination_file);
  job.term = platform::open_terminal();
  if (named && !confirm_overwrite(job.term, destination_file)) return job.fail(Status::kDeclined);

  // A reader of stdout that has gone ends the run now, before a file is
  // touched; from here on the job runs to its end whoever reads, and ends
  // with its own status whatever the file-size limit.
  std::fflush(stdout);
  platform::ignore_broken_stdout();
  platform::ignore_file_size_limit();
  // The range is the source's as the copy finds it: what a writer appended
  // while the question waited is copied too, and an end counted back from
  // is the end it has now. One that no longer fits is refused before the
  // output is touched.
  job.source.facts.length = job.out.start_copy(job.source);
  if (Status s = resolve_range(offset, count, job.source.facts.length, &range); s != Status::kOk)
    return job.fail(s);
  if (Status s = job.out.open(job.source); s != Status::kOk) return job.fail(s);
  print_progress_header();
  const Copied copied = copy_range(job.source, range, job.out, job.term);
  if (copied.status != Status::kOk) return job.fail(copied.status);
  if (Status s = job.out.seal(job.source); s != Status::kOk) return job.fail(s);
  print_report(copied.bytes, range.offset);
  if (Status s = job.out.publish(job.source); s != Status::kOk) return job.fail(s);
  return 0;
}
