// The one-pass walk for reply lines of the daemon's usual shape.
#include "tui/client/fast_walk.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace dorv::client::detail {
namespace {

// The fast walk. Per short line simdjson costs more than the line's bytes (its DOM and its
// On-Demand walk alike), so lines of the daemon's usual shape, one flat object of plain strings,
// integers, booleans and nulls without escapes, are read here in one pass straight into the
// records. Anything else, and every error, returns false and goes to the DOM walk above, which
// stays the authority on what a line means: a line accepted here is valid JSON that the DOM walk
// decodes to the same records.

// Which field a key names in either record of an entry line.
enum class Slot : uint8_t {
  Unknown, Type, Message, OK, Freed, TotalBytes,
  PID, FD, Mode, Size, UID, User, Comm, Cmdline, Path, Inode, DevMajor, DevMinor, Mtime,
  FileID, StartTime, Sighup, Allocated,
};

// A field name as two little-endian words, with 0x20 in the fold words where a letter stands, so
// that a key matches when (key | fold) equals the name: an upper-case ASCII letter differs from its
// lower case in that bit alone.
struct FieldName {
  Slot slot;
  std::string_view text;
  uint64_t lo = 0, hi = 0, foldLo = 0, foldHi = 0;
};

constexpr FieldName named(Slot slot, std::string_view text) {
  FieldName n{slot, text};
  for (size_t i = 0; i < text.size(); ++i) {
    uint64_t fold = text[i] >= 'a' && text[i] <= 'z' ? 0x20 : 0;
    uint64_t byte = static_cast<unsigned char>(text[i]);
    if (i < 8) {
      n.lo |= byte << (8 * i), n.foldLo |= fold << (8 * i);
    } else {
      n.hi |= byte << (8 * (i - 8)), n.foldHi |= fold << (8 * (i - 8));
    }
  }
  return n;
}

constexpr FieldName kFD = named(Slot::FD, "fd"), kOK = named(Slot::OK, "ok"), kPID = named(Slot::PID, "pid"),
                    kUID = named(Slot::UID, "uid"), kType = named(Slot::Type, "type"),
                    kMode = named(Slot::Mode, "mode"), kSize = named(Slot::Size, "size"),
                    kUser = named(Slot::User, "user"), kComm = named(Slot::Comm, "comm"),
                    kPath = named(Slot::Path, "path"), kFreed = named(Slot::Freed, "freed"),
                    kInode = named(Slot::Inode, "inode"), kMtime = named(Slot::Mtime, "mtime"),
                    kMessage = named(Slot::Message, "message"), kCmdline = named(Slot::Cmdline, "cmdline"),
                    kDevMajor = named(Slot::DevMajor, "dev_major"), kDevMinor = named(Slot::DevMinor, "dev_minor"),
                    kTotalBytes = named(Slot::TotalBytes, "total_bytes"), kFileID = named(Slot::FileID, "file_id"),
                    kStartTime = named(Slot::StartTime, "start_time"), kSighup = named(Slot::Sighup, "sighup"),
                    kAllocated = named(Slot::Allocated, "allocated");

uint64_t loadWord(const char* p, size_t n) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return n >= 8 ? x : x & ((uint64_t{1} << (8 * n)) - 1);
}

// k lies in a buffer that ends at end. Its length and a letter pick the one name it can be.
Slot slotOf(std::string_view k, const char* end) {
  if (k.empty()) return Slot::Unknown;
  const FieldName* n = nullptr;
  char first = static_cast<char>(k[0] | 0x20);
  switch (k.size()) {
    case 2: n = first == 'f' ? &kFD : &kOK; break;
    case 3: n = first == 'p' ? &kPID : &kUID; break;
    case 4:
      switch (first) {
        case 't': n = &kType; break;
        case 'm': n = &kMode; break;
        case 's': n = &kSize; break;
        case 'u': n = &kUser; break;
        case 'c': n = &kComm; break;
        case 'p': n = &kPath; break;
        default: return Slot::Unknown;
      }
      break;
    case 5:
      switch (first) {
        case 'f': n = &kFreed; break;
        case 'i': n = &kInode; break;
        case 'm': n = &kMtime; break;
        default: return Slot::Unknown;
      }
      break;
    case 6: n = &kSighup; break;
    case 7: n = first == 'm' ? &kMessage : first == 'f' ? &kFileID : &kCmdline; break;
    case 9: n = first == 'a' ? &kAllocated : (k[5] | 0x20) == 'a' ? &kDevMajor : &kDevMinor; break;
    case 10: n = &kStartTime; break;
    case 11: n = &kTotalBytes; break;
    default: return Slot::Unknown;
  }
  // Two whole words are read; near the end of the buffer the bytes are compared one by one.
  if (end - k.data() < 16) return keyIs(k, n->text) ? n->slot : Slot::Unknown;
  size_t len = k.size();
  bool same = (loadWord(k.data(), len) | n->foldLo) == n->lo &&
              (len <= 8 || (loadWord(k.data() + 8, len - 8) | n->foldHi) == n->hi);
  return same ? n->slot : Slot::Unknown;
}

