// The exit statuses as the code has them (driver/messages.cpp) and as the
// README's table and the manual's EXIT STATUS section give them: the same
// statuses in the same order, the same value as a shell sees it, the same
// meaning in both documents, and in the README the message the code prints.
// A new status is a row in the code's table, a row in the README and an
// entry in the manual.
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/messages.h"

namespace {

struct Row {
  int status = 0;
  int shell = 0;  // as a shell sees the status
  std::string meaning;
  std::string message;  // README only: the message column as written
};

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Blanks collapsed, the first letter small, no closing full stop: a table
// cell and a sentence of the manual say the same thing.
std::string normalized(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

std::string trimmed(const std::string& s) {
  size_t from = s.find_first_not_of(' '), to = s.find_last_not_of(' ');
  return from == std::string::npos ? std::string() : s.substr(from, to - from + 1);
}

// The rows of the table under "## Exit status".
std::vector<Row> readme_rows(const std::vector<std::string>& readme) {
  std::vector<Row> rows;
  bool in_section = false, in_table = false;
  for (const std::string& line : readme) {
    if (starts_with(line, "## ")) {
      in_section = line == "## Exit status";
      continue;
    }
    if (!in_section) continue;
    if (!starts_with(line, "|")) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '|' && line[i - 1] != '\\') {
        cells.push_back(trimmed(cell));
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    const bool rule = cells.size() == 4 && cells[0].find_first_not_of('-') == std::string::npos;
    if (cells.size() != 4 || cells[0] == "status" || rule) continue;
    Row row;
    row.status = std::stoi(cells[0]);
    row.shell = std::stoi(cells[1]);
    std::string meaning;
    for (char c : cells[2])
      if (c != '`') meaning += c;
    row.meaning = normalized(meaning);
    row.message = cells[3];
    rows.push_back(row);
  }
  return rows;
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
// tag, then the meaning up to the next paragraph.
std::vector<Row> manual_rows(const std::vector<std::string>& page) {
  std::vector<Row> rows;
  bool in_section = false;
  enum { kOutside, kTag, kMeaning } state = kOutside;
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
    } else if (state == kMeaning) {
      rows.back().meaning += " " + plain_roff(line);
    }
  }
  for (Row& row : rows) row.meaning = normalized(row.meaning);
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
  return std::regex("`" + pattern + "`");
}

TEST(ExitStatus, CodeReadmeAndManualAgree) {
  size_t size = 0;
  const StatusEntry* table = status_table(&size);
  const std::vector<Row> readme = readme_rows(lines_of(SNIPX_SOURCE_DIR "/README.md"));
  const std::vector<Row> manual = manual_rows(lines_of(SNIPX_SOURCE_DIR "/doc/snipx.1"));
  ASSERT_GT(size, 1u);

  std::vector<int> code_statuses, readme_statuses, manual_statuses;
  for (size_t i = 0; i < size; ++i) code_statuses.push_back(static_cast<int>(table[i].status));
  for (const Row& row : readme) readme_statuses.push_back(row.status);
  for (const Row& row : manual) manual_statuses.push_back(row.status);
  EXPECT_EQ(readme_statuses, code_statuses) << "README.md's exit status table";
  ASSERT_EQ(manual_statuses, code_statuses) << "the manual's EXIT STATUS";
  ASSERT_EQ(readme.size(), size);

  for (size_t i = 0; i < size; ++i) {
    const int status = code_statuses[i];
    SCOPED_TRACE("status " + std::to_string(status));
    EXPECT_EQ(readme[i].shell, status & 0xff) << "README.md";
    EXPECT_EQ(manual[i].shell, status & 0xff) << "the manual";
    EXPECT_EQ(readme[i].meaning, manual[i].meaning) << "README.md and the manual mean different things";
    if (table[i].format == nullptr) {
      EXPECT_FALSE(starts_with(readme[i].message, "`")) << "the code prints no message: " << readme[i].message;
    } else {
      EXPECT_TRUE(std::regex_match(readme[i].message, message_pattern(table[i].format)))
          << "README.md shows " << readme[i].message << "\nthe code prints " << table[i].format;
    }
  }
}

}  // namespace
