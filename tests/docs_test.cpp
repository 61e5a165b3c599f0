// The exit statuses as the code has them (driver/messages.cpp) and as the
// manual's EXIT STATUS section gives them, the one place a user reads them:
// the same statuses in the same order, the same value as a shell sees it, and
// under each the message the code prints, or none where it prints none. A new
// status is a row in the code's table and an entry in the manual. The
// README's "Exit status" names only their span, which must be the table's.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/messages.h"
#include "tests/harness.h"

namespace {

struct Row {
  int status = 0;
  int shell = 0;  // as a shell sees the status
  std::string meaning;
  std::string message;  // the line after ".br", as plain text; empty for none
};

using harness::starts_with;

std::vector<std::string> lines_of_file(const std::string& path) {
  return harness::lines_of(harness::read_file(path));
}

// roff's escapes and font requests as plain text.
std::string plain_roff(const std::string& line) {
  std::string text = line;
  if (starts_with(text, ".")) {
    size_t space = text.find(' ');
    text = space == std::string::npos ? std::string() : text.substr(space + 1);
    std::string unquoted;
    for (char c : text)
      if (c != '"') unquoted += c;
    text = unquoted;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
    } else if (text[i + 1] == 'f' && i + 2 < text.size()) {
      i += 2;  // \fB, \fI, \fP, \fR
    } else {
      out += text[i + 1] == 'e' ? '\\' : text[i + 1];  // \- is -, \e a backslash
      ++i;
    }
  }
  return out;
}

// The entries of ".SH EXIT STATUS": ".TP", the status and "(shell)" as its
// tag, then the meaning, then after ".br" the message, up to the next entry.
std::vector<Row> manual_rows(const std::vector<std::string>& page) {
  std::vector<Row> rows;
  bool in_section = false;
  enum { kOutside, kTag, kMeaning, kMessage } state = kOutside;
  static const std::regex tag(R"(\s*(-?[0-9]+)\s*(\(([0-9]+)\))?\s*)");
  for (const std::string& line : page) {
    if (starts_with(line, ".SH")) {
      in_section = line == ".SH EXIT STATUS";
      state = kOutside;
      continue;
    }
    if (!in_section) continue;
    if (starts_with(line, ".TP")) {
      state = kTag;
    } else if (starts_with(line, ".PP") || starts_with(line, ".P ") || line == ".P") {
      state = kOutside;
    } else if (state == kTag) {
      std::smatch m;
      const std::string text = plain_roff(line);
      Row row;
      if (std::regex_match(text, m, tag)) {
        row.status = std::stoi(m[1]);
        row.shell = m[3].matched ? std::stoi(m[3]) : row.status;
      } else {
        ADD_FAILURE() << "an EXIT STATUS tag that is no status: " << line;
      }
      rows.push_back(row);
      state = kMeaning;
    } else if (state == kMeaning && line == ".br") {
      state = kMessage;
    } else if (state == kMeaning) {
      rows.back().meaning += plain_roff(line);
    } else if (state == kMessage) {
      if (!rows.back().message.empty()) rows.back().message += " ";
      rows.back().message += plain_roff(line);
    }
  }
  return rows;
}

// The code's message as a pattern: the name it shows stands for any word.
std::regex message_pattern(const char* format) {
  std::string text = format;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string pattern;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "%s") == 0) {
      pattern += "\\S+";
      ++i;
    } else if (std::string("\\^$.|?*+()[]{}").find(text[i]) != std::string::npos) {
      pattern += std::string("\\") + text[i];
    } else {
      pattern += text[i];
    }
  }
  return std::regex(pattern);
}

TEST(ExitStatus, CodeAndManualAgree) {
  size_t size = 0;
  const StatusEntry* table = status_table(&size);
  const std::vector<Row> manual = manual_rows(lines_of_file(SNIPX_SOURCE_DIR "/doc/snipx.1"));
  ASSERT_GT(size, 1u);

  std::vector<int> code_statuses, manual_statuses;
  for (size_t i = 0; i < size; ++i) code_statuses.push_back(static_cast<int>(table[i].status));
  for (const Row& row : manual) manual_statuses.push_back(row.status);
  ASSERT_EQ(manual_statuses, code_statuses) << "the manual's EXIT STATUS";

  for (size_t i = 0; i < size; ++i) {
    SCOPED_TRACE("status " + std::to_string(code_statuses[i]));
    EXPECT_EQ(manual[i].shell, code_statuses[i] & 0xff);
    EXPECT_FALSE(manual[i].meaning.empty()) << "an entry that says nothing";
    if (table[i].format == nullptr) {
      EXPECT_EQ(manual[i].message, "") << "the code prints no message";
    } else {
      EXPECT_TRUE(std::regex_match(manual[i].message, message_pattern(table[i].format)))
          << "the manual shows " << manual[i].message << "\nthe code prints " << table[i].format;
    }
  }
}

// The README's section gives the statuses as a span, "-1 to -N", and what a
// shell sees, "255 to M"; the table must run from -1 down without a gap.
TEST(ExitStatus, ReadmeGivesTheCodesSpan) {
  size_t size = 0;
  const StatusEntry* table = status_table(&size);
  ASSERT_GT(size, 1u);
  ASSERT_EQ(static_cast<int>(table[0].status), 0);
  int lowest = 0;
  for (size_t i = 1; i < size; ++i) {
    const int status = static_cast<int>(table[i].status);
    EXPECT_EQ(status, lowest - 1) << "the failure statuses run from -1 down, one by one";
    lowest = status;
  }
  std::string section;
  bool in_section = false;
  for (const std::string& line : lines_of_file(SNIPX_SOURCE_DIR "/README.md")) {
    if (starts_with(line, "## ")) in_section = line == "## Exit status";
    else if (in_section) section += line + " ";
  }
  ASSERT_FALSE(section.empty()) << "the README has no \"## Exit status\" section";
  const std::string span = "-1 to " + std::to_string(lowest);
  const std::string shell = "255 to " + std::to_string(lowest & 0xff);
  // Digits, blanks and '-' only, none special to a regex; "-1 to -13"
  // must not be the start of "-1 to -130".
  const auto says = [&](const std::string& text) { return std::regex_search(section, std::regex(text + "(?![0-9])")); };
  EXPECT_TRUE(says(span)) << "the README's Exit status does not say " << span;
  EXPECT_TRUE(says(shell)) << "the README's Exit status does not say " << shell;
}

}  // namespace
