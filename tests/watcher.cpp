// A user who wants into the files another makes: it watches a directory
// with inotify and opens every name that appears there at once, again and
// again while the open is refused and the name stays, until it opens or the
// name goes. A descriptor it gets stays valid whatever the name or the
// file's access becomes afterwards.
//
//   watcher DIR r|w UID GID [GROUP...]
//
// Becomes that user (it is started as root), its groups first, watches DIR,
// and writes "ready\n" to stdout. When its stdin ends it tries the names
// still waiting once more, writes "opened N\n" and the N names it opened,
// one a line, and exits 0. Any failure to set up: a message on stderr and
// exit 2.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(2);
}

// The names of the events waiting on the inotify descriptor `in`.
void read_events(int in, std::vector<std::string>* names) {
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: none left
    for (char* at = buf; at < buf + n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(at);
      if (event->len > 0) names->push_back(event->name);
      at += sizeof(struct inotify_event) + event->len;
    }
  }
}

// Tries each waiting name once: one that opens is counted and one that is
// gone forgotten; the others wait.
void try_names(int dir, int flags, std::vector<std::string>* waiting, std::vector<std::string>* opened) {
  std::vector<std::string> still;
  for (const std::string& name : *waiting) {
    int fd = openat(dir, name.c_str(), flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      opened->push_back(name);
      close(fd);
    } else if (errno != ENOENT) {
      still.push_back(name);
    }
  }
  waiting->swap(still);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (std::string(argv[2]) != "r" && std::string(argv[2]) != "w")) {
    std::fprintf(stderr, "usage: watcher DIR r|w UID GID [GROUP...]\n");
    return 2;
  }
  const int flags = std::string(argv[2]) == "r" ? O_RDONLY : O_WRONLY;
  std::vector<gid_t> groups;
  for (int i = 5; i < argc; ++i) groups.push_back(static_cast<gid_t>(std::strtoul(argv[i], nullptr, 10)));
  if (setgroups(groups.size(), groups.data()) != 0) fail("setgroups");
  if (setgid(static_cast<gid_t>(std::strtoul(argv[4], nullptr, 10))) != 0) fail("setgid");
  if (setuid(static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10))) != 0) fail("setuid");

  int dir = open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail(argv[1]);
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) fail("inotify_init1");
  if (inotify_add_watch(in, argv[1], IN_CREATE | IN_MOVED_TO) < 0) fail("inotify_add_watch");
  if (std::printf("ready\n") < 0 || std::fflush(stdout) != 0) fail("stdout");

  std::vector<std::string> waiting, opened;
  for (bool ending = false; !ending;) {
    // Names that wait are tried without pause; with none, the next event
    // or the end of stdin is waited for.
    struct pollfd fds[2] = {{in, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, waiting.empty() ? -1 : 0) < 0 && errno != EINTR) fail("poll");
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char c;
      ssize_t n = read(0, &c, 1);
      ending = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    }
    read_events(in, &waiting);
    try_names(dir, flags, &waiting, &opened);
  }
  std::printf("opened %zu\n", opened.size());
  for (const std::string& name : opened) std::printf("%s\n", name.c_str());
  return std::fflush(stdout) == 0 ? 0 : 2;
}
