// Preloaded into snipx by the fault tests only. It makes one chosen system
// call fail, or makes transfers interrupted and short, or shows snipx another
// file system than the one it runs on.
//
//   SNIPX_FAULT=CALL:N:ERR   the N-th counted call of CALL fails with ERR
//                            (an errno name, or ZERO: the transfer returns 0).
//                            A failing read or write goes on failing, as a bad
//                            disk or a full one does, and fails the kernel's
//                            copy on that side too.
//   SNIPX_FAULT_CHOP=1       every other transfer, fsync, ftruncate and
//                            sync_file_range fails with EINTR; transfers
//                            move at most 3 bytes.
//   SNIPX_FAULT_CHOP=CALL    the same for that one call (a transfer, or
//                            sync_file_range) only
//   SNIPX_FAULT_TRACE=PATH   each counted call appends a line to PATH: its
//                            name, then " struck" when its fault strikes, or
//                            for a transfer the bytes it moved (-1: failed), for
//                            fallocate its offset and length, for
//                            ficlonerange the source's and the output's
//                            offsets, the length and "shared" or "refused",
//                            for sync_file_range "start" (its write-back
//                            only asked for) or "wait" (waited on as well),
//                            then its offset and length
//   SNIPX_FAULT_SHRINK=N:LEN:PATH
//                            after the N-th transfer out of a file open for
//                            reading (the source), PATH (that file) is
//                            truncated to LEN bytes for real, as another
//                            process might
//   SNIPX_FAULT_FSTYPE=MAGIC fstatfs reports that file system type (a number:
//                            0x6969 is NFS) for every file
//   SNIPX_FAULT_SOURCE_FSTYPE=MAGIC
//                            the same for the files open for reading only
//                            (the source, directories), before FSTYPE
//   SNIPX_FAULT_CLONE=share  FICLONERANGE succeeds, the bytes copied by the
//                            shim as a file system that shares them would
//                            place them, neither file position moving
//   SNIPX_FAULT_SEEK=MODE    SEEK_DATA and SEEK_HOLE answer as some kernels
//                            do: data-near-limit, SEEK_DATA fails with ENXIO
//                            where the data lies within 4 KiB of 2^63 (tmpfs);
//                            hole-from-data, SEEK_HOLE asked from data answers
//                            2^63, negative as an off_t (btrfs at the limit);
//                            data-fails, every SEEK_DATA fails with EIO, as a
//                            bad extent block makes it
//   SNIPX_FAULT_MOVE=CALL:N:FROM:TO
//                            before the N-th counted call of CALL, the
//                            directory FROM is renamed to TO, as another
//                            process might
//   SNIPX_FAULT_KILL=CALL:N[:SIGNAL]
//                            before the N-th counted call of CALL, snipx is
//                            killed with SIGKILL, which no handler sees, as
//                            kill -9 or the kernel's out-of-memory killer
//                            would, or sent SIGNAL (a number) as another
//                            process might send it; the trace then says "kill"
//   SNIPX_FAULT_RUN=CALL:N:COMMAND
//                            before the N-th counted call of CALL, the shell
//                            runs COMMAND (without this shim), as another
//                            process might meanwhile
//   SNIPX_FAULT_NO_TMPFILE=ERR
//                            every openat with O_TMPFILE fails with ERR
//                            (EOPNOTSUPP, EISDIR, EINVAL), as FUSE and NFS
//                            refuse a file without a name
//   SNIPX_FAULT_PLANT=TARGET the first time snipx creates or links a name
//                            that starts with OUTPUT.TMP., a symbolic link to TARGET is
//                            planted there just before, as an attacker racing
//                            the choice of the name would; the trace then
//                            says "plant"
//
// Counted calls: read, write and copy_file_range (the transfers) on
// files and pipes above descriptor 2 (not the terminal, which answers the
// question), close of descriptors open for writing other than pipes (the
// outputs), every fsync, ftruncate, fallocate, rename, renameat and
// renameat2 (all count as rename), the FICLONERANGE ioctl (as
// "ficlonerange"), flistxattr, sync_file_range, every open and openat
// (both count as open, traced with the last component of the path: a step
// between two opens is named by the second, by whichever call it is made),
// every unlink and unlinkat (as unlink), fchmod, fsetxattr, fremovexattr,
// fstat of descriptors open for writing (the outputs), openat with O_TMPFILE
// also as "tmpfile" (a file with no name), linkat (as "link"), fgetxattr
// (traced with the attribute's name) and syncfs.
// For KILL, MOVE and RUN, CALL may also be "created": the N-th name snipx
// has just created or linked that starts with OUTPUT.TMP. (not traced, and
// before snipx has done anything else with it).
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct Fault {
  char call[32] = "";
  long nth = 0;
  int err = 0;
  bool zero = false;
  bool chop = false;       // every transfer
  char chop_call[32] = "";  // or this one only
  bool loaded = false;
};

