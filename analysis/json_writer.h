#ifndef VARANTO_ANALYSIS_JSON_WRITER_H_
#define VARANTO_ANALYSIS_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Writes a JSON document piece by piece, as it is computed, in the layout
// the outputs have always had: two spaces of indentation per level, one
// member or element a line, "key": value, empty containers as {} and [],
// numbers as the JSON library's serializer writes them (a double always
// with a point or an exponent, NaN and infinities as null), strings with
// '"', '\\' and control characters escaped (\b \t \n \f \r, else \u00xx)
// and every byte that is not part of valid UTF-8 replaced by U+FFFD. The
// text goes to `out`, which the caller may drain between calls.
class JsonWriter {
 public:
  // `depth`: the nesting level the document starts at, for a document
  // written as an element of an enclosing one.
  explicit JsonWriter(std::string& text, unsigned depth = 0)
      : out(text), base(depth) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The next member's name; its value follows.
  void key(std::string_view name);

  void string(std::string_view text);
  void number(double v);
  void integer(int64_t v);
  void boolean(bool b);
  void null();
  // An array of strings.
  void strings(const std::vector<std::string>& texts);

  // Shorthands for a member.
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, const char* text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, double v) {
    key(name);
    number(v);
  }
  void memberInteger(std::string_view name, int64_t v) {
    key(name);
    integer(v);
  }

 private:
  struct Level {
    bool empty = true;
  };
  void beforeValue();
  void newLine();
  void end(char close);
  void escaped(std::string_view text);

  std::string& out;
  unsigned base;
  std::vector<Level> levels;
  bool afterKey = false;
};

#endif  // VARANTO_ANALYSIS_JSON_WRITER_H_
