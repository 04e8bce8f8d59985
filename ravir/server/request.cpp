// The request grammar: PING, SCAN <min> <pid>, TRUNCATE <pid> <fd> [<file_id> <start_time>],
// HUP <pid> [<start_time>], KILL <pid> [<start_time>], STREAM <pid> <fd>.
#include "ravir/server/request.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <vector>

namespace ravir {
namespace {

// There is one row per verb. args is the fixed argument count and identity_args the optional tail,
// which must be given whole. So TRUNCATE accepts 2 or 4 arguments, never 3.
struct VerbInfo {
  std::string_view name;
  Verb verb;
  std::string_view usage;  // argument names, in order
  size_t args;
  size_t identity_args;  // how many identity words may follow (all or none)
};

// Lookup compares names exactly, so only capitals match and "ping" is an unknown request.
constexpr VerbInfo kVerbs[] = {
    {"PING", Verb::kPing, "", 0, 0},
    {"SCAN", Verb::kScan, "<min> <pid>", 2, 0},
    {"TRUNCATE", Verb::kTruncate, "<pid> <fd> [<file_id> <start_time>]", 2, 2},
    {"HUP", Verb::kHup, "<pid> [<start_time>]", 1, 1},
    {"KILL", Verb::kKill, "<pid> [<start_time>]", 1, 1},
    {"STREAM", Verb::kStream, "<pid> <fd>", 2, 0},
};

// Quoted for an error message; long words are cut so a reply stays short.
std::string Quote(std::string_view word) {
  // A 50-byte word is shown as its first 40 bytes followed by "..." inside the quotes, which keeps
  // error replies short.
  constexpr size_t kShown = 40;
  std::string out = "\"";
  out.append(word.substr(0, kShown));
  if (word.size() > kShown) out.append("...");
  out.push_back('"');
  return out;
}

// Builds the failure form of ParsedRequest: no request, and the message in error.
ParsedRequest Fail(std::string message) { return ParsedRequest{std::nullopt, std::move(message)}; }

// Canonical decimal: -?(0|[1-9][0-9]*), and not "-0".
bool IsCanonicalDecimal(std::string_view s) {
  // The sign is stripped before the digits are checked. "" and "-" fail as empty, "007" and "-01"
  // fail the leading-zero test, and "-0" fails the last test while "0" passes.
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (digits.size() > 1 && digits.front() == '0') return false;
  if (digits == "0" && s.size() != digits.size()) return false;
  return true;
}

// Parses one argument within [lo, hi]; on failure returns the reason.
std::optional<std::string> ParseNumber(std::string_view verb, std::string_view name,
                                       std::string_view text, int64_t lo, int64_t hi,
                                       int64_t& value) {
  const std::string where = std::string(verb) + ": " + std::string(name) + " ";
  if (!IsCanonicalDecimal(text)) {
    return where + Quote(text) +
           " is not a decimal integer (digits with an optional minus sign, no leading zeros)";
  }
  // Canonical text can still overflow int64, for example twenty nines. from_chars then reports
  // result_out_of_range, which takes the range message below.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
    // When the parse itself succeeded, the message is friendlier. With lo 1, "0" or "-5" says
    // "must be greater than 0". With lo 0, "-5" says "must not be negative". Values above hi, or
    // overflow, get the range message.
    if (lo == 1 && ec == std::errc() && value <= 0) return where + "must be greater than 0";
    if (lo == 0 && ec == std::errc() && value < 0) return where + "must not be negative";
    return where + Quote(text) + " is out of range (" + std::to_string(lo) + " to " +
           std::to_string(hi) + ")";
  }
  return std::nullopt;
}

constexpr size_t kMaxFileId = 64;

std::optional<std::string> ParseFileId(std::string_view verb, std::string_view text,
                                       std::optional<std::string>& out) {
  const std::string where = std::string(verb) + ": file_id ";
  // An empty file_id never reaches here, because empty words are rejected while the line is split.
  // The byte test from 0x21 to 0x7e then excludes blanks, control bytes and anything non-ASCII.
  if (text.size() > kMaxFileId) {
    return where + "is longer than " + std::to_string(kMaxFileId) + " bytes";
  }
  for (char c : text) {
    if (c < 0x21 || c > 0x7e) {
      return where + Quote(text) + " holds a byte that is not printable ASCII";
    }
  }
  out = std::string(text);
  return std::nullopt;
}

std::optional<std::string> ParseStartTime(std::string_view verb, std::string_view text,
                                          std::optional<uint64_t>& out) {
  const std::string where = std::string(verb) + ": start_time ";
  // Unlike ParseNumber, no minus sign is allowed. "0" is accepted and "01" is not. Anything above
  // UINT64_MAX fails in from_chars and gets the range message.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || (text.size() > 1 && text.front() == '0')) {
    return where + Quote(text) + " is not an unsigned decimal integer (digits only, no leading zeros)";
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return where + Quote(text) + " is out of range (0 to " + std::to_string(UINT64_MAX) + ")";
  }
  out = value;
  return std::nullopt;
}

}  // namespace

