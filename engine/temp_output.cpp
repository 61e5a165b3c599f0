/*
 * Opens the file a range is written to, beside the source or destination, and later renames it
 * over its target or drops it. Both openers go through open_temp, which fills the shared Output;
 * its replace field names the file to rename over, and unique tells discard_output whether the
 * file may be removed.
 */
#include "engine/temp_output.h"

#include <unistd.h>

#include "console/files.h"

namespace {

const char kTempName[] = "OUTPUT.TMP";

bool open_temp(const std::string& beside, int source_fd, Output* out) {
  out->name = make_temp_path(beside, console::path_separators());
  out->temp_file = out->name;
  int fd = console::open_private_output(out->name.c_str());
  if (fd < 0) return false;

  // Compared by identity, since another path can lead to the same file, and before set_length
  // empties it.
  console::FileId temp_id, source_id;
  if (console::file_id(fd, &temp_id) && console::file_id(source_fd, &source_id) &&
      temp_id == source_id) {
    // Truncating would destroy the bytes about to be read.
    ::close(fd);
    fd = console::create_unique_beside(out->name, &out->temp_file);
    if (fd < 0) return false;
    out->unique = true;
    out->replace = out->name;
  } else if (!console::set_length(fd, 0)) {
    ::close(fd);
    return false;
  }
  out->fd = fd;
  return true;
}

}  // namespace

std::string make_temp_path(const std::string& path, const char* separators) {
  for (const char* sep = separators; *sep != '\0'; ++sep) {
    size_t at = path.rfind(*sep);
    // For "/a" the part before the separator is empty, which gives "/OUTPUT.TMP", still in the
    // root.
    if (at != std::string::npos) return path.substr(0, at) + "/" + kTempName;
  }
  return kTempName;
}

void discard_output(Output& out) {
  if (out.fd >= 0) ::close(out.fd);
  out.fd = -1;
  // A plain OUTPUT.TMP stays; resetting both fields makes a second call do nothing.
  if (out.unique) console::remove_file(out.temp_file);
  out.unique = false;
}

bool open_temp_output(const std::string& beside, int source_fd, Output* out) {
  if (!open_temp(beside, source_fd, out)) return false;
  // The file takes the source's place: it keeps the source's owner and mode.
  if (!out->replace.empty()) console::copy_owner_and_mode(source_fd, out->fd);
  return true;
}

Status open_in_place(const std::string& destination, int source_fd, Output* out) {
  // Renaming over a device node or a FIFO would replace the node, not its
  // contents.
  if (!console::is_regular_file(source_fd)) return Status::kCannotDelete;
  if (!open_temp(destination, source_fd, out)) return Status::kCannotCreate;
  // Set in both cases: open_temp leaves it empty unless OUTPUT.TMP is the source.
  out->replace = destination;
  console::copy_owner_and_mode(source_fd, out->fd);
  return Status::kOk;
}

Status complete_replacement(Output& out) {
  if (console::replace_file(out.temp_file, out.replace)) return Status::kOk;
  discard_output(out);
  return Status::kCannotRename;
}
