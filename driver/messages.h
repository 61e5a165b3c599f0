// Each text snipx writes but the progress dots: the banner, the usage, the
// question, the progress header, the report, and the message that goes with
// each exit status. The statuses' messages are kept in one table, in the
// order of the statuses; each other text in the call that writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/status.h"

// The name a message shows.
enum class Subject {
  kNone,
  kSource,   // source_file as typed
  kOutput,   // the output name for messages: the temporary path or destination_file
  kTarget,   // the name a temporary file replaces
  kWord,     // a number word as typed
};

struct StatusEntry {
  Status status;
  Subject subject;
  const char* format;  // printf format with one %s, or plain text, ending in its newline; nullptr for none
  // The message instead where the system shows no program what a file
  // grants (platform::shows_permissions); nullptr where it is the same.
  const char* format_unshown = nullptr;
};

const StatusEntry& status_entry(Status status);

// The whole table, in the order of the statuses: the manual's EXIT STATUS
// is checked against it.
const StatusEntry* status_table(size_t* size);

// The names a message may show, filled in as the run learns them.
struct MessageNames {
  std::string source;
  std::string output;
  std::string target;
  std::string word;
};

// A printf format with one %s, filled in with a file name or a word.
std::string format_named(const char* format, const std::string& name);

// Writes format_named's text to standard output; the name shows as typed, on
// a console as well.
void print_named(const char* format, const std::string& name);

// The banner and the build line that open every run.
void print_banner();

// The six lines shown for a wrong number of words.
void print_usage();

// The question asked before an existing destination is overwritten; it ends
// in a blank, without a newline.
std::string overwrite_question(const std::string& destination_file);

// The header that the progress dots follow, written before the copy begins
// and flushed before the first dot reaches the terminal.
void print_progress_header();

// The report of a finished copy: its bytes and the offset it started from.
void print_report(int64_t bytes, int64_t offset);

// Writes the status's message to standard output and returns the status as
// the process's exit value.
int report_failure(Status status, const MessageNames& names);
