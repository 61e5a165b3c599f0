#pragma once

#include <string>

#include "engine/source.h"
#include "engine/status.h"
#include "platform/files.h"
#include "platform/metadata.h"

// The output of one run, and the states it goes through. Each step moves it
// from one state to the next; a step that fails only says how, and leaves
// it where abandon, the one way out, deals with it. What a SIGKILL or a power cut
// leaves at each step is doc/design.md's table.
//
//   kInactive       nothing of ours is open or named: before the open, after
//                   a failed one, and once the output is closed, published
//                   or gone. Nothing is left to do.
//   kNamedOpen      a destination the user named, open for writing where its
//                   name leads.
//   kUnnamedOpen    a private file with no name in its directory (Linux's
//                   O_TMPFILE), being filled: nobody can open it, and a run
//                   killed now leaves nothing.
//   kPrivateOpen    a private file under a private name (OUTPUT.TMP and a
//                   suffix), ours and closed to others as create_private
//                   says, being filled: where no unnamed file can be made
//                   (FUSE, NFS, Windows).
//   kUnnamedSealed  the unnamed file finished: its data written (in place,
//                   synced) and everything it is to have applied but its
//                   set-id bits, which it gets once it holds the source's
//                   name.
//   kPrivateSealed  the same under its private name: the named one sealed,
//                   or the unnamed one just linked, a step before it takes
//                   its target's name.
//
//   open:     kInactive -> kNamedOpen, kUnnamedOpen or kPrivateOpen
//   seal:     kNamedOpen -> kInactive (closed);
//             kUnnamedOpen -> kUnnamedSealed; kPrivateOpen -> kPrivateSealed;
//             a private file whose access cannot be made final goes: kInactive
//   publish:  kUnnamedSealed -> kPrivateSealed (linked) -> kInactive (renamed)
//             kPrivateSealed -> kInactive (renamed)
//   abandon:  any -> kInactive. A private file that did not reach its target
//             keeps the bytes written under OUTPUT.TMP, without its set-id
//             bits, where that name is not the source and it grants no more
//             than the source's ACL; it goes where its access could not be
//             made final (kCannotKeepAccess), where OUTPUT.TMP could not be
//             taken (kCannotCreate), and where it cannot be kept so.
enum class OutputState {
  kInactive,
  kNamedOpen,
  kUnnamedOpen,
  kPrivateOpen,
  kUnnamedSealed,
  kPrivateSealed,
};

// The three places a range can go.
enum class OutputForm {
  kNamed,    // a destination the user named, written where the name leads
  kTemp,     // OUTPUT.TMP beside the source, through a private file
  kInPlace,  // over the source, through a private file beside it
};

