#include "driver/confirm.h"

#include "console/files.h"
#include "driver/status.h"

#include <cstdio>

#include <unistd.h>

bool confirm_overwrite(console::Terminal& term, const char* destination_file) {
  bool exists = false;
  int probe = console::probe_existing(destination_file, &exists);
  if (!exists) return true;

  console::begin_key_read(term);
  print_named("SNIPX WARNING: destination file %s already exists, overwrite it? [y/n] ",
              destination_file);
  std::fflush(stdout);
  int key = console::read_key(term);
  console::write_terminal(term, "\n", 1);
  if (probe >= 0) ::close(probe);
  return key >= 0 && (key & ~0x20) == 'Y';
}
