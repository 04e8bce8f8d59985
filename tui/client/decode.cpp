// Reply-line decoding: the one-pass walk for plain lines, simdjson's DOM for the rest and for every error.
#include "tui/client/decode.h"
#include "tui/client/fast_walk.h"

#include <fmt/format.h>
#include <simdjson.h>

namespace dorv::client {
namespace {

using detail::keyIs;
using detail::utf8SequenceLength;
using detail::walkFast;

using simdjson::dom::element;
using simdjson::dom::element_type;


// Names JSON types the way the error texts read: "value of \"pid\" is a string, want an integer".
const char* typeName(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "an array";
    case element_type::OBJECT: return "an object";
    case element_type::INT64:
    case element_type::UINT64: return "an integer";
    case element_type::DOUBLE: return "a number";
    case element_type::STRING: return "a string";
    case element_type::BOOL: return "a boolean";
    case element_type::NULL_VALUE: return "null";
  }
  return "a value";
}

std::string wrongType(std::string_view key, element_type got, const char* want) {
  return fmt::format("value of \"{}\" is {}, want {}", key, typeName(got), want);
}

// A null leaves the field as it was: zero, or the value of an earlier duplicate key.
std::optional<std::string> readInt64(std::string_view key, element v, int64_t& out) {
  // simdjson types an integer INT64 when it fits a signed 64-bit value and UINT64 only above
  // INT64_MAX, so the UINT64 case is always out of range here. A number written with a fraction or
  // an exponent, such as 1.0, is a DOUBLE and is refused.
  switch (v.type()) {
    case element_type::NULL_VALUE: return std::nullopt;
    case element_type::INT64: out = int64_t(v); return std::nullopt;
    case element_type::UINT64:
      return fmt::format("value {} of \"{}\" is out of range for a 64-bit signed integer", uint64_t(v), key);
    case element_type::DOUBLE:
      return fmt::format("value {} of \"{}\" is not an integer", double(v), key);
    default: return wrongType(key, v.type(), "an integer");
  }
}

// Accepts INT64 values from 0 up, and UINT64 values above INT64_MAX that the signed reader
// refuses; -1 fails with the "negative" text.
std::optional<std::string> readUint64(std::string_view key, element v, uint64_t& out) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return std::nullopt;
    case element_type::UINT64: out = uint64_t(v); return std::nullopt;
    case element_type::INT64: {
      int64_t n = int64_t(v);
      if (n < 0) return fmt::format("value {} of \"{}\" is negative, want an unsigned integer", n, key);
      out = static_cast<uint64_t>(n);
      return std::nullopt;
    }
    case element_type::DOUBLE:
      return fmt::format("value {} of \"{}\" is not an integer", double(v), key);
    default: return wrongType(key, v.type(), "an unsigned integer");
  }
}

// The view points into the thread's parser, so it is copied into out before the next parse can
// reuse that memory.
std::optional<std::string> readString(std::string_view key, element v, std::string& out) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return std::nullopt;
    case element_type::STRING: out.assign(std::string_view(v)); return std::nullopt;
    default: return wrongType(key, v.type(), "a string");
  }
}

std::optional<std::string> readBool(std::string_view key, element v, bool& out) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return std::nullopt;
    case element_type::BOOL: out = bool(v); return std::nullopt;
    default: return wrongType(key, v.type(), "a boolean");
  }
}

// Walks the object's fields, handing each to decodeField, which returns an error or nothing;
// a top-level null reads as an empty object.
template <typename Record, typename Fn>
std::expected<Record, std::string> decodeObject(element doc, Fn decodeField) {
  // Fields with no key in the object keep the record's default values; a HiddenEntry keeps
  // Allocated at -1.
  Record rec{};
  if (doc.type() == element_type::NULL_VALUE) return rec;
  if (doc.type() != element_type::OBJECT) {
    return std::unexpected(fmt::format("reply is {}, want a JSON object", typeName(doc.type())));
  }
  std::optional<std::string> firstError;
  // Every field is still read after an error and only the first error is kept. Each key assigns
  // its field, so the last of duplicate keys wins.
  for (auto field : simdjson::dom::object(doc)) {
    auto err = decodeField(rec, field.key, field.value);
    if (err && !firstError) firstError = std::move(err);
  }
  if (firstError) return std::unexpected(std::move(*firstError));
  return rec;
}