// A private file is made in, renamed in and removed from one directory, held
// open: the source's, or in place by another name, the directory of the
// name that holds the source.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { abandon(Status::kOk); }

  // Settles the form and the names, once, before the question: the
  // three-word form when `destination_file` is null. A destination that
  // leads to the source, or in the three-word form an OUTPUT.TMP that is the
  // source, is the source replaced in place; through a symbolic link
  // (/dev/stdout, /proc/self/fd/N), it is replaced under the name that holds
  // it, in the directory that holds that name, and the link stays.
  void settle(const Source& source, const char* destination_file);

  // Makes or opens the output of the settled form, before the first byte is
  // copied. kCannotCreate, in either form (the driver tells them apart),
  // when the output or OUTPUT.TMP cannot be used (a symbolic link,
  // directory, FIFO or device stands there, another user's file in a sticky
  // directory), the directory lets no name be removed or replaced
  // (append-only), or the private file cannot be created; and, before
  // anything is truncated or written, when the destination, or in place the
  // source, is stdout's file (a terminal is not). A file it makes gets the
  // source's permission bits, without set-id, under the umask or the
  // directory's default ACL; an existing destination keeps its own. In place, only a
  // regular file is replaced, and only while its name is the source
  // (kCannotDeleteSource otherwise), and one that may be deleted
  // (kCannotDeleteSource for a read-only file on Windows); kCannotKeepAccess
  // when its access control list cannot be read, or where no file can be
  // shown to grant no more than it (Wine). Nothing is made then.
  Status open(const Source& source);

  // Notes the source as the copy starts, just before the output is opened:
  // its length now, returned, which the range is measured against, and when
  // its bytes were last written. In place it is replaced only where both are
  // still so just before the exchange.
  int64_t start_copy(const Source& source);

  // Once the whole range is written. A named destination is closed. A
  // private file gets its owner, mode and attributes, as far as the process
  // may give them (an unprivileged owner cannot give a file away; what could
  // be set is kept, as cp -p does), but no set-id bit yet; in place it is
  // synced to disk first, and what it gets is read again from `source`,
  // still open, only then. kCannotKeepAccess when the source's cannot be
  // read, its access control list could not be made what it should be (it
  // would grant more than the source did), or in place its mode could not
  // be given: the private file goes then. kWriteError when the output
  // cannot be written, synced or closed.
  Status seal(const Source& source);

  // Gives a sealed private file its target's name, and ends a successful
  // run. In place, what the source has is read again first, and what
  // differs from what the seal gave is applied; the source's set-id bits are
  // taken off before its name moves (given back where it keeps it), and the
  // new file's given once it holds that name. In the three-word form,
  // kCannotCreate when OUTPUT.TMP cannot be taken. In place,
  // kCannotDeleteSource when the source was written since the copy started
  // (its length or modification time differ), the target no longer is the
  // source (it was moved or replaced meanwhile, a symbolic link put there),
  // or the source may not be deleted (immutable, append-only, another
  // user's in a sticky directory): nothing is replaced; kCannotKeepAccess
  // when what changed cannot be applied, the source's set-id bits cannot be
  // taken off, or the new file's cannot be given (the source is put back);
  // kCannotRename when the rename fails otherwise; kWriteError, with the
  // replaced name shown, when the renamed file cannot be made durable.
  // Where an open file cannot be renamed over (Windows), the replacement
  // closes the source first.
  Status publish(Source& source);

  // Ends the output at whatever step the run stopped, `why` being the status
  // it stopped with (kOk where it ended without one): see the states above.
  // Called by the destructor; after a failure, earlier, so that the message
  // follows it.
  void abandon(Status why);

  OutputForm form() const { return form_; }
  OutputState state() const { return state_; }
  int fd() const { return file_.get(); }
  // Asked once it is open; a private file is known regular and empty, and
  // only its file system is asked about.
  const platform::FileFacts& facts() const { return facts_; }
  // The name messages show for the output: the destination as typed, or the
  // path of OUTPUT.TMP; in place after a rename that was not made durable,
  // the replaced name.
  const std::string& shown() const { return shown_; }
  // The name messages show for what a private file replaces.
  const std::string& shown_target() const { return shown_target_; }

 private:
  Status open_in_place(const Source& source);
  Status open_private();
  bool keep_range(Status why);
  bool link_unnamed();
  void release_private();
  void discard_private();

  OutputState state_ = OutputState::kInactive;
  OutputForm form_ = OutputForm::kNamed;
  platform::Descriptor file_;
  platform::FileFacts facts_;
  // The name the output ends under: the destination named, the path of
  // OUTPUT.TMP, or in place the name that holds the source (empty where no
  // such name could be found).
  std::string target_;
  // The path of OUTPUT.TMP beside the target, which the private file's name
  // starts with.
  std::string temp_path_;
  // The same, where a private file that does not reach its target is kept;
  // empty where that name is the source, which must stay whole.
  std::string keep_as_;
  std::string shown_;
  std::string shown_target_;
  std::string private_name_;  // the private file's name, from kPrivateOpen or its link on
  const platform::Directory* dir_ = nullptr;  // where it is made, renamed and removed
  platform::Directory own_dir_;               // that directory, when it is not the source's
  platform::Metadata metadata_;  // what the private file gets once its data is written
  // The source as the copy started; not stamped where that could not be
  // read, and nothing is then replaced.
  platform::FileStamp stamp_;
  bool stamped_ = false;
};
