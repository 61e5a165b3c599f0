#include "engine/source.h"

#include <unistd.h>

bool open_source(const std::string& path, Source* source) {
  source->name = path;
  if (!platform::open_directory_of(path, &source->dir)) return false;
  source->fd = platform::open_source(source->dir, path);
  if (source->fd < 0) return false;
  // A directory holds no bytes to copy. A pipe on Windows has no identity
  // to give; nothing is replaced by it, nor found to be it.
  if (!platform::read_file_facts(source->fd, &source->facts) ||
      source->facts.kind == platform::FileKind::kDirectory) {
    close_source_file(*source);
    return false;
  }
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
