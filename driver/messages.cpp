/*
 * Turns a run's outcome into text on standard output and an exit value. A status selects a row of
 * a constant table, the row says which of the caller's names goes into its text, and
 * report_failure joins the two, so the names must be filled in before it is called. The other
 * texts are constants outside the table, each written or built by a small function of its own.
 */
#include "driver/messages.h"

#include <cinttypes>
#include <cstdio>

#include "build_info.h"
#include "platform/metadata.h"
#include "platform/text.h"

namespace {

// Every text carries its own newlines, and is written as it stands.
const char kBanner[] = "\nSNIPX %s - copies a range of bytes out of a file\n";
// __TIME__ and __DATE__ are those of this source file's own compilation, so they stay the same
// when only other sources are rebuilt.
const char kBuildLine[] = "Compiled by %s %s at %s, %s\n";
const char kUsage[] =
    "\nSyntax: SNIPX source_file, destination_file, offset (Bytes), count (Bytes)\n"
    "Use count=0 for copying until EOF(source_file) - autocount.\n"
    "Hexa-numbers with \"0x\" prefix are allowed.\n"
    "If destination_file is not specified then file OUTPUT.TMP will be created.\n"
    "Source file name can be same as destination file name.\n"
    "SNIPX will ask you before rewriting potential existing files.\n";

const char kQuestion[] = "SNIPX WARNING: destination file %s already exists, overwrite it? [y/n] ";
const char kProgressHeader[] = "blocks copied [4kB]:";
// The leading newline ends the row of dots where the terminal shows stdout, since copy_range
// writes no newline of its own there.
const char kReport[] = "\ndone...\n%" PRId64 " Bytes has been copied from source file at offset %" PRId64 "\n";

// A row with Subject::kNone is written by fputs, so its text can hold no %s; a row with any other
// subject goes through snprintf with exactly one string. The statuses that share a wording keep
// separate rows because each gives its own exit value.
const StatusEntry kStatusTable[] = {
    {Status::kOk, Subject::kNone, nullptr},
    {Status::kSourceMissing, Subject::kSource, "SNIPX ERROR: file %s not exist (or read error)\n"},
    {Status::kEmptyJobTemp, Subject::kNone, "SNIPX ERROR: zero count and offset - nothing to do\n"},
    {Status::kCannotCreateTemp, Subject::kOutput, "SNIPX ERROR: cannot create file %s\n"},
    {Status::kEmptyJob, Subject::kNone, "SNIPX ERROR: zero count and offset - nothing to do\n"},
    {Status::kDeclined, Subject::kNone, nullptr},
    {Status::kCannotCreate, Subject::kOutput, "SNIPX ERROR: cannot create file %s\n"},
    {Status::kShortSource, Subject::kSource,
     "SNIPX ERROR: unexpected EOF (or read error) file %s\n"},
    {Status::kWriteError, Subject::kOutput, "SNIPX ERROR: unexpected write error to file %s\n"},
    {Status::kCannotDeleteSource, Subject::kSource, "SNIPX ERROR: cannot delete source file %s\n"},
    {Status::kCannotRename, Subject::kTarget,
     "SNIPX ERROR: cannot rename temporary file OUTPUT.TMP to %s\n"},
    {Status::kNumberOutOfRange, Subject::kWord, "SNIPX ERROR: number %s out of range\n"},
    {Status::kRangeOutsideFile, Subject::kSource, "SNIPX ERROR: range outside file %s\n"},
    {Status::kCannotKeepAccess, Subject::kSource,
     "SNIPX ERROR: cannot keep the access control list of file %s, file left as it was\n",
     "SNIPX ERROR: cannot replace file %s in place under Wine, which shows a program no Unix permissions; "
     "file left as it was: cut the range into another name, then move it\n"},
};

}  // namespace

// Formats twice: the first call only measures, the second fills. With "SNIPX ERROR: cannot create
// file %s\n" and the name a.bin, size is 38 and the second call may write 39 bytes, the last being
// the terminator that std::string already keeps past its end. A formatting error gives an empty
// string.
std::string format_named(const char* format, const std::string& name) {
  int size = std::snprintf(nullptr, 0, format, name.c_str());
  if (size < 0) return std::string();
  std::string text(static_cast<size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, format, name.c_str());
  return text;
}

void print_named(const char* format, const std::string& name) {
  platform::write_text(format_named(format, name));
}

const StatusEntry* status_table(size_t* size) {
  *size = sizeof kStatusTable / sizeof kStatusTable[0];
  return kStatusTable;
}

const StatusEntry& status_entry(Status status) {
  for (const StatusEntry& entry : kStatusTable)
    if (entry.status == status) return entry;
  // A status without a row gets the kOk row, which has no text: report_failure then prints nothing
  // but still returns the status's own number.
  return kStatusTable[0];
}

void print_banner() {
  std::printf(kBanner, kVersion);
  std::printf(kBuildLine, kCompilerName, kCompilerVersion, __TIME__, __DATE__);
}

void print_usage() {
  std::fputs(kUsage, stdout);
}

std::string overwrite_question(const std::string& destination_file) {
  return format_named(kQuestion, destination_file);
}

void print_progress_header() {
  std::fputs(kProgressHeader, stdout);
  std::fflush(stdout);
}

void print_report(int64_t bytes, int64_t offset) {
  std::printf(kReport, bytes, offset);
  std::fflush(stdout);
}

int report_failure(Status status, const MessageNames& names) {
  const StatusEntry& entry = status_entry(status);
  // The system is asked about permissions only when the row has a second text.
  const char* format =
      entry.format_unshown != nullptr && !platform::shows_permissions() ? entry.format_unshown : entry.format;
  if (format != nullptr) {
    const std::string* name = nullptr;
    switch (entry.subject) {
      case Subject::kNone: break;
      case Subject::kSource: name = &names.source; break;
      case Subject::kOutput: name = &names.output; break;
      case Subject::kTarget: name = &names.target; break;
      case Subject::kWord: name = &names.word; break;
    }
    if (name != nullptr)
      print_named(format, *name);
    else
      std::fputs(format, stdout);
  }
  std::fflush(stdout);
  return static_cast<int>(status);
}
