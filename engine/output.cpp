#include "engine/output.h"

#include "platform/files.h"
#include "platform/metadata.h"
#include "platform/paths.h"
#include "platform/replace.h"
#include "platform/signals.h"

namespace {

// What a private file gets before it takes its name: everything but its
// set-id bits, which it gets only once it holds the source's name
// (replace_source), so that no second name ever holds them. In place, a
// file that could not be given the source's mode would stand under the
// source's name with other rights: it does not replace it.
bool apply_all(int fd, const platform::Metadata& metadata, bool in_place) {
  const platform::Applied applied = platform::apply_metadata(fd, metadata);
  return applied != platform::Applied::kAccessWidened && !(in_place && applied == platform::Applied::kModeRefused);
}

}  // namespace

void Output::settle(const Source& source, const char* destination_file) {
  if (destination_file == nullptr) {
    const std::string temp_path = platform::temp_path_beside(source.name);
    // A source called OUTPUT.TMP is replaced in place by its range, and
    // keeps what it had, as in place does.
    form_ = is_source_in(source, source.dir, temp_path) && source.facts.regular() ? OutputForm::kInPlace
                                                                                  : OutputForm::kTemp;
    target_ = temp_path_ = temp_path;
    shown_ = shown_target_ = temp_path;
    return;
  }
  shown_ = shown_target_ = destination_file;
  target_ = destination_file;
  if (!(source.name == destination_file || leads_to_source(source, destination_file))) {
    form_ = OutputForm::kNamed;
    return;
  }
  form_ = OutputForm::kInPlace;
  // The file read is replaced under the name that holds it: a symbolic link
  // that led there stays as it was. A link that leads to no name leaves no
  // name to replace. OUTPUT.TMP is beside that name.
  if (!platform::resolve_final_link(destination_file, &target_)) target_.clear();
  const std::string& holder = target_.empty() ? source.name : target_;
  temp_path_ = platform::temp_path_beside(holder);
  shown_ = temp_path_;
  if (target_ != source.name && !target_.empty() && !platform::open_directory_of(target_, &own_dir_))
    target_.clear();
}

Status Output::open(const Source& source) {
  if (form_ == OutputForm::kNamed) {
    // A file made new grants no more than the source did, as cp's copy.
    file_ = platform::open_named_output(target_.c_str(), source.facts.permissions);
    if (!file_.is_open()) return Status::kCannotCreate;
    state_ = OutputState::kNamedOpen;
    // What cannot be told of it leaves it no regular file: only the buffer
    // writes into it.
    platform::read_output_facts(fd(), &facts_);
    return Status::kOk;
  }
  // A source that is stdout's file would take the range under its name
  // while the run's report went into the file it replaced: it is refused
  // as a named destination that is stdout's file is.
  if (form_ == OutputForm::kInPlace && platform::is_standard_output(source.fd.get())) {
    shown_ = shown_target_;
    return Status::kCannotCreate;
  }
  dir_ = own_dir_.fd.is_open() ? &own_dir_ : &source.dir;
  if (form_ == OutputForm::kInPlace) return open_in_place(source);
  // The three-word way. OUTPUT.TMP is made beside the source, in the
  // directory it was opened in. Another user's OUTPUT.TMP in a sticky
  // directory could not be replaced at the end: that is known now.
  keep_as_ = target_;
  if (platform::is_anothers_in_sticky(*dir_, target_.c_str()) || open_private() != Status::kOk)
    return Status::kCannotCreate;
  metadata_ = platform::new_file_metadata(*dir_, source.facts.permissions);
  return Status::kOk;
}

// The in-place way: the source is replaced under the name that holds it, in
// the source's directory when that is the name it was opened by.
Status Output::open_in_place(const Source& source) {
  // Renaming over a device node or a FIFO would replace the node, not its
  // contents.
  if (!source.facts.regular()) return Status::kCannotDeleteSource;
  // What the source has, for a range kept as OUTPUT.TMP should the copy
  // fail; read again once it is done (seal). A source whose access control
  // list cannot be read is refused now.
  if (!platform::read_metadata(source.fd.get(), &metadata_)) return Status::kCannotKeepAccess;
  if (target_.empty() || !is_source_in(source, *dir_, target_)) return Status::kCannotDeleteSource;
  // A source that will not be replaced is refused before a byte is copied,
  // and before the private file is made: under Wine that file would take
  // the umask's mode, and others could read the source's bytes in it.
  switch (platform::why_not_in_place(source.fd.get())) {
    case platform::InPlaceRefusal::kNone:
      break;
    case platform::InPlaceRefusal::kMayNotBeDeleted:
      return Status::kCannotDeleteSource;
    case platform::InPlaceRefusal::kAccessNotShown:
      return Status::kCannotKeepAccess;
  }
  // A range that does not reach the source is kept as OUTPUT.TMP beside
  // it, but never over the source itself.
  if (!is_source_in(source, *dir_, temp_path_)) keep_as_ = temp_path_;
  return open_private();
}

