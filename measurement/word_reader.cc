/*
 * Splits a stream into words at white space, passes over comments and counts the line ends it
 * consumes. It reads the stream buffer directly, so it must set eofbit itself. The character that
 * ends a word stays unread, so a line end right after it is not counted until the next call.
 */
#include "measurement/word_reader.h"

namespace {

constexpr int kMaxCommentLength = 1024;

bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

bool WordReader::next(std::string& word) {
  std::streambuf* sb = is.rdbuf();
  word.clear();
  for (;;) {
    int c = sb->sgetc();
    while (c != std::char_traits<char>::eof() && isSpace(c)) {
      if (c == '\n') ++line;
      c = sb->snextc();
    }
    if (c == std::char_traits<char>::eof()) {
      is.setstate(std::ios::eofbit);
      return false;
    }
    while (c != std::char_traits<char>::eof() && !isSpace(c)) {
      word.push_back(static_cast<char>(c));
      c = sb->snextc();
    }
    // Only a leading '#' starts a comment; "a#b" is a word.
    if (word[0] != '#') return true;
    // A comment: drop the rest of the line, line end included, but no more
    // than kMaxCommentLength characters.
    word.clear();
    for (int n = 0; n < kMaxCommentLength; ++n) {
      c = sb->sbumpc();
      if (c == std::char_traits<char>::eof()) break;
      if (c == '\n') {
        ++line;
        break;
      }
    }
  }
}
