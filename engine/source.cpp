#include "engine/source.h"

#include <unistd.h>

bool open_source(const std::string& path, Source* source) {
  source->name = path;
  if (!platform::open_directory_of(path, &source->dir)) return false;
  source->fd = platform::open_source(source->dir, path);
  if (source->fd < 0) return false;
  source->regular = platform::is_regular_file(source->fd);
  // A pipe on Windows has no identity to give; nothing is replaced by
  // it, nor found to be it.
  platform::file_id(source->fd, &source->id);
  return true;
}

void close_source_file(Source& source) {
  if (source.fd >= 0) ::close(source.fd);
  source.fd = -1;
}

void close_source(Source& source) {
  close_source_file(source);
  platform::close_directory(source.dir);
}
