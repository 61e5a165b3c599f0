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

void close_unchecked(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The private file has a name the user sees now, or is gone.
void forget_private(Output& out) {
  platform::release_private_file();
  out.private_file.clear();
}

// Creates the private file in out->dir, once OUTPUT.TMP, where it goes
// should the job fail, has been found usable.
bool open_private(const Source& source, Output* out) {
  // In a directory that keeps every name, the file could neither take its
  // name nor go again.
  if (platform::is_append_only(*out->dir) || !platform::can_replace_at(*out->dir, out->temp_path.c_str()))
    return false;
  platform::FileId temp_id;
  out->temp_is_source = platform::file_id_in(*out->dir, out->temp_path, &temp_id) && temp_id == source.facts.id;
  platform::hold_signals();
  out->fd = platform::create_private(*out->dir, out->temp_path, &out->private_file);
  if (out->fd >= 0) platform::guard_private_file(*out->dir, out->private_file);
  platform::let_signals_through();
  if (out->fd < 0) return false;
  out->facts = platform::new_file_facts(out->fd);
  return true;
}

// The private file goes. Where the directory will not let it, it keeps
// nothing of the range.
void drop_private(Output& out) {
  if (!platform::remove_file(*out.dir, out.private_file) && out.fd >= 0) platform::set_length(out.fd, 0);
  close_unchecked(out.fd);
  forget_private(out);
}

// A private file that did not reach its target keeps what it holds under
// OUTPUT.TMP, where the messages say it is; but never over the source, which
// must stay whole, and never with more access than the source's ACL gave.
// Where the name cannot be taken the file goes.
void keep_as_temp(Output& out) {
  if (out.temp_is_source || !out.access_kept ||
      platform::replace_file(*out.dir, out.private_file, out.temp_path, -1, false) != platform::Replaced::kDone) {
    drop_private(out);
    return;
  }
  close_unchecked(out.fd);
  forget_private(out);
}

// The in-place way: the source is replaced under `destination`, the name
// found to be the source, in the source's directory when that is the name
// it was opened by.
Status open_in_place(const std::string& destination, const Source& source, Output* out) {
  // Renaming over a device node or a FIFO would replace the node, not its
  // contents.
  if (!source.facts.regular()) return Status::kCannotDeleteSource;
  // What the source has, for a range kept as OUTPUT.TMP should the copy
  // fail; read again once it is done (seal_output). A source whose access
  // control list cannot be read is refused now.
  if (!platform::read_metadata(source.fd, &out->metadata)) return Status::kCannotKeepAccess;
  // By another name (a hard link elsewhere, an absolute path), the name's
  // own directory; there as well, the name must be the source.
  if (destination != source.name) {
    if (!platform::open_directory_of(destination, &out->own_dir)) return Status::kCannotCreate;
    out->dir = &out->own_dir;
  }
  platform::FileId named;
  if (!platform::file_id_in(*out->dir, destination, &named) || !(named == source.facts.id))
    return Status::kCannotDeleteSource;
  return open_private(source, out) ? Status::kOk : Status::kCannotCreate;
}

}  // namespace

std::string make_temp_path(const std::string& path, const char* separators, size_t drive_prefix) {
  size_t at = path.find_last_of(separators);
  if (at != std::string::npos) return path.substr(0, at) + "/" + kTempName;
  return path.substr(0, drive_prefix) + kTempName;
}