// keyIs compares ignoring ASCII case, so "Type" and "TYPE" fill Type as well; keys it does not
// know are read past without error.
std::optional<std::string> envelopeField(envelope& e, std::string_view k, element v) {
    if (keyIs(k, "type")) return readString(k, v, e.Type);
    if (keyIs(k, "message")) return readString(k, v, e.Message);
    if (keyIs(k, "ok")) return readBool(k, v, e.OK);
    if (keyIs(k, "freed")) return readInt64(k, v, e.Freed);
    if (keyIs(k, "total_bytes")) return readInt64(k, v, e.TotalBytes);
    return std::nullopt;
}

std::expected<envelope, std::string> envelopeFrom(element doc) { return decodeObject<envelope>(doc, envelopeField); }

std::optional<std::string> entryField(HiddenEntry& h, std::string_view k, element v) {
    // Switching on the key's length leaves at most three names to compare. A key of a length no
    // field has, such as 8, is ignored.
    switch (k.size()) {
      case 2:
        if (keyIs(k, "fd")) return readInt64(k, v, h.FD);
        break;
      case 3:
        if (keyIs(k, "pid")) return readInt64(k, v, h.PID);
        if (keyIs(k, "uid")) return readInt64(k, v, h.UID);
        break;
      case 4:
        if (keyIs(k, "mode")) return readString(k, v, h.Mode);
        if (keyIs(k, "size")) return readInt64(k, v, h.Size);
        if (keyIs(k, "user")) return readString(k, v, h.User);
        if (keyIs(k, "comm")) return readString(k, v, h.Comm);
        if (keyIs(k, "path")) return readString(k, v, h.Path);
        break;
      case 5:
        if (keyIs(k, "inode")) return readUint64(k, v, h.Inode);
        if (keyIs(k, "mtime")) return readInt64(k, v, h.Mtime);
        break;
      case 6:
        if (keyIs(k, "sighup")) return readString(k, v, h.Sighup);
        break;
      case 7:
        if (keyIs(k, "cmdline")) return readString(k, v, h.Cmdline);
        if (keyIs(k, "file_id")) return readString(k, v, h.FileID);
        break;
      case 9:
        if (keyIs(k, "dev_major")) return readInt64(k, v, h.DevMajor);
        if (keyIs(k, "dev_minor")) return readInt64(k, v, h.DevMinor);
        if (keyIs(k, "allocated")) return readInt64(k, v, h.Allocated);
        break;
      case 10:
        if (keyIs(k, "start_time")) return readUint64(k, v, h.StartTime);
        break;
      default:
        break;
    }
    return std::nullopt;
}

std::expected<HiddenEntry, std::string> entryFrom(element doc) { return decodeObject<HiddenEntry>(doc, entryField); }

// An entry line read once for both of its records, the envelope and the entry.
void envelopeAndEntryFrom(element doc, DecodedReply& out) {
  // A top-level null gives an empty envelope whose Type is not "entry", so entry keeps its
  // default; any other type that is not an object makes the envelope an error.
  if (doc.type() != element_type::OBJECT) {
    out.env = envelopeFrom(doc);
    if (out.env && out.env->Type == "entry") out.entry = entryFrom(doc);
    return;
  }
  envelope env{};
  HiddenEntry entry{};
  std::optional<std::string> envError, entryError;
  // One pass over the fields feeds both records, each keeping its own first error.
  for (auto field : simdjson::dom::object(doc)) {
    if (auto err = envelopeField(env, field.key, field.value); err && !envError) envError = std::move(err);
    if (auto err = entryField(entry, field.key, field.value); err && !entryError) entryError = std::move(err);
  }
  // An envelope error outranks an entry error. An entry error counts only when the type is
  // "entry", so a line of another type with a string "pid" still decodes.
  if (envError) {
    out.env = std::unexpected(std::move(*envError));
    return;
  }
  out.env = std::move(env);
  if (out.env->Type != "entry") return;
  if (entryError) {
    out.entry = std::unexpected(std::move(*entryError));
  } else {
    out.entry = std::move(entry);
  }
}

