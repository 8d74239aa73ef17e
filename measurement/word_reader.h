#ifndef VARANTO_MEASUREMENT_WORD_READER_H_
#define VARANTO_MEASUREMENT_WORD_READER_H_

#include <istream>
#include <string>

// Reads the words of the system's text files (design file, measure
// configuration file): runs of characters other than C-locale white space. A
// word that begins with "#" discards the rest of its line, at most 1024
// characters; on a longer line the characters after the first 1024 are read
// as words again.
class WordReader {
 public:
  explicit WordReader(std::istream& in) : is(in) {}

  // Stores the next word in `word` and returns true; returns false, with
  // `word` empty, when no word is left.
  bool next(std::string& word);

  // Line (from 1) on which the last word returned stands, or where the end of
  // the input was met.
  unsigned getLine() const { return line; }

 private:
  std::istream& is;
  unsigned line = 1;
};

#endif  // VARANTO_MEASUREMENT_WORD_READER_H_