Status open_output(OutputForm form, const std::string& path, const Source& source, Output* out) {
  out->form = form;
  out->target = path;
  out->shown = path;
  if (form == OutputForm::kNamed) {
    out->fd = platform::open_named_output(path.c_str());
    if (out->fd < 0) return Status::kCannotCreate;
    // What cannot be told of it leaves it no regular file: only the buffer
    // writes into it.
    platform::read_output_facts(out->fd, &out->facts);
    return Status::kOk;
  }
  out->temp_path = make_temp_path(path, platform::path_separators(), platform::drive_prefix_length(path));
  out->shown = out->temp_path;
  out->dir = &source.dir;
  if (form == OutputForm::kInPlace) return open_in_place(path, source, out);

  // The three-word way. OUTPUT.TMP is made beside the source, in the
  // directory it was opened in. Another user's OUTPUT.TMP in a sticky
  // directory could not be replaced at the end: that is known now.
  out->target = out->temp_path;
  platform::FileId temp_id;
  if (source.facts.regular() && platform::file_id_in(*out->dir, out->temp_path, &temp_id) &&
      temp_id == source.facts.id) {
    // A source called OUTPUT.TMP is replaced in place by its range, and
    // keeps what it had, as in place does.
    Status s = open_in_place(out->temp_path, source, out);
    out->form = OutputForm::kInPlace;
    return s == Status::kCannotCreate ? Status::kCannotCreateTemp : s;
  }
  if (platform::is_anothers_in_sticky(*out->dir, out->temp_path.c_str()) || !open_private(source, out))
    return Status::kCannotCreateTemp;
  out->metadata = platform::new_file_metadata(*out->dir);
  return Status::kOk;
}

Status seal_output(Output& out, const Source& source) {
  if (out.form == OutputForm::kNamed) return close_checked(out.fd) ? Status::kOk : Status::kWriteError;
  if (out.form == OutputForm::kInPlace) {
    // The rename puts the file over the source: its bytes must be on disk
    // before the name moves, or a crash could leave the name on an empty
    // file. They go while it is still our private 0600 file, so that a run
    // killed meanwhile leaves nothing that grants more.
    if (!platform::sync_file(out.fd)) return Status::kWriteError;
    // It takes the source's place: it gets what the source has now, its
    // owner, mode and attributes, its access control list among them, read
    // again from the source held open, so that a change made to it during
    // the run stays.
    if (!platform::read_metadata(source.fd, &out.metadata)) {
      out.access_kept = false;
      return Status::kCannotKeepAccess;
    }
  }
  // An access control list that could not be carried over may leave the
  // file open to more users than the source was: it is dropped then.
  out.access_kept = platform::apply_metadata(out.fd, out.metadata) != platform::Applied::kAccessWidened;
  if (!out.access_kept) return Status::kCannotKeepAccess;
  if (out.form == OutputForm::kTemp) return close_checked(out.fd) ? Status::kOk : Status::kWriteError;
  return Status::kOk;
}

Status publish_output(Output& out, Source& source) {
  if (out.form == OutputForm::kNamed) return Status::kOk;
  if (out.form == OutputForm::kTemp) {
    // Where OUTPUT.TMP cannot be taken, no other name would do.
    if (platform::replace_file(*out.dir, out.private_file, out.target, -1, false) != platform::Replaced::kDone) {
      drop_private(out);
      return Status::kCannotCreateTemp;
    }
    forget_private(out);
    return Status::kOk;
  }
  if (!platform::apply_set_id(out.fd, out.metadata)) return Status::kCannotRename;
  if (!platform::renames_over_open_files()) close_source_file(source);
  platform::Replaced replaced =
      platform::replace_source(*out.dir, out.private_file, out.target, out.fd, source.facts.id);
  if (replaced == platform::Replaced::kNotTheSource) return Status::kCannotDeleteSource;
  if (replaced == platform::Replaced::kNotRenamed) return Status::kCannotRename;
  forget_private(out);
  bool closed = close_checked(out.fd);
  if (replaced == platform::Replaced::kNotDurable || !closed) {
    // The new contents are under the replaced name, but may not survive a
    // crash.
    out.shown = out.target;
    return Status::kWriteError;
  }
  return Status::kOk;
}

void abandon_output(Output& out) {
  if (out.form != OutputForm::kNamed && !out.private_file.empty()) {
    // A piece of the file is no program to run with its owner's rights.
    if (out.fd >= 0 && out.access_kept)
      out.access_kept = platform::apply_metadata(out.fd, platform::without_privileges(out.metadata)) !=
                        platform::Applied::kAccessWidened;
    keep_as_temp(out);
  }
  close_unchecked(out.fd);
  platform::close_directory(out.own_dir);
}