// p[len] must be a NUL and the fifteen bytes after it readable: the NUL stops every loop (no value
// or structure may hold one), so only the blockwise string scan needs to know where the line ends.
class FastWalk {
 public:
  FastWalk(const char* p, size_t len) : p_(p), end_(p + len) {}

  // Every value parser starts at the value's first byte; spaces are skipped here alone.
  bool run(envelope& e, HiddenEntry& h) {
    skipSpace();
    if (!next('{')) return false;
    skipSpace();
    if (!next('}')) {
      for (;;) {
        std::string_view key;
        if (!string(key) || !mark(':')) return false;
        skipSpace();
        if (!field(slotOf(key, end_), e, h)) return false;
        if (mark(',')) {
          skipSpace();
          continue;
        }
        if (!mark('}')) return false;
        break;
      }
    }
    skipSpace();
    return p_ == end_;
  }

 private:
  // An integer token as JSON writes it, sign apart. "-0", leading zeros, fractions and exponents
  // are not taken: the structure check after the token refuses what follows a leading 0.
  struct Int {
    bool negative = false;
    uint64_t magnitude = 0;
  };

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Lines mostly hold no spaces at all, so one compare settles the common case.
  void skipSpace() {
    while (static_cast<unsigned char>(*p_) <= ' ' && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // A structural mark with the spaces before it; the daemon writes none, so look for it first.
  bool mark(char c) {
    if (*p_ != c) skipSpace();
    return next(c);
  }

  bool next(char c) {
    if (*p_ != c) return false;
    ++p_;
    return true;
  }

  // Words are at most five bytes, so the padding covers the compare; the NUL ends any match.
  bool word(std::string_view w) {
    if (std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // A string without escapes or control characters, in valid UTF-8, as a view into the line.
  bool string(std::string_view& out) {
    if (!next('"')) return false;
    const char* start = p_;
    for (;;) {
      // The NUL at the end is itself special, so the scan stops there at the latest.
      uint32_t special = specialBytes(p_);
      if (special == 0) {
        p_ += kBlockBytes;
        continue;
      }
      p_ += std::countr_zero(special);
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_), static_cast<size_t>(end_ - p_));
      if (n == 0) return false;
      p_ += n;
    }
  }

  // Marks the bytes at p, sixteen with SSE2 and eight without, that are a quote, a backslash, a
  // control character or not ASCII, so that strings go a block at a time. The lowest mark is
  // exact (in the word form only marks above a true one can be false: borrows run upwards).
#ifdef __SSE2__
  static constexpr int kBlockBytes = 16;
#else
  static constexpr int kBlockBytes = 8;
#endif
  static uint32_t specialBytes(const char* p) {
#ifdef __SSE2__
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, control characters and non-ASCII bytes alike are below 0x20.
    __m128i low = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, slash))));
#else
    static_assert(std::endian::native == std::endian::little, "the lowest bits must be the first byte");
    constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    uint64_t below20 = (x - kOnes * 0x20) & ~x & kHigh;
    uint64_t marks = (x & kHigh) | below20 | zeroByte(x ^ (kOnes * '"')) | zeroByte(x ^ (kOnes * '\\'));
    // One bit per byte, in byte order, as the SSE2 form gives.
    return marks ? uint32_t{1} << (std::countr_zero(marks) / 8) : 0;