// Creates the private file in dir_, once OUTPUT.TMP, where it goes should
// the job fail, has been found usable: without a name where the file system
// can make one, else under a private name, guarded.
Status Output::open_private() {
  // In a directory that keeps every name, the file could neither take its
  // name nor go again.
  if (platform::is_append_only(*dir_) || !platform::can_replace_at(*dir_, temp_path_.c_str()))
    return Status::kCannotCreate;
  file_ = platform::create_unnamed(*dir_);
  if (file_.is_open()) {
    state_ = OutputState::kUnnamedOpen;
  } else {
    {
      const platform::SignalHold hold;
      file_ = platform::create_private(*dir_, temp_path_, &private_name_);
      if (file_.is_open()) platform::guard_private_file(*dir_, private_name_);
    }
    if (!file_.is_open()) return Status::kCannotCreate;
    state_ = OutputState::kPrivateOpen;
  }
  facts_ = platform::new_file_facts(fd());
  return Status::kOk;
}

int64_t Output::start_copy(const Source& source) {
  stamped_ = platform::read_file_stamp(source.fd.get(), source.facts, &stamp_);
  return stamp_.length;
}

Status Output::seal(const Source& source) {
  if (state_ == OutputState::kNamedOpen) {
    state_ = OutputState::kInactive;
    return file_.close() ? Status::kOk : Status::kWriteError;
  }
  if (form_ == OutputForm::kInPlace) {
    // The rename puts the file over the source: its bytes must be on disk
    // before the name moves, or a crash could leave the name on an empty
    // file. They go while it is still our private file (create_private), so
    // that a run killed meanwhile leaves nothing that grants more: of mode
    // 0600 or without a name on Linux; on Windows open to no other reader or
    // writer, and marked to go with its last handle. Wine's would have the
    // umask's mode: in place stops there before it is made.
    if (!platform::sync_file(fd())) return Status::kWriteError;
    // The file takes the source's place: it gets what the source has now,
    // its owner, mode and attributes, its access control list among them,
    // read again from the source held open, so that a change made to it
    // during the run stays.
    if (!platform::read_metadata(source.fd.get(), &metadata_)) return Status::kCannotKeepAccess;
  }
  if (!apply_all(fd(), metadata_, form_ == OutputForm::kInPlace)) return Status::kCannotKeepAccess;
  state_ = state_ == OutputState::kUnnamedOpen ? OutputState::kUnnamedSealed : OutputState::kPrivateSealed;
  if (form_ != OutputForm::kTemp) return Status::kOk;
  // OUTPUT.TMP, not synced, takes its private name now, so that it can be
  // closed before the report: a close that fails (a file server's late
  // write error) is known before the run says it is done.
  if (state_ == OutputState::kUnnamedSealed && !link_unnamed()) return Status::kCannotCreate;
  return file_.close() ? Status::kOk : Status::kWriteError;
}

// Gives the unnamed file its private name, a step before the rename, guarded
// from then on as a named private file is.
bool Output::link_unnamed() {
  const platform::SignalHold hold;
  if (!platform::link_unnamed(*dir_, fd(), temp_path_, &private_name_)) return false;
  platform::guard_private_file(*dir_, private_name_);
  state_ = OutputState::kPrivateSealed;
  return true;
}