// Only the five keys of the write line are read here; Kind, Dropped and Engine stay at their
// defaults.
std::expected<WriteEvent, std::string> writeFrom(element doc) {
  return decodeObject<WriteEvent>(doc, [](WriteEvent& w, std::string_view k, element v) -> std::optional<std::string> {
    if (keyIs(k, "tid")) return readInt64(k, v, w.TID);
    if (keyIs(k, "ret")) return readInt64(k, v, w.Ret);
    if (keyIs(k, "captured")) return readInt64(k, v, w.Captured);
    if (keyIs(k, "is_writev")) return readBool(k, v, w.IsWritev);
    if (keyIs(k, "data_b64")) return readString(k, v, w.DataB64);
    return std::nullopt;
  });
}


// Replaces every byte that is not part of valid UTF-8 with U+FFFD, as a lenient decoder does.
void repairUtf8(std::string& buf, size_t len) {
  // Each invalid byte becomes its own U+FFFD rather than one per broken sequence: "a", 0xFF, "b"
  // turns into three characters and grows by two bytes. A zero from utf8SequenceLength marks a
  // byte that starts no valid sequence.
  std::string out;
  out.reserve(len + 16);
  const auto* bytes = reinterpret_cast<const unsigned char*>(buf.data());
  size_t i = 0;
  while (i < len) {
    size_t n = bytes[i] < 0x80 ? 1 : utf8SequenceLength(bytes + i, len - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(buf, i, n);
      i += n;
    }
  }
  buf = std::move(out);
}

// One parser per thread: requests run on many command threads at once.
struct ThreadParser {
  simdjson::dom::parser parser;
  std::string copy;
  std::string padded;
};

// Each thread reuses its own parser and buffers. A parsed element stays valid only until the next
// parse on the same thread, and each call's result is copied into the records before returning.
thread_local ThreadParser tls;

// Parses buf[0, len), which must have the parser's padding allocated after it; bytes that are not
// UTF-8 are replaced (in a copy) and the line parsed again.
simdjson::simdjson_result<element> parsePadded(const char* buf, size_t len) {
  // The false third argument tells simdjson not to copy the input, which is why buf must already
  // carry the padding after len.
  auto doc = tls.parser.parse(buf, len, false);
  // Only a UTF-8 error is retried; any other error, and any success, is returned as it is.
  if (doc.error() != simdjson::UTF8_ERROR) return doc;
  // The repair uses tls.padded, not tls.copy, so it never overwrites the buffer that buf may point
  // into.
  std::string& fixed = tls.padded;
  fixed.assign(buf, len);
  repairUtf8(fixed, len);
  len = fixed.size();
  // The repaired line is longer than the input, so the padding is added after its new length.
  fixed.resize(len + simdjson::SIMDJSON_PADDING, '\0');
  return tls.parser.parse(fixed.data(), len, false);
}

// The line copied with the padding both walks read past its end, the first padding byte a NUL.
const std::string& paddedCopy(std::string_view line) {
  // Returns the thread's one copy buffer: the reference is valid until the next call on the same
  // thread. The NUL at line.size() is the terminator the fast walk stops at.
  std::string& buf = tls.copy;
  buf.assign(line);
  buf.resize(line.size() + simdjson::SIMDJSON_PADDING, '\0');
  return buf;
}

std::string parseErrorText(simdjson::error_code code) {
  // simdjson reports a blank or all-whitespace line as EMPTY; it gets a message of its own.
  if (code == simdjson::EMPTY) return "empty line, want a JSON object";
  return simdjson::error_message(code);
}


}  // namespace