ParsedRequest ParseRequest(std::string_view line) {
  // The carriage return is removed before the length check. A line of 256 bytes plus a carriage
  // return is therefore accepted, matching the reader's allowance of one extra byte.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxRequestLine) {
    return Fail("request line too long (more than " + std::to_string(kMaxRequestLine) + " bytes)");
  }
  if (line.empty()) return Fail("empty request");

  // The line is split at every single blank, so double, leading or trailing blanks produce empty
  // words that the loop below rejects. Tabs are not separators: they stay inside a word and fail
  // its own parse later.
  std::vector<std::string_view> words;
  size_t start = 0;
  while (true) {
    const size_t blank = line.find(' ', start);
    words.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  for (const auto& w : words) {
    if (w.empty()) return Fail("words must be separated by single blanks, with none at either end");
  }

  const VerbInfo* info = nullptr;
  for (const auto& v : kVerbs) {
    if (v.name == words[0]) info = &v;
  }
  if (info == nullptr) {
    return Fail("unknown request " + Quote(words[0]) +
                " (expected PING, SCAN, TRUNCATE, HUP, KILL or STREAM, in capitals)");
  }
  const size_t given = words.size() - 1;
  // The identity tail counts only when all of it is present. HUP with 2 arguments has 1 + 1, so
  // with_identity is true and word 2 becomes start_time.
  const bool with_identity = info->identity_args > 0 && given == info->args + info->identity_args;
  // For example, "TRUNCATE 1 2 3" fails with "TRUNCATE takes 2 or 4 arguments, got 3", followed by
  // the usage.
  if (given != info->args && !with_identity) {
    std::string usage(info->name);
    if (!info->usage.empty()) usage.append(" ").append(info->usage);
    const size_t most = info->args + info->identity_args;
    std::string counts = std::to_string(info->args);
    if (most != info->args) counts += " or " + std::to_string(most);
    return Fail(std::string(info->name) + " takes " + counts +
                (most == 1 ? " argument" : " arguments") + ", got " + std::to_string(given) +
                " (usage: " + usage + ")");
  }

  Request request;
  request.verb = info->verb;
  int64_t value = 0;
  const std::string_view verb = info->name;
  // request.pid is set only when the parse succeeds. lo is 0 only for SCAN, where pid 0 means
  // every process; every other verb needs a pid of at least 1.
  auto pid_arg = [&](std::string_view text, int64_t lo) -> std::optional<std::string> {
    auto err = ParseNumber(verb, "pid", text, lo, INT_MAX, value);
    if (!err) request.pid = static_cast<int>(value);
    return err;
  };
  std::optional<std::string> err;
  switch (info->verb) {
    case Verb::kPing:
      break;
    case Verb::kScan:
      // min accepts the whole int64 range, since a negative value means no minimum. It is parsed
      // before pid, so a bad min is reported first.
      err = ParseNumber(verb, "min", words[1], INT64_MIN, INT64_MAX, value);
      if (!err) request.min_size = value;
      if (!err) err = pid_arg(words[2], 0);
      break;
    case Verb::kTruncate:
    case Verb::kStream:
      err = pid_arg(words[1], 1);
      if (!err) {
        err = ParseNumber(verb, "fd", words[2], 0, INT_MAX, value);
        if (!err) request.fd = static_cast<int>(value);
      }
      break;
    case Verb::kHup:
    case Verb::kKill:
      err = pid_arg(words[1], 1);
      break;
  }
  // Identity words are read only after the fixed arguments parsed. TRUNCATE's are words 3 and 4;
  // HUP and KILL have start_time at word 2.
  if (!err && with_identity) {
    if (info->verb == Verb::kTruncate) {
      err = ParseFileId(verb, words[3], request.file_id);
      if (!err) err = ParseStartTime(verb, words[4], request.start_time);
    } else {
      err = ParseStartTime(verb, words[2], request.start_time);
    }
  }
  if (err) return Fail(std::move(*err));
  return ParsedRequest{request, {}};
}

// Only canonical numbers pass ParseRequest, so this reproduces an accepted line word for word.
// Identity words are appended only for TRUNCATE, HUP and KILL, since no other verb can carry them.
std::string FormatRequest(const Request& request) {
  std::string identity;
  if (request.file_id) identity += " " + *request.file_id;
  if (request.start_time) identity += " " + std::to_string(*request.start_time);
  switch (request.verb) {
    case Verb::kPing: return "PING";
    case Verb::kScan:
      return "SCAN " + std::to_string(request.min_size) + " " + std::to_string(request.pid);
    case Verb::kTruncate:
      return "TRUNCATE " + std::to_string(request.pid) + " " + std::to_string(request.fd) + identity;
    case Verb::kHup: return "HUP " + std::to_string(request.pid) + identity;
    case Verb::kKill: return "KILL " + std::to_string(request.pid) + identity;
    case Verb::kStream:
      return "STREAM " + std::to_string(request.pid) + " " + std::to_string(request.fd);
  }
  // Reached only for a value outside the enum, since every case above returns.
  return {};
}

}  // namespace ravir
