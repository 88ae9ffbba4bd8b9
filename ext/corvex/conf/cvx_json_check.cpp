// Strict JSON syntax check for inline configuration text.
#include "ext/corvex/conf/cvx_conf.h"

namespace {

// Nesting deeper than this is refused rather than risking the stack on hostile input; no
// configuration comes near it.
constexpr int kMaxDepth = 256;

// A recursive-descent pass over the text with one cursor, p_, that only moves forward. It builds
// no values. A method that returns true leaves p_ just after what it matched; after a false the
// position means nothing, because every caller passes the false straight up.
class JsonChecker {
public:
    explicit JsonChecker(const char* text) : p_(text) {}

    // One object, blanks around it, nothing else.
    bool CheckDocument() {
        SkipBlanks();
        if (*p_ != '{') return false;
        if (!Value(0)) return false;
        SkipBlanks();
        return *p_ == '\0';
    }

private:
    void SkipBlanks() {
        while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
    }

    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
    static bool IsHex(char c) {
        return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // A text that ends early stops here too, since its NUL differs from the expected letter.
    // Whatever follows the word is left to the caller: in {"a":truex} this matches true, then
    // Object fails on the x.
    bool Literal(const char* word) {
        for (; *word; ++word, ++p_) {
            if (*p_ != *word) return false;
        }
        return true;
    }

    bool String() {
        if (*p_ != '"') return false;
        ++p_;
        for (;;) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '\0' || c < 0x20) return false;  // unterminated, or a raw control byte
            ++p_;
            if (c == '"') return true;
            if (c != '\\') continue;
            // This may step over the terminating NUL when the text ends in a backslash. The
            // default case then returns before p_ is read again, so a new case here must keep that
            // property.
            char e = *p_++;
            switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                break;
            case 'u':
                for (int i = 0; i < 4; ++i, ++p_) {
                    if (!IsHex(*p_)) return false;
                }
                break;
            default:
                return false;
            }
        }
    }

    // Leading zeros are refused indirectly: for 01 this takes the 0 and returns true, and the
    // caller then finds 1 where it needs a comma or a closing bracket. Value also sends every
    // unknown character here, where the lack of a digit makes it fail.
    bool Number() {
        if (*p_ == '-') ++p_;
        if (*p_ == '0') {
            ++p_;
        } else if (IsDigit(*p_)) {
            while (IsDigit(*p_)) ++p_;
        } else {
            return false;
        }
        if (*p_ == '.') {
            ++p_;
            if (!IsDigit(*p_)) return false;
            while (IsDigit(*p_)) ++p_;
        }
        if (*p_ == 'e' || *p_ == 'E') {
            ++p_;
            if (*p_ == '+' || *p_ == '-') ++p_;
            if (!IsDigit(*p_)) return false;
            while (IsDigit(*p_)) ++p_;
        }
        return true;
    }

    // Called with p_ on the brace. After a comma the loop needs another string, so {"a":1,} fails.
    // Names are not compared, so duplicates pass.
    bool Object(int depth) {
        ++p_;  // '{'
        SkipBlanks();
        if (*p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            SkipBlanks();
            if (!String()) return false;
            SkipBlanks();
            if (*p_ != ':') return false;
            ++p_;
            if (!Value(depth + 1)) return false;
            SkipBlanks();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return false;
            ++p_;
            return true;
        }
    }

    bool Array(int depth) {
        ++p_;  // '['
        SkipBlanks();
        if (*p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!Value(depth + 1)) return false;
            SkipBlanks();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            return true;
        }
    }

    bool Value(int depth) {
        // The outer object has depth 0 and its members depth 1. Scalars count as well: a value at
        // depth 256 passes and one at 257 fails.
        if (depth > kMaxDepth) return false;
        SkipBlanks();
        switch (*p_) {
        case '{': return Object(depth);
        case '[': return Array(depth);
        case '"': return String();
        case 't': return Literal("true");
        case 'f': return Literal("false");
        case 'n': return Literal("null");
        default: return Number();
        }
    }

    // Borrowed, not copied: the text must be NUL-terminated and outlive the checker.
    const char* p_;
};

}  // namespace

bool right_check_json_string(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    return JsonChecker(text).CheckDocument();
}
