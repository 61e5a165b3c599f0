#include "driver/confirm.h"

#include "platform/files.h"
#include "platform/text.h"
#include "driver/messages.h"

#include <cstdio>
#include <string>

bool confirm_overwrite(platform::Terminal& term, const char* destination_file) {
  if (!platform::name_exists(destination_file)) return true;

  platform::begin_key_read(term);
  // Keys typed before the question is shown anywhere are dropped. When
  // stdout goes elsewhere (a log), the terminal shows the question too, or
  // the wait for the key would look like a hang.
  platform::discard_typeahead(term);
  const std::string question = overwrite_question(destination_file);
  platform::write_text(question);
  std::fflush(stdout);
  if (!term.shows_stdout) platform::write_terminal(term, question.data(), question.size());
  int key = platform::read_key(term);
  platform::write_terminal(term, "\n", 1);
  return key >= 0 && (key & ~0x20) == 'Y';
}
