#include "engine/output.h"

#include <unistd.h>

#include "platform/files.h"
#include "platform/metadata.h"
#include "platform/replace.h"
#include "platform/signals.h"

namespace {

const char kTempName[] = "OUTPUT.TMP";

bool close_checked(int& fd) {
  bool closed = ::close(fd) == 0;
  fd = -1;
  return closed;
}

// The private file has a name the user sees now, or is gone.
void forget_private(Output& out) {
  platform::release_private_file();
  out.temp_file.clear();
  platform::close_directory(out.dir);
}

// Creates the private file for the job, once OUTPUT.TMP, where it goes
// should the job fail, has been found usable.
bool open_private(const std::string& beside, int source_fd, Output* out) {
  out->name = make_temp_path(beside, platform::path_separators(), platform::drive_prefix_length(beside));
  if (!platform::open_directory_of(out->name, &out->dir)) return false;
  // In a directory that keeps every name, the file could neither take its
  // name nor go again.
  if (platform::is_append_only(out->dir) || !platform::can_replace_at(out->dir, out->name.c_str())) {
    platform::close_directory(out->dir);
    return false;
  }
  platform::FileId temp_id, source_id;
  out->temp_is_source = platform::file_id_in(out->dir, out->name, &temp_id) &&
                        platform::file_id(source_fd, &source_id) && temp_id == source_id;
  platform::hold_signals();
  out->fd = platform::create_private(out->dir, out->name, &out->temp_file);
  if (out->fd >= 0) platform::guard_private_file(out->dir, out->temp_file);
  platform::let_signals_through();
  // A file of our own making: regular, without asking.
  out->regular = out->fd >= 0;
  if (out->regular) return true;
  platform::close_directory(out->dir);
  return false;
}

// The private file goes. Where the directory will not let it, it keeps
// nothing of the range.
void drop_private(Output& out) {
  if (!platform::remove_file(out.dir, out.temp_file) && out.fd >= 0) platform::set_length(out.fd, 0);
  if (out.fd >= 0) ::close(out.fd);
  out.fd = -1;
  forget_private(out);
}

// A private file that did not reach its target keeps what it holds under
// OUTPUT.TMP, where the messages say it is; but never over the source, which
// must stay whole, and never with more access than the source's ACL gave.
// Where the name cannot be taken the file goes.
void publish_as_temp(Output& out) {
  if (out.temp_is_source || !out.access_kept ||
      platform::replace_file(out.dir, out.temp_file, out.name, -1, false) != platform::Replaced::kDone) {
    drop_private(out);
    return;
  }
  if (out.fd >= 0) ::close(out.fd);
  out.fd = -1;
  forget_private(out);
}

}  // namespace

std::string make_temp_path(const std::string& path, const char* separators, size_t drive_prefix) {
  size_t at = path.find_last_of(separators);
  if (at != std::string::npos) return path.substr(0, at) + "/" + kTempName;
  return path.substr(0, drive_prefix) + kTempName;
}

bool open_temp_output(const std::string& beside, int source_fd, Output* out) {
  if (!open_private(beside, source_fd, out)) return false;
  out->target = out->name;
  out->metadata = platform::new_file_metadata(out->dir);
  return true;
}

Status open_in_place(const std::string& destination, int source_fd, Output* out) {
  // Renaming over a device node or a FIFO would replace the node, not its
  // contents.
  if (!platform::is_regular_file(source_fd)) return Status::kNotRegularFile;
  // The file takes the source's place: it gets the source's owner, mode and
  // attributes, its access control list among them.
  if (!platform::read_metadata(source_fd, &out->metadata)) return Status::kCannotKeepAccess;
  if (!platform::file_id(source_fd, &out->source)) return Status::kNotRegularFile;
  if (!open_private(destination, source_fd, out)) return Status::kCannotCreate;
  out->target = destination;
  out->replaces_source = true;
  return Status::kOk;
}

bool finish_output(Output& out) {
  if (out.temp_file.empty()) return close_checked(out.fd);
  // Not all of it may be possible (an unprivileged owner cannot give the file
  // away); what could be set is kept, as cp -p does. But an access control
  // list that could not be carried over may leave the file open to more
  // users than the source was: complete_output then drops it.
  out.access_kept = platform::apply_metadata(out.fd, out.metadata) != platform::Applied::kAccessWidened;
  if (!out.access_kept) return true;
  if (out.replaces_source) return platform::sync_file(out.fd);
  // Over a source called OUTPUT.TMP the rename replaces the source: its
  // bytes must be on disk before the name moves, or a crash could leave the
  // name on an empty file.
  bool synced = !out.temp_is_source || platform::sync_file(out.fd);
  return close_checked(out.fd) && synced;
}

void settle_output(Output& out) {
  if (out.temp_file.empty()) {
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    platform::close_directory(out.dir);
    return;
  }
  if (out.fd >= 0) {
    // A piece of the file is no program to run with its owner's rights.
    out.access_kept = platform::apply_metadata(out.fd, platform::without_privileges(out.metadata)) !=
                      platform::Applied::kAccessWidened;
  }
  publish_as_temp(out);
}

Status complete_output(Output& out) {
  if (!out.access_kept) {
    drop_private(out);
    return Status::kCannotKeepAccess;
  }
  if (!out.replaces_source) {
    if (platform::replace_file(out.dir, out.temp_file, out.target, -1, false) == platform::Replaced::kDone) {
      forget_private(out);
      return Status::kOk;
    }
    drop_private(out);
    return Status::kCannotCreateTemp;
  }
  if (!platform::apply_set_id(out.fd, out.metadata)) {
    publish_as_temp(out);
    return Status::kCannotRename;
  }
  platform::Replaced replaced = platform::replace_source(out.dir, out.temp_file, out.target, out.fd, out.source);
  if (replaced == platform::Replaced::kNotRenamed || replaced == platform::Replaced::kNotTheSource) {
    publish_as_temp(out);
    return replaced == platform::Replaced::kNotTheSource ? Status::kNotRegularFile : Status::kCannotRename;
  }
  forget_private(out);
  bool closed = close_checked(out.fd);
  if (replaced == platform::Replaced::kNotDurable || !closed) {
    // The new contents are under the replaced name, but may not survive a
    // crash.
    out.name = out.target;
    return Status::kWriteError;
  }
  return Status::kOk;
}
