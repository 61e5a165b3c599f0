// A FUSE file system for the tests: it serves one disk image as the file
// /disk, for a loop device to sit on, and fails it on command. Writes land
// in memory over a base image that is never changed, so that the disk can
// be put back as it was between runs.
//
//   faultfs BASE_IMAGE MOUNTPOINT [FUSE options]
//
// Commands, written to /ctl, one a line:
//   reset         forget every write and fault: the disk is the base image
//   cut N         from now on keep N more writes and drop the rest, as a
//                 disk that lost its power would (they still report success)
//   eio AT LEN    reads that touch bytes [AT, AT+LEN) fail with EIO
//   heal          drop the cut and the read errors, keep what was written
// Reading /ctl gives "writes W dropped D": writes received since the last
// cut (or reset), and how many of them were dropped.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kChunk = 4096;

struct State {
  std::mutex lock;
  int base = -1;
  uint64_t size = 0;
  std::map<uint64_t, std::vector<char>> written;  // chunk index -> its bytes
  std::vector<std::pair<uint64_t, uint64_t>> bad;  // [at, end) that fail to read
  bool cutting = false;
  long keep = 0;
  long writes = 0;
  long dropped = 0;
};

State state;

void chunk_bytes(uint64_t index, char* out) {
  auto it = state.written.find(index);
  if (it != state.written.end()) {
    std::memcpy(out, it->second.data(), kChunk);
    return;
  }
  std::memset(out, 0, kChunk);
  if (pread(state.base, out, kChunk, static_cast<off_t>(index * kChunk)) < 0) std::memset(out, 0, kChunk);
}

int do_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (std::strcmp(path, "/disk") == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(state.size);
  } else if (std::strcmp(path, "/ctl") == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int do_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  for (const char* name : {".", "..", "disk", "ctl"}) fill(buf, name, nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int do_open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, "/disk") != 0 && std::strcmp(path, "/ctl") != 0) return -ENOENT;
  // No page cache in the kernel: every read and write comes here.
  fi->direct_io = 1;
  return 0;
}

int do_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
  std::lock_guard<std::mutex> guard(state.lock);
  if (std::strcmp(path, "/ctl") == 0) {
    std::string text = "writes " + std::to_string(state.writes) + " dropped " + std::to_string(state.dropped) + "\n";
    if (static_cast<size_t>(offset) >= text.size()) return 0;
    size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buf, text.data() + offset, n);
    return static_cast<int>(n);
  }
  uint64_t at = static_cast<uint64_t>(offset);
  if (at >= state.size) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, state.size - at));
  for (const auto& [bad_at, bad_end] : state.bad)
    if (at < bad_end && at + size > bad_at) return -EIO;
  char chunk[kChunk];
  for (size_t done = 0; done < size;) {
    uint64_t index = (at + done) / kChunk, within = (at + done) % kChunk;
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk - within, size - done));
    chunk_bytes(index, chunk);
    std::memcpy(buf + done, chunk + within, n);
    done += n;
  }
  return static_cast<int>(size);
}

void command(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  if (verb == "reset") {
    state.written.clear();
    state.bad.clear();
    state.cutting = false;
    state.writes = state.dropped = 0;
  } else if (verb == "cut") {
    words >> state.keep;
    state.cutting = true;
    state.writes = state.dropped = 0;
  } else if (verb == "eio") {
    uint64_t at = 0, length = 0;
    words >> at >> length;
    state.bad.emplace_back(at, at + length);
  } else if (verb == "heal") {
    state.bad.clear();
    state.cutting = false;
  }
}

int do_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info*) {
  std::lock_guard<std::mutex> guard(state.lock);
  if (std::strcmp(path, "/ctl") == 0) {
    std::istringstream lines(std::string(buf, size));
    for (std::string line; std::getline(lines, line);) command(line);
    return static_cast<int>(size);
  }
  uint64_t at = static_cast<uint64_t>(offset);
  if (at + size > state.size) return -ENOSPC;
  ++state.writes;
  if (state.cutting && state.writes > state.keep) {
    ++state.dropped;
    return static_cast<int>(size);
  }
  for (size_t done = 0; done < size;) {
    uint64_t index = (at + done) / kChunk, within = (at + done) % kChunk;
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk - within, size - done));
    std::vector<char>& chunk = state.written[index];
    if (chunk.empty()) {
      chunk.resize(kChunk);
      if (n < kChunk) chunk_bytes(index, chunk.data());  // the rest keeps the base's bytes
    }
    std::memcpy(chunk.data() + within, buf + done, n);
    done += n;
  }
  return static_cast<int>(size);
}

int do_truncate(const char*, off_t, fuse_file_info*) { return 0; }
int do_fsync(const char*, int, fuse_file_info*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: faultfs BASE_IMAGE MOUNTPOINT [FUSE options]\n");
    return 2;
  }
  state.base = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (state.base < 0 || fstat(state.base, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  state.size = static_cast<uint64_t>(st.st_size);

  fuse_operations ops = {};
  ops.getattr = do_getattr;
  ops.readdir = do_readdir;
  ops.open = do_open;
  ops.read = do_read;
  ops.write = do_write;
  ops.truncate = do_truncate;
  ops.fsync = do_fsync;
  // The first word is the program, then the mount point and options.
  std::vector<char*> args = {argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