Status Output::publish(Source& source) {
  if (state_ == OutputState::kInactive) return Status::kOk;
  if (form_ == OutputForm::kTemp) {
    if (platform::replace_file(*dir_, private_name_, target_, -1, false) != platform::Replaced::kDone)
      return Status::kCannotCreate;
    release_private();
    return Status::kOk;
  }
  // A change made to the source's access since the seal (an ACL revoked
  // while the report waited on a stopped terminal) is applied too, as the
  // seal applied what it had then; first, so that a range kept after all
  // has the source's access as it is now. Its change time cannot tell: a
  // file system may keep it to the second only (ext4 with small inodes).
  platform::Metadata now;
  if (!platform::read_metadata(source.fd.get(), &now)) return Status::kCannotKeepAccess;
  if (now != metadata_) {
    metadata_ = now;
    if (!apply_all(fd(), metadata_, form_ == OutputForm::kInPlace)) return Status::kCannotKeepAccess;
  }
  // A source written since the copy started (a line a logger appended
  // while the report waited) holds what the range would take away: it
  // stays, and the range is kept beside it.
  platform::FileStamp stamp;
  if (!stamped_ || !platform::read_file_stamp(source.fd.get(), source.facts, &stamp) || stamp != stamp_)
    return Status::kCannotDeleteSource;
  if (!is_source_in(source, *dir_, target_)) return Status::kCannotDeleteSource;
  // A signal that would end the run waits until the source's name holds
  // the source with its set-id bits again, or the new file with its own.
  const platform::SignalHold hold;
  if (state_ == OutputState::kUnnamedSealed && !link_unnamed()) return Status::kCannotRename;
  // The old file loses its set-id bits before its name moves: a set-id
  // program is never left under the private name.
  platform::TakenSetId taken;
  if (!platform::take_set_id(source.fd.get(), &taken))
    return platform::cannot_be_removed(*dir_, target_, source.fd.get()) ? Status::kCannotDeleteSource
                                                                          : Status::kCannotKeepAccess;
  const platform::Replaced replaced =
      platform::replace_source(*dir_, private_name_, target_, fd(), source.fd, source.facts.id, metadata_);
  if (replaced == platform::Replaced::kNotTheSource || replaced == platform::Replaced::kNotRenamed ||
      replaced == platform::Replaced::kSetIdRefused) {
    platform::give_back_set_id(source.fd.get(), taken);
    if (replaced == platform::Replaced::kSetIdRefused) return Status::kCannotKeepAccess;
    return replaced == platform::Replaced::kNotTheSource ? Status::kCannotDeleteSource : Status::kCannotRename;
  }
  release_private();
  const bool closed = file_.close();
  // The range holds the name without the set-id bits it was to have: less
  // than the source granted, never more.
  if (replaced == platform::Replaced::kWithoutSetId) return Status::kCannotKeepAccess;
  if (replaced == platform::Replaced::kNotDurable || !closed) {
    // The new contents are under the replaced name, but may not survive a
    // crash.
    shown_ = shown_target_;
    return Status::kWriteError;
  }
  return Status::kOk;
}

// The private file has a name the user sees now, or is gone: it is no
// longer ours to guard.
void Output::release_private() {
  platform::unguard_private_file();
  private_name_.clear();
  state_ = OutputState::kInactive;
}

// The private file goes. Where the directory will not let its name go, it
// keeps nothing of the range. An unnamed one goes with its descriptor.
void Output::discard_private() {
  if (!private_name_.empty() && !platform::remove_file(*dir_, private_name_) && file_.is_open())
    platform::set_length(fd(), 0);
  file_.reset();
  release_private();
}

// The one rule for the fate of a private file that does not reach its
// target, the run having stopped with `why`: it is kept under OUTPUT.TMP,
// where the messages say the range is, or it goes. True when it is kept.
bool Output::keep_range(Status why) {
  // Access that could not be made final (an ACL that would grant more than
  // the source's, a set-id bit refused) leaves a file that must go.
  if (why == Status::kCannotKeepAccess) return false;
  // In the three-word form OUTPUT.TMP is the range's one name: where it
  // cannot be taken, no other name would do.
  if (why == Status::kCannotCreate) return false;
  // In place, never over the source itself, which must stay whole.
  if (keep_as_.empty()) return false;
  // A piece of the file is no program to run with its owner's rights, nor
  // may it grant more than the source did.
  if (file_.is_open() &&
      platform::apply_metadata(fd(), platform::without_privileges(metadata_)) == platform::Applied::kAccessWidened)
    return false;
  if ((state_ == OutputState::kUnnamedOpen || state_ == OutputState::kUnnamedSealed) && !link_unnamed())
    return false;
  return platform::replace_file(*dir_, private_name_, keep_as_, -1, false) == platform::Replaced::kDone;
}

void Output::abandon(Status why) {
  if (state_ != OutputState::kInactive && state_ != OutputState::kNamedOpen) {
    if (keep_range(why)) {
      release_private();
    } else {
      discard_private();
    }
  }
  file_.reset();
  state_ = OutputState::kInactive;
  own_dir_.fd.reset();
}