int errno_named(const char* name) {
  struct {
    const char* name;
    int value;
  } const names[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EXDEV", EXDEV}, {"EPERM", EPERM}, {"EACCES", EACCES},
                     {"EOPNOTSUPP", EOPNOTSUPP}, {"EDQUOT", EDQUOT}, {"EINVAL", EINVAL},
                     {"ENOSYS", ENOSYS}, {"ESPIPE", ESPIPE},
                     {"EISDIR", EISDIR}};
  for (const auto& n : names)
    if (strcmp(name, n.name) == 0) return n.value;
  return 0;
}

Fault& fault() {
  static Fault f;
  if (f.loaded) return f;
  f.loaded = true;
  const char* chop = getenv("SNIPX_FAULT_CHOP");
  f.chop = chop != nullptr && strcmp(chop, "1") == 0;
  if (chop != nullptr && !f.chop) snprintf(f.chop_call, sizeof f.chop_call, "%s", chop);
  const char* setting = getenv("SNIPX_FAULT");
  if (setting == nullptr) return f;
  char err[32] = "";
  if (sscanf(setting, "%31[^:]:%ld:%31s", f.call, &f.nth, err) != 3) return f;
  f.err = errno_named(err);
  f.zero = strcmp(err, "ZERO") == 0;
  return f;
}

