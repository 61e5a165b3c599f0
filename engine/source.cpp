#include "engine/source.h"

#include "platform/replace.h"

bool open_source(const std::string& path, Source* source) {
  source->name = path;
  if (!platform::open_directory_of(path, &source->dir)) return false;
  source->fd = platform::open_source(source->dir, path);
  if (!source->fd.is_open()) return false;
  // A directory holds no bytes to copy. A pipe on Windows has no identity
  // to give; nothing is replaced by it, nor found to be it.
  if (!platform::read_file_facts(source->fd.get(), &source->facts) ||
      source->facts.kind == platform::FileKind::kDirectory) {
    source->fd.reset();
    return false;
  }
  return true;
}

namespace {

bool names_source(const Source& source, bool found, const platform::FileId& id) {
  return found && id == source.facts.id;
}

}  // namespace

bool leads_to_source(const Source& source, const std::string& path) {
  platform::FileId id;
  return names_source(source, platform::path_file_id(path.c_str(), &id), id);
}

bool is_source_in(const Source& source, const platform::Directory& dir, const std::string& path) {
  platform::FileId id;
  return names_source(source, platform::file_id_in(dir, path, &id), id);
}