#endif
  }

  bool integer(Int& out) {
    out.negative = next('-');
    if (!isDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
      return !out.negative;
    }
    const char* start = p_;
    uint64_t m = 0;
    // Nineteen digits cannot overflow; only a twentieth needs checking.
    while (isDigit(*p_)) m = m * 10 + static_cast<unsigned>(*p_++ - '0');
    size_t digits = static_cast<size_t>(p_ - start);
    if (digits > 20) return false;
    if (digits == 20) {
      m = 0;
      for (const char* d = start; d < p_; ++d) {
        if (__builtin_mul_overflow(m, 10u, &m) || __builtin_add_overflow(m, static_cast<unsigned>(*d - '0'), &m)) {
          return false;
        }
      }
    }
    out.magnitude = m;
    return true;
  }

  // A null leaves the field as it was (zero, or an earlier duplicate's value), as in the DOM walk.
  bool isNull() const { return *p_ == 'n'; }

  bool setString(std::string& out) {
    if (isNull()) return word("null");
    std::string_view s;
    if (!string(s)) return false;
    // Building a string costs less than assign's general replace; the field is mostly empty.
    out = std::string(s);
    return true;
  }

  bool setInt64(int64_t& out) {
    if (isNull()) return word("null");
    Int n;
    if (!integer(n)) return false;
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (n.magnitude > kMax + (n.negative ? 1 : 0)) return false;
    // Negation in unsigned arithmetic, so that INT64_MIN needs no special case.
    out = static_cast<int64_t>(n.negative ? 0 - n.magnitude : n.magnitude);
    return true;
  }

  bool setUint64(uint64_t& out) {
    if (isNull()) return word("null");
    Int n;
    if (!integer(n) || n.negative) return false;
    out = n.magnitude;
    return true;
  }

  bool setBool(bool& out) {
    if (isNull()) return word("null");
    if (word("true")) {
      out = true;
    } else if (word("false")) {
      out = false;
    } else {
      return false;
    }
    return true;
  }

  // An unknown key's value is still read, so that the line is checked as fully as the DOM checks
  // it; objects, arrays and non-integer numbers are left to the DOM.
  bool ignore() {
    switch (*p_) {
      case '"': {
        std::string_view s;
        return string(s);
      }
      case 'n': return word("null");
      case 't': return word("true");
      case 'f': return word("false");
      default: {
        // The DOM takes integers from INT64_MIN to UINT64_MAX alone.
        Int n;
        return integer(n) && (!n.negative || n.magnitude <= uint64_t{1} << 63);
      }
    }
  }

  bool field(Slot slot, envelope& e, HiddenEntry& h) {
    switch (slot) {
      case Slot::Unknown: return ignore();
      case Slot::Type: return setString(e.Type);
      case Slot::Message: return setString(e.Message);
      case Slot::OK: return setBool(e.OK);
      case Slot::Freed: return setInt64(e.Freed);
      case Slot::TotalBytes: return setInt64(e.TotalBytes);
      case Slot::PID: return setInt64(h.PID);
      case Slot::FD: return setInt64(h.FD);
      case Slot::Mode: return setString(h.Mode);
      case Slot::Size: return setInt64(h.Size);
      case Slot::UID: return setInt64(h.UID);
      case Slot::User: return setString(h.User);
      case Slot::Comm: return setString(h.Comm);
      case Slot::Cmdline: return setString(h.Cmdline);
      case Slot::Path: return setString(h.Path);
      case Slot::Inode: return setUint64(h.Inode);
      case Slot::DevMajor: return setInt64(h.DevMajor);
      case Slot::DevMinor: return setInt64(h.DevMinor);
      case Slot::Mtime: return setInt64(h.Mtime);
      case Slot::FileID: return setString(h.FileID);
      case Slot::StartTime: return setUint64(h.StartTime);
      case Slot::Sighup: return setString(h.Sighup);
      case Slot::Allocated: return setInt64(h.Allocated);
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool walkFast(const char* buf, size_t len, envelope& e, HiddenEntry& h) { return FastWalk(buf, len).run(e, h); }

}  // namespace dorv::client::detail