template <typename T>
T next(const char* name) {
  return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

void trace(const char* call, const char* detail = "") {
  static int fd = -2;
  if (fd == -2) {
    const char* path = getenv("SNIPX_FAULT_TRACE");
    static auto real_open = next<int (*)(const char*, int, ...)>("open");
    fd = path == nullptr ? -1 : real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (fd < 0) return;
  static auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
  char line[96];
  int n = snprintf(line, sizeof line, "%s%s\n", call, detail);
  real_write(fd, line, static_cast<size_t>(n));
}

const char* const kCalls[] = {"read",      "write",     "copy_file_range", "close",       "fsync",
                              "ftruncate", "fallocate", "rename",          "ficlonerange", "flistxattr",
                              "sync_file_range", "open",     "fchmod",          "fstat",       "tmpfile",
                              "link",      "unlink",    "fsetxattr",       "fremovexattr", "fgetxattr",
                              "syncfs"};
long counts[sizeof kCalls / sizeof kCalls[0]];

long& count_of(const char* call) {
  for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i)
    if (strcmp(kCalls[i], call) == 0) return counts[i];
  abort();
}

bool counted_transfer(int fd) { return fd > 2 && !isatty(fd); }

bool keeps_failing(const char* call) { return strcmp(call, "read") == 0 || strcmp(call, "write") == 0; }

// Whether the fault of `call` strikes after `n` such calls.
bool struck(const char* call, long n) {
  const Fault& f = fault();
  return strcmp(f.call, call) == 0 && (n == f.nth || (keeps_failing(call) && n > f.nth));
}

// Something done once, before the N-th counted call of CALL, as the
// setting CALL:N or CALL:N:WHAT asks; `what` holds WHAT.
struct Before {
  char call[32] = "";
  long nth = 0;
  char what[2048] = "";
  bool loaded = false;
};

bool due(Before& before, const char* setting_name, const char* call, long n) {
  if (!before.loaded) {
    before.loaded = true;
    const char* setting = getenv(setting_name);
    if (setting == nullptr || sscanf(setting, "%31[^:]:%ld:%2047[^\n]", before.call, &before.nth, before.what) < 2)
      before.nth = 0;
  }
  return before.nth != 0 && n == before.nth && strcmp(call, before.call) == 0;
}

// snipx killed outright, the directory moved or a command run behind its
// back, once, before the chosen call.
void maybe_meddle(const char* call, long n) {
  static Before killing, move, run;
  int saved = errno;
  if (due(killing, "SNIPX_FAULT_KILL", call, n)) {
    trace("kill");
    // A signal that snipx holds back meanwhile is delivered when it lets
    // it through, as a real one would be.
    raise(killing.what[0] != '\0' ? atoi(killing.what) : SIGKILL);
  }
  if (due(move, "SNIPX_FAULT_MOVE", call, n)) {
    char from[1024] = "", to[1024] = "";
    static auto real_rename = next<int (*)(const char*, const char*)>("rename");
    if (sscanf(move.what, "%1023[^:]:%1023s", from, to) != 2 || real_rename(from, to) != 0) abort();
    trace("move");
  }
  if (due(run, "SNIPX_FAULT_RUN", call, n)) {
    const char* preload = getenv("LD_PRELOAD");
    char saved_preload[4096];
    snprintf(saved_preload, sizeof saved_preload, "%s", preload != nullptr ? preload : "");
    unsetenv("LD_PRELOAD");
    if (system(run.what) != 0) abort();
    if (preload != nullptr) setenv("LD_PRELOAD", saved_preload, 1);
    trace("run");
  }
  errno = saved;
}

// Counts this call and tells whether it is one that fails. A call that goes
// on is traced here with `detail`, or by the caller once its result is known.
bool strikes(const char* call, const char* detail = "", bool trace_now = true) {
  long n = ++count_of(call);
  maybe_meddle(call, n);
  bool fails = struck(call, n);
  if (fails || trace_now) trace(call, fails ? " struck" : detail);
  return fails;
}

// A transfer that went on, with how many bytes it moved (or -1).
void trace_transfer(const char* call, int fd, ssize_t result) {
  if (!counted_transfer(fd)) return;
  char detail[48];
  snprintf(detail, sizeof detail, " %lld", static_cast<long long>(result));
  trace(call, detail);
}

bool chopped(const char* call) { return fault().chop || strcmp(fault().chop_call, call) == 0; }

// In chop mode every other call is interrupted before it does anything.
bool interrupted(const char* call) {
  static unsigned long calls;
  return chopped(call) && (++calls % 2 == 1);
}

// What a transfer that the fault strikes returns, errno set.
ssize_t struck_transfer() {
  errno = fault().err;
  return fault().zero ? 0 : -1;
}

// Decides a transfer before it reaches the system: true when it is to end at
// once with *result (errno set), false to pass it on, in chop mode with its
// count cut short.
bool inject_transfer(const char* call, int fd, size_t* count, ssize_t* result) {
  if (!counted_transfer(fd)) return false;
  if (interrupted(call)) {
    errno = EINTR;
    *result = -1;
    return true;
  }
  if (strikes(call, "", false)) {
    *result = struck_transfer();
    return true;
  }
  if (chopped(call) && *count > 3) *count = 3;
  return false;
}

// Decides any other counted call: true when it is to fail now, errno set.
// Only calls that are retried after EINTR are interrupted in chop mode.
bool fails(const char* call, bool may_interrupt, const char* detail = "") {
  if (may_interrupt && interrupted(call)) {
    errno = EINTR;
    return true;
  }
  if (!strikes(call, detail)) return false;
  errno = fault().err;
  return true;
}

bool open_for_writing(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return fd > 2 && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// The source truncated behind snipx's back, once, after the chosen transfer.
// Named by its path rather than through /proc/self/fd, which a chroot may
// lack.
void maybe_shrink(int fd) {
  static long after = -1, length = 0, transfers = 0;
  static const char* path = nullptr;
  if (after == -1) {
    const char* setting = getenv("SNIPX_FAULT_SHRINK");
    int at = 0;
    if (setting != nullptr && sscanf(setting, "%ld:%ld:%n", &after, &length, &at) == 2 && at > 0)
      path = setting + at;
    else
      after = 0;
  }
  int flags = fcntl(fd, F_GETFL);
  if (after <= 0 || !counted_transfer(fd) || flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return;
  if (++transfers != after) return;
  int saved = errno;
  if (truncate(path, length) != 0) abort();
  errno = saved;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  ssize_t result;
  if (inject_transfer("read", fd, &count, &result)) return result;
  result = real(fd, buf, count);
  trace_transfer("read", fd, result);
  maybe_shrink(fd);
  return result;
}

ssize_t write(int fd, const void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  ssize_t result;
  if (inject_transfer("write", fd, &count, &result)) return result;
  result = real(fd, buf, count);
  trace_transfer("write", fd, result);
  return result;
}

ssize_t copy_file_range(int in, loff_t* in_at, int out, loff_t* out_at, size_t count, unsigned flags) {
  static auto real = next<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned)>("copy_file_range");
  ssize_t result;
  if (inject_transfer("copy_file_range", in, &count, &result)) return result;
  // A source or output that fails to read or write fails the kernel too.
  for (const char* side : {"read", "write"}) {
    if (struck(side, count_of(side) + 1)) {
      trace("copy_file_range", " struck");
      return struck_transfer();
    }
  }
  result = real(in, in_at, out, out_at, count, flags);
  trace_transfer("copy_file_range", in, result);
  maybe_shrink(in);
  return result;
}

int close(int fd) {
  static auto real = next<int (*)(int)>("close");
  static auto real_fstat = next<int (*)(int, struct stat*)>("fstat64");
  struct stat st;
  const bool output = open_for_writing(fd) && real_fstat(fd, &st) == 0 && !S_ISFIFO(st.st_mode);
  if (output && strikes("close")) {
    real(fd);  // a failed close still releases the descriptor
    errno = fault().err;
    return -1;
  }
  return real(fd);
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (fails("fsync", true)) return -1;
  return real(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  static auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  char detail[64];
  snprintf(detail, sizeof detail, " %s %lld %lld", (flags & SYNC_FILE_RANGE_WAIT_AFTER) ? "wait" : "start",
           static_cast<long long>(offset), static_cast<long long>(nbytes));
  if (fails("sync_file_range", true, detail)) return -1;
  return real(fd, offset, nbytes, flags);
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  static auto real = next<ssize_t (*)(int, char*, size_t)>("flistxattr");
  if (fails("flistxattr", false)) return -1;
  return real(fd, list, size);
}

int ftruncate(int fd, off_t length) {
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  if (fails("ftruncate", true)) return -1;
  return real(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  static auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
  char detail[48];
  snprintf(detail, sizeof detail, " %lld %lld", static_cast<long long>(offset), static_cast<long long>(len));
  if (fails("fallocate", false, detail)) return -1;
  return real(fd, mode, offset, len);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  static auto real = next<off64_t (*)(int, off64_t, int)>("lseek64");
  static const char* mode = getenv("SNIPX_FAULT_SEEK");
  off64_t result = real(fd, offset, whence);
  if (mode == nullptr || result < 0) return result;
  if (whence == SEEK_DATA && strcmp(mode, "data-near-limit") == 0 && result > INT64_MAX - 4096) {
    errno = ENXIO;
    return -1;
  }
  if (whence == SEEK_HOLE && strcmp(mode, "hole-from-data") == 0 && result != offset) return INT64_MIN;
  if (whence == SEEK_DATA && strcmp(mode, "data-fails") == 0) {
    errno = EIO;
    return -1;
  }
  return result;
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (fails("rename", false)) return -1;
  return real(from, to);
}

// FICLONERANGE is counted and may fail, or be made to succeed; every other
// request goes through untouched.
int ioctl(int fd, unsigned long request, ...) {
  static auto real = next<int (*)(int, unsigned long, void*)>("ioctl");
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request != FICLONERANGE) return real(fd, request, arg);
  const auto* range = static_cast<const file_clone_range*>(arg);
  char detail[80];
  snprintf(detail, sizeof detail, " %llu %llu %llu", static_cast<unsigned long long>(range->src_offset),
           static_cast<unsigned long long>(range->dest_offset), static_cast<unsigned long long>(range->src_length));
  if (strikes("ficlonerange", "", false)) {
    errno = fault().err;
    return -1;
  }
  const char* clone = getenv("SNIPX_FAULT_CLONE");
  if (clone == nullptr || strcmp(clone, "share") != 0) {
    int rc = real(fd, request, arg);
    int saved = errno;
    trace("ficlonerange", rc == 0 ? strcat(detail, " shared") : strcat(detail, " refused"));
    errno = saved;
    return rc;
  }
  static char buffer[1 << 16];
  for (unsigned long long done = 0; done < range->src_length;) {
    size_t want = static_cast<size_t>(std::min<unsigned long long>(sizeof buffer, range->src_length - done));
    ssize_t n = pread(static_cast<int>(range->src_fd), buffer, want, static_cast<off_t>(range->src_offset + done));
    if (n <= 0 || pwrite(fd, buffer, static_cast<size_t>(n), static_cast<off_t>(range->dest_offset + done)) != n) {
      errno = EIO;
      return -1;
    }
    done += static_cast<unsigned long long>(n);
  }
  trace("ficlonerange", strcat(detail, " shared"));
  return 0;
}

int fstatfs(int fd, struct statfs* fs) {
  static auto real = next<int (*)(int, struct statfs*)>("fstatfs64");
  int rc = real(fd, fs);
  const int flags = fcntl(fd, F_GETFL);
  const char* type = flags >= 0 && (flags & O_ACCMODE) == O_RDONLY ? getenv("SNIPX_FAULT_SOURCE_FSTYPE") : nullptr;
  if (type == nullptr) type = getenv("SNIPX_FAULT_FSTYPE");
  if (rc == 0 && type != nullptr) fs->f_type = static_cast<decltype(fs->f_type)>(strtoul(type, nullptr, 0));
  return rc;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  if (fails("rename", false)) return -1;
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (fails("rename", false)) return -1;
  return real(from_dir, from, to_dir, to, flags);
}

namespace {

// The last component of `path`.
const char* leaf_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Whether `path` names one of snipx's private files.
bool is_private_name(const char* path) { return strncmp(leaf_of(path), "OUTPUT.TMP.", 11) == 0; }

// An open counted, and failed where the fault strikes it.
bool open_fails(const char* path) {
  char detail[80];
  snprintf(detail, sizeof detail, " %s", leaf_of(path));
  return fails("open", false, detail);
}

// Plants the link SNIPX_FAULT_PLANT asks for at `path` in `dir`, once, when
// it is a private file's name.
void maybe_plant(int dir, const char* path) {
  static bool planted = false;
  const char* target = getenv("SNIPX_FAULT_PLANT");
  if (target == nullptr || planted || !is_private_name(path)) return;
  planted = true;
  int saved = errno;
  if (symlinkat(target, dir, path) != 0) abort();
  trace("plant");
  errno = saved;
}

// Counts a name just made that starts with OUTPUT.TMP., for the step
// "created".
void maybe_created(const char* path) {
  static long created = 0;
  if (is_private_name(path)) maybe_meddle("created", ++created);
}

// The mode an open with `flags` was given after them, in `args`.
mode_t mode_after(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

int open(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_after(flags, args);
  va_end(args);
  if (open_fails(path)) return -1;
  return real(path, flags, mode);
}

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  if (fails("unlink", false)) return -1;
  return real(path);
}

int unlinkat(int dir, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  if (fails("unlink", false)) return -1;
  return real(dir, path, flags);
}

// Also watched for the creation of a private file, and refused or failed
// with O_TMPFILE.
int openat(int dir, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_after(flags, args);
  va_end(args);
  if (open_fails(path)) return -1;
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    static const char* refused = getenv("SNIPX_FAULT_NO_TMPFILE");
    if (refused != nullptr) {
      errno = errno_named(refused);
      return -1;
    }
    if (fails("tmpfile", false)) return -1;
  }
  if (flags & O_CREAT) maybe_plant(dir, path);
  int fd = real(dir, path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT)) maybe_created(path);
  return fd;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (fails("link", false)) return -1;
  maybe_plant(to_dir, to);
  int rc = real(from_dir, from, to_dir, to, flags);
  if (rc == 0) maybe_created(to);
  return rc;
}

int fchmod(int fd, mode_t mode) {
  static auto real = next<int (*)(int, mode_t)>("fchmod");
  char detail[16];
  snprintf(detail, sizeof detail, " %04o", static_cast<unsigned>(mode));
  if (fails("fchmod", false, detail)) return -1;
  return real(fd, mode);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static auto real = next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  char detail[80];
  snprintf(detail, sizeof detail, " %s", name);
  if (fails("fsetxattr", false, detail)) return -1;
  return real(fd, name, value, size, flags);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  static auto real = next<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
  char detail[80];
  snprintf(detail, sizeof detail, " %s", name);
  if (fails("fgetxattr", false, detail)) return -1;
  return real(fd, name, value, size);
}

int syncfs(int fd) {
  static auto real = next<int (*)(int)>("syncfs");
  if (fails("syncfs", false)) return -1;
  return real(fd);
}

int fremovexattr(int fd, const char* name) {
  static auto real = next<int (*)(int, const char*)>("fremovexattr");
  char detail[80];
  snprintf(detail, sizeof detail, " %s", name);
  if (fails("fremovexattr", false, detail)) return -1;
  return real(fd, name);
}

// The build's large-file interface names this fstat64, as snipx's calls.
int fstat(int fd, struct stat* st) {
  static auto real = next<int (*)(int, struct stat*)>("fstat64");
  if (open_for_writing(fd) && fails("fstat", false)) return -1;
  return real(fd, st);
}

}  // extern "C"
