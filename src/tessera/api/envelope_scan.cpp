// A strict JSON scan of an envelope, nothing kept but its top-level members' types.
#include "tessera/api/envelope_scan.h"

#include <cstddef>
#include <cstdint>

#include "tessera/api/bounded_json.h"

namespace tessera {
namespace {

// kTrue stands apart from kBoolean, which marks only false here, so that Member can ask for a true
// ok and still take either boolean as a result.
enum class Type { kNull, kBoolean, kTrue, kInteger, kString, kObject, kArray };

// One forward pass over borrowed text: i_ is the next unread byte and never moves back. The viewed
// text must outlive the scan, and a scan serves one Envelope call, since position and flags are
// not reset. A value or string that fails may leave i_ inside a token, so callers give up at once
// and try no other reading.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}

  bool Envelope() {
    Space();
    if (!Eat('{')) return false;
    Space();
    if (Eat('}')) return End();
    for (;;) {
      std::string_view key;
      bool escaped = false;
      if (!String(&key, &escaped) || escaped) return false;
      Space();
      if (!Eat(':')) return false;
      Space();
      Type t{};
      if (!Value(1, &t)) return false;
      if (!Member(key, t)) return false;
      Space();
      if (Eat('}')) break;
      if (!Eat(',')) return false;
      Space();
    }
    return End() && ok_ && result_;
  }

 private:
  // A top-level member: false when it is read as a type it does not have.
  bool Member(std::string_view key, Type t) {
    // For a repeated ok the last one decides, as each overwrites the flag. Names not listed here
    // pass with any well-formed value.
    if (key == "ok") {
      if (t != Type::kNull && t != Type::kBoolean && t != Type::kTrue) return false;
      ok_ = t == Type::kTrue;  // null reads as absent
    } else if (key == "result") {
      result_ = t == Type::kObject || t == Type::kArray || t == Type::kBoolean || t == Type::kTrue;
      if (!result_) return false;
    } else if (key == "description") {
      if (t != Type::kNull && t != Type::kString) return false;
    } else if (key == "error_code") {
      if (t != Type::kNull && t != Type::kInteger) return false;
    }
    return true;
  }
  bool End() {
    Space();
    return i_ == s_.size();
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // substr is clipped at the end of the text, so a cut-off "tru" compares unequal instead of being
  // read past. What follows the word is the caller's to judge: in "truex" the x is neither a comma
  // nor a closing bracket.
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // Expects whitespace already skipped. A top-level member has depth 1, an element inside it 2,
  // and scalars count too; the limit also bounds the recursion.
  bool Value(size_t depth, Type* t) {
    if (depth > kMaxJsonDepth || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': {
        *t = Type::kObject;
        ++i_;
        Space();
        if (Eat('}')) return true;
        for (;;) {
          std::string_view key;
          bool escaped = false;
          // Nested names are checked for form only, so escapes are allowed in them.
          if (!String(&key, &escaped)) return false;
          Space();
          if (!Eat(':')) return false;
          Space();
          Type inner{};
          if (!Value(depth + 1, &inner)) return false;
          Space();
          if (Eat('}')) return true;
          if (!Eat(',')) return false;
          Space();
        }
      }
      case '[': {
        *t = Type::kArray;
        ++i_;
        Space();
        if (Eat(']')) return true;
        for (;;) {
          Type inner{};
          if (!Value(depth + 1, &inner)) return false;
          Space();
          if (Eat(']')) return true;
          if (!Eat(',')) return false;
          Space();
        }
      }
      case '"': {
        *t = Type::kString;
        std::string_view text;
        bool escaped = false;
        return String(&text, &escaped);
      }
      case 't':
        *t = Type::kTrue;
        return Word("true");
      case 'f':
        *t = Type::kBoolean;
        return Word("false");
      case 'n':
        *t = Type::kNull;
        return Word("null");
      default:
        *t = Type::kInteger;
        return Integer();
    }
  }

  // -?(0|[1-9][0-9]*), at most 18 digits: what is surely an exact integer.
  // A fraction, an exponent or a longer number is left to the parser.
  bool Integer() {
    Eat('-');
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const size_t digits = i_ - start;
    // Eighteen nines stay below 2^63 (about 9.22e18), so no overflow test is needed. "-" and stray
    // letters fail with no digits, "007" by its leading zero; 0 and -0 pass.
    if (digits == 0 || digits > 18 || (digits > 1 && s_[start] == '0')) return false;
    return i_ == s_.size() || (s_[i_] != '.' && s_[i_] != 'e' && s_[i_] != 'E');
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits after "\u".
  bool Unit(uint32_t* unit) {
    // Checked once for all four digits, so the loop can index freely. For 00e9 the unit grows 0,
    // 0, 14, 233.
    if (i_ + 4 > s_.size()) return false;
    *unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = Hex(s_[i_++]);
      if (h < 0) return false;
      *unit = *unit * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }
  // n continuation bytes, the first within [lo, hi].
  bool Continuation(int n, unsigned char lo, unsigned char hi) {
    for (int k = 0; k < n; ++k) {
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) return false;
    }
    return true;
  }

  // A string: no control characters, known escapes (a high surrogate
  // followed by a low one), well-formed UTF-8. text: what stands between
  // the quotes; escaped: whether it holds an escape.
  bool String(std::string_view* text, bool* escaped) {
    if (!Eat('"')) return false;
    const size_t start = i_;
    while (i_ < s_.size()) {
      // Compared unsigned: where char is signed, a byte such as 0xC3 would be negative and pass
      // for a control character. The caller sets escaped to false beforehand, as it is only ever
      // raised here.
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        *text = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      ++i_;
      if (c < 0x20) return false;
      if (c == '\\') {
        *escaped = true;
        if (i_ >= s_.size()) return false;
        // The escaped character is consumed here, so the quote in \" does not close the string.
        const char e = s_[i_++];
        if (e == 'u') {
          uint32_t unit = 0;
          if (!Unit(&unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (!Eat('\\') || !Eat('u') || !Unit(&low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        continue;
      }
      if (c < 0x80) continue;
      // Stays false for bytes that cannot lead a sequence: 80 to BF, C0, C1, and F5 upward. The
      // narrower first ranges below keep out overlong forms (E0, F0), surrogates (ED A0 80 would
      // be U+D800) and values above U+10FFFF (F4).
      bool fine = false;
      if (c >= 0xC2 && c <= 0xDF) {
        fine = Continuation(1, 0x80, 0xBF);
      } else if (c == 0xE0) {
        fine = Continuation(2, 0xA0, 0xBF);
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        fine = Continuation(2, 0x80, 0xBF);
      } else if (c == 0xED) {
        fine = Continuation(2, 0x80, 0x9F);
      } else if (c == 0xF0) {
        fine = Continuation(3, 0x90, 0xBF);
      } else if (c >= 0xF1 && c <= 0xF3) {
        fine = Continuation(3, 0x80, 0xBF);
      } else if (c == 0xF4) {
        fine = Continuation(3, 0x80, 0x8F);
      }
      if (!fine) return false;
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool ok_ = false;
  bool result_ = false;
};

}  // namespace

bool IsPlainAcceptance(std::string_view body) { return Scan(body).Envelope(); }

}  // namespace tessera
