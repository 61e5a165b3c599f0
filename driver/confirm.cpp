#include "driver/confirm.h"

#include "console/files.h"
#include "console/text.h"
#include "driver/status.h"

#include <cstdio>
#include <string>

#include <unistd.h>

bool confirm_overwrite(console::Terminal& term, const char* destination_file) {
  bool exists = false;
  int probe = console::probe_existing(destination_file, &exists);
  if (!exists) return true;

  const char kQuestion[] = "SNIPX WARNING: destination file %s already exists, overwrite it? [y/n] ";
  console::begin_key_read(term);
  // Keys typed before the question is on the terminal are dropped just before
  // it appears there. When stdout goes elsewhere (a log), the terminal shows
  // the question too, or the wait for the key would look like a hang.
  const std::string question = format_named(kQuestion, destination_file);
  if (term.shows_stdout) console::discard_typeahead(term);
  console::write_text(question);
  std::fflush(stdout);
  if (!term.shows_stdout) {
    console::discard_typeahead(term);
    console::write_terminal(term, question.data(), question.size());
  }
  int key = console::read_key(term);
  console::write_terminal(term, "\n", 1);
  if (probe >= 0) ::close(probe);
  return key >= 0 && (key & ~0x20) == 'Y';
}