namespace {

// On a parse error only env carries the error; entry and write keep their default values.
DecodedReply decodeParsed(simdjson::simdjson_result<element> doc, Extra extra) {
  DecodedReply out;
  if (doc.error()) {
    out.env = std::unexpected(parseErrorText(doc.error()));
    return out;
  }
  element root = doc.value_unsafe();
  if (extra == Extra::Entry) {
    envelopeAndEntryFrom(root, out);
    return out;
  }
  out.env = envelopeFrom(root);
  if (!out.env) return out;
  // A write record is decoded only when the caller asked for one and the line's type is "write".
  if (extra == Extra::Write && out.env->Type == "write") out.write = writeFrom(root);
  return out;
}

// Type is read before env is moved, which is why the entry is taken first. The fast walk fills
// both records, but entry is handed out only when asked for and the type matches.
DecodedReply fromFastWalk(envelope& env, HiddenEntry& entry, Extra extra) {
  DecodedReply out;
  if (extra == Extra::Entry && env.Type == "entry") out.entry = std::move(entry);
  out.env = std::move(env);
  return out;
}

}  // namespace

// Write events stay with the DOM: their lines are few and mostly data.
DecodedReply decodeReply(std::string_view line, Extra extra) {
  // When the fast walk gives up, the records it partly filled are dropped and the DOM parses the
  // same padded buffer.
  const std::string& buf = paddedCopy(line);
  envelope env;
  HiddenEntry entry;
  if (extra != Extra::Write && walkFast(buf.data(), line.size(), env, entry)) return fromFastWalk(env, entry, extra);
  return decodeParsed(parsePadded(buf.data(), line.size()), extra);
}

DecodedReply decodeReplyInPlace(std::string& line, Extra extra) {
  size_t len = line.size();
  // The string's own NUL ends the line for the fast walk; the reserve is once per reader.
  if (line.capacity() < len + simdjson::SIMDJSON_PADDING) line.reserve(len + simdjson::SIMDJSON_PADDING);
  envelope env;
  HiddenEntry entry;
  // A failed fast walk may have appended to the line, but its length is passed explicitly, so only
  // the original len bytes are parsed.
  if (extra != Extra::Write && walkFast(line.data(), len, env, entry)) return fromFastWalk(env, entry, extra);
  return decodeParsed(parsePadded(line.data(), len), extra);
}

ScanLineFault decodeScanLine(std::string& line, envelope& env, HiddenEntry& entry, std::string& error) {
  size_t len = line.size();
  if (line.capacity() < len + simdjson::SIMDJSON_PADDING) line.reserve(len + simdjson::SIMDJSON_PADDING);
  // On this path env and entry are filled in place, so a field the line does not name keeps
  // whatever the caller's record held before.
  if (walkFast(line.data(), len, env, entry)) return ScanLineFault::None;
  DecodedReply d = decodeParsed(parsePadded(line.data(), len), Extra::Entry);
  if (!d.env) {
    error = std::move(d.env.error());
    return ScanLineFault::Envelope;
  }
  // The fast walk may have filled part of either record before it gave up.
  env = std::move(*d.env);
  // For types other than "entry", entry keeps whatever the fast walk may have put in it before it
  // gave up.
  if (env.Type != "entry") return ScanLineFault::None;
  if (!d.entry) {
    error = std::move(d.entry.error());
    return ScanLineFault::Entry;
  }
  entry = std::move(*d.entry);
  return ScanLineFault::None;
}

// The fast walk fills an entry as well; it is discarded here.
std::expected<envelope, std::string> decodeEnvelope(std::string_view line) {
  return decodeReply(line, Extra::None).env;
}

// The envelope's fields, including its type, are not checked: any object line decodes as an entry.
std::expected<HiddenEntry, std::string> decodeHiddenEntry(std::string_view line) {
  const std::string& buf = paddedCopy(line);
  envelope env;
  HiddenEntry entry;
  if (walkFast(buf.data(), line.size(), env, entry)) return entry;
  auto doc = parsePadded(buf.data(), line.size());
  if (doc.error()) return std::unexpected(parseErrorText(doc.error()));
  return entryFrom(doc.value_unsafe());
}

// Write lines always go through the DOM, as in decodeReply with Extra::Write.
std::expected<WriteEvent, std::string> decodeWriteEvent(std::string_view line) {
  const std::string& buf = paddedCopy(line);
  auto doc = parsePadded(buf.data(), line.size());
  if (doc.error()) return std::unexpected(parseErrorText(doc.error()));
  return writeFrom(doc.value_unsafe());
}

}  // namespace dorv::client
