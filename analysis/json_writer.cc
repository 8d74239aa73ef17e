#include "analysis/json_writer.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

// The first byte's range of the second byte of a UTF-8 sequence that no
// overlong form, surrogate or code point past U+10FFFF can start with.
struct Lead {
  int continuations;  // bytes after the first; -1: not a first byte
  unsigned char low;
  unsigned char high;
};

Lead leadOf(unsigned char b) {
  if (b < 0x80) return {0, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

void JsonWriter::newLine() {
  out += '\n';
  out.append(2 * (base + levels.size()), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey) {
    afterKey = false;
    return;
  }
  if (levels.empty()) return;
  if (!levels.back().empty) out += ',';
  levels.back().empty = false;
  newLine();
}

void JsonWriter::beginObject() {
  beforeValue();
  out += '{';
  levels.push_back({});
}

void JsonWriter::end(char close) {
  const bool empty = levels.back().empty;
  levels.pop_back();
  if (!empty) newLine();
  out += close;
}

void JsonWriter::endObject() { end('}'); }

void JsonWriter::beginArray() {
  beforeValue();
  out += '[';
  levels.push_back({});
}

void JsonWriter::endArray() { end(']'); }

void JsonWriter::key(std::string_view name) {
  if (!levels.back().empty) out += ',';
  levels.back().empty = false;
  newLine();
  escaped(name);
  out += ": ";
  afterKey = true;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  escaped(text);
}

void JsonWriter::number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The library's own shortest form, which its documents have always used.
  char text[64];
  out.append(text, nlohmann::detail::to_chars(text, text + sizeof text, v));
}

void JsonWriter::integer(int64_t v) {
  beforeValue();
  out += std::to_string(v);
}

void JsonWriter::boolean(bool b) {
  beforeValue();
  out += b ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out += "null";
}

void JsonWriter::strings(const std::vector<std::string>& texts) {
  beginArray();
  for (const std::string& t : texts) string(t);
  endArray();
}

void JsonWriter::escaped(std::string_view text) {
  out += '"';
  // Most texts are printable ASCII, copied whole.
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
    ++i;
  }
  out.append(text.substr(0, i));
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const Lead lead = leadOf(b);
    if (lead.continuations < 0) {
      // Not the first byte of any character: replaced on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    if (lead.continuations == 0) {
      switch (b) {
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (b <= 0x1F) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // A sequence is copied whole or, from the byte that breaks it (which
    // is read again as the start of what follows) or the text's end, its
    // bytes so far are replaced by one U+FFFD.
    size_t next = i + 1;
    bool whole = true;
    for (int c = 0; c < lead.continuations; ++c, ++next) {
      const unsigned char lo = c == 0 ? lead.low : 0x80;
      const unsigned char hi = c == 0 ? lead.high : 0xBF;
      if (next >= text.size() ||
          static_cast<unsigned char>(text[next]) < lo ||
          static_cast<unsigned char>(text[next]) > hi) {
        whole = false;
        break;
      }
    }
    if (whole) {
      out.append(text.substr(i, next - i));
    } else {
      out += kReplacement;
    }
    i = next;
  }
  out += '"';
}
