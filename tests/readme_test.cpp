// Every example session in the README and in doc/*.md is rerun and compared
// with what it shows. A session is a fenced block whose first line starts with "$ ": each
// "$ " line is a command, the lines up to the next one its output. The
// commands run in order through bash on a pseudo-terminal (stdout and stderr
// on it, as in a user's terminal), with `snipx` the binary under test, in a
// fresh directory holding the fixtures below; an overwrite question is
// answered y.
//
// The comparison is exact but for three things: trailing blanks of a line
// (the question ends in one, editors strip it), blank lines at the end, and
// the build line, whose compiler and time are whatever built the binary.
// Nothing is elided: an example shows the whole output, every dot included.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

// The files a session finds in its directory.
void make_fixtures(const harness::TempDir& dir) {
  harness::write_file(dir / "disk.img", harness::pattern(4 << 20, 1));  // 4 MiB
  harness::write_file(dir / "trim.img", harness::pattern(1 << 20, 2));  // 1 MiB
  harness::write_file(dir / "sample.img", harness::read_file(SNIPX_SOURCE_DIR "/examples/sample.img"));
}

struct Session {
  std::string file;  // relative to the source tree
  int line = 0;      // of the opening fence
  std::vector<std::string> commands;
  std::vector<std::string> transcript;  // the block as the page shows it
};

using harness::lines_of;
using harness::starts_with;

std::vector<Session> sessions_of(const std::string& file, const std::vector<std::string>& page) {
  std::vector<Session> sessions;
  bool in_block = false;
  Session block;
  for (size_t i = 0; i < page.size(); ++i) {
    if (!starts_with(page[i], "```")) {
      if (in_block) block.transcript.push_back(page[i]);
      continue;
    }
    if (!in_block) {
      block = Session{};
      block.file = file;
      block.line = static_cast<int>(i) + 1;
    } else if (!block.transcript.empty() && starts_with(block.transcript[0], "$ ")) {
      for (const std::string& line : block.transcript)
        if (starts_with(line, "$ ")) block.commands.push_back(line.substr(2));
      sessions.push_back(block);
    }
    in_block = !in_block;
  }
  return sessions;
}

std::string single_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A script that prints each command as the prompt line and runs it, with $?
// carried over from the command before.
std::string script_of(const Session& session) {
  std::string script = "exec 2>&1\nstatus=0\n";
  for (const std::string& command : session.commands) {
    script += "printf '%s\\n' " + single_quoted("$ " + command) + "\n";
    script += "(exit $status)\n" + command + "\nstatus=$?\n";
  }
  return script;
}

bool same_line(const std::string& got, const std::string& want) {
  static const std::regex build_line(
      "Compiled by .+ at [0-9]{2}:[0-9]{2}:[0-9]{2}, [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}");
  return got == want || (std::regex_match(got, build_line) && std::regex_match(want, build_line));
}

std::string numbered(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += "  " + std::to_string(i + 1) + "| " + lines[i] + "\n";
  return text;
}

// README.md and the notes in doc/.
std::vector<std::string> pages() {
  std::vector<std::string> found;
  if (DIR* dir = opendir(SNIPX_SOURCE_DIR "/doc")) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) found.push_back("doc/" + name);
    }
    closedir(dir);
  }
  std::sort(found.begin(), found.end());
  found.insert(found.begin(), "README.md");
  return found;
}

TEST(Readme, EverySessionIsRealOutput) {
  if (harness::under_wine()) GTEST_SKIP() << "its sessions answer the question on a Unix terminal";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  std::vector<Session> sessions;
  for (const std::string& file : pages()) {
    std::vector<std::string> page = lines_of(harness::read_file(SNIPX_SOURCE_DIR "/" + file));
    std::vector<Session> found = sessions_of(file, page);
    // A "$ snipx" line outside a session would go unchecked.
    size_t snipx_lines = 0, snipx_commands = 0;
    for (const std::string& line : page) snipx_lines += starts_with(line, "$ snipx");
    for (const Session& session : found)
      for (const std::string& command : session.commands) snipx_commands += starts_with(command, "snipx");
    EXPECT_EQ(snipx_commands, snipx_lines) << "a \"$ snipx\" line of " << file << " lies outside a session";
    sessions.insert(sessions.end(), found.begin(), found.end());
  }
  ASSERT_GT(sessions.size(), 0u) << "no example session found in the README";

  harness::TempDir bin;
  ASSERT_EQ(symlink(harness::binary_under_test(), (bin / "snipx").c_str()), 0);
  for (const Session& session : sessions) {
    SCOPED_TRACE(session.file + ":" + std::to_string(session.line) + ": " + session.commands[0]);
    harness::TempDir dir;
    make_fixtures(dir);
    harness::RunOptions options = harness::in_dir(dir);
    options.program = "/bin/bash";
    options.terminal = true;
    options.stdout_on_terminal = true;
    options.keys = "y";
    options.env = {"PATH=" + bin.path() + ":/usr/bin:/bin", "LC_ALL=C"};
    options.timeout_seconds = 60;
    harness::RunResult result =
        harness::run({"--noprofile", "--norc", "-c", script_of(session)}, options);
    ASSERT_FALSE(result.timed_out) << numbered(lines_of(result.tty));

    std::vector<std::string> got = lines_of(result.tty);
    bool same = got.size() == session.transcript.size();
    for (size_t i = 0; same && i < got.size(); ++i) same = same_line(got[i], session.transcript[i]);
    EXPECT_TRUE(same) << session.file << " shows:\n"
                      << numbered(session.transcript) << "snipx printed:\n"
                      << numbered(got);
  }
}

}  // namespace
