// man_page: writes the manual page of a tool from its --help and --version,
// at build time.
//
//   man_page TOOL NAME SUMMARY OUTPUT
//
// runs `TOOL --help` and `TOOL --version` and writes OUTPUT, a page of
// section 1 named NAME. The help is read as the tools write it: a first line
// "Usage: ...", the description up to the first empty line, then sections,
// each a heading at the left margin ending in ':' and indented lines; an
// indented line that starts with '-' is an option, its description after two
// spaces or more and on the more indented lines that follow it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The standard output of `command`, or false when it could not be run or
// failed.
bool outputOf(const std::string& command, std::string& out) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, n);
  }
  return ::pclose(pipe) == 0;
}

// `text` as roff text: backslashes and hyphens escaped, a leading '.' or
// '\'' kept from being read as a request.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string trimmed(const std::string& s) {
  const char kSpace[] = " \t\r\n";
  const size_t from = s.find_first_not_of(kSpace);
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(kSpace) - from + 1);
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\\(dq") : std::string(1, c);
  return out + "\"";
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: man_page TOOL NAME SUMMARY OUTPUT\n";
    return 2;
  }
  const std::string tool = argv[1];
  const std::string name = argv[2];
  std::string help;
  std::string version;
  if (!outputOf("'" + tool + "' --help", help) ||
      !outputOf("'" + tool + "' --version", version)) {
    std::cerr << "man_page: " << tool << ": --help or --version failed\n";
    return 1;
  }
  std::vector<std::string> lines;
  {
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::string usagePrefix = "Usage: ";
  if (lines.empty() || lines[0].compare(0, usagePrefix.size(), usagePrefix) != 0) {
    std::cerr << "man_page: " << tool << " --help: no \"Usage:\" line first\n";
    return 1;
  }
  std::string versionNumber = trimmed(version);
  const size_t space = versionNumber.rfind(' ');
  if (space != std::string::npos) versionNumber.erase(0, space + 1);

  std::ostringstream page;
  page << ".TH " << upper(name) << " 1 \"\" " << quoted(name + " " + versionNumber)
       << " \"User Commands\"\n";
  page << ".SH NAME\n" << roff(name) << " \\- " << roff(argv[3]) << "\n";
  page << ".SH SYNOPSIS\n" << roff(lines[0].substr(usagePrefix.size())) << "\n";
  page << ".SH DESCRIPTION\n";
  size_t i = 1;
  for (; i < lines.size() && !trimmed(lines[i]).empty(); ++i) {
    page << roff(trimmed(lines[i])) << "\n";
  }
  // Within an option's description, or a paragraph, the lines that follow
  // continue it.
  bool inItem = false;
  bool inParagraph = false;
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string text = trimmed(line);
    if (text.empty()) {
      inItem = inParagraph = false;
      continue;
    }
    const size_t indent = line.find_first_not_of(' ');
    if (indent == 0 && text.back() == ':') {
      page << ".SH " << roff(upper(text.substr(0, text.size() - 1))) << "\n";
      inItem = inParagraph = false;
      continue;
    }
    const size_t gap = text.find("  ");
    const bool number = text[0] >= '0' && text[0] <= '9' && gap != std::string::npos;
    if (text[0] == '-' || number) {
      // An option (or an exit status) and its description after a gap.
      page << ".TP\n.B " << roff(text.substr(0, gap)) << "\n";
      if (gap != std::string::npos) page << roff(trimmed(text.substr(gap))) << "\n";
      inItem = true;
      inParagraph = false;
      continue;
    }
    if (text.compare(0, name.size() + 1, name + " ") == 0) {
      // A command's usage line.
      page << ".PP\n.B " << roff(text) << "\n";
      inItem = inParagraph = false;
      continue;
    }
    if (!inItem && !inParagraph) {
      page << ".PP\n";
      inParagraph = true;
    }
    page << roff(text) << "\n";
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << page.str();
  out.close();
  if (!out) {
    std::cerr << "man_page: " << argv[4] << ": cannot write: "
              << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}
