// Reading what a STREAM sends: reply lines, their decoded bytes, and the BPF hook's links.
#include "tests/support/stream_replies.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <simdjson.h>

namespace test_support {

// Decodes standard base64 in groups of four characters; a character outside the alphabet, or a
// length that is not a multiple of 4, gives the marker "<invalid base64>" instead of bytes.
std::string Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      // '=' counts as padding and contributes zero bits.
      v[k] = text[i + k] == '=' ? (++pad, 0) : value(text[i + k]);
      if (v[k] < 0) return "<invalid base64>";
    }
    // Packs four 6-bit values into 24 bits; for "TWE=" (19, 22, 4, pad) the bytes are 77 and 97,
    // "Ma", and the third byte is skipped because pad is 1.
    uint32_t bits = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out += char(bits >> 16);
    if (pad < 2) out += char((bits >> 8) & 0xff);
    if (pad < 1) out += char(bits & 0xff);
  }
  // Checked after the loop, which stops before a trailing partial group.
  if (text.size() % 4 != 0) return "<invalid base64>";
  return out;
}

// buf_ keeps any bytes past the returned line for the next call. The deadline is fixed at entry,
// so limit bounds the whole wait rather than each poll.
std::optional<Reply> ReplyReader::Next(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  size_t nl;
  while ((nl = buf_.find('\n')) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or poll error just goes back to the deadline check.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    // On end of stream or a read error, a partial line left in buf_ is not returned.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, size_t(n));
  }
  Reply r;
  // raw holds the line without its newline.
  r.raw = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  simdjson::ondemand::parser parser;
  // padded_string copies the line into a buffer with the padding simdjson needs.
  simdjson::padded_string json(r.raw);
  simdjson::ondemand::document doc;
  if (parser.iterate(json).get(doc) != simdjson::SUCCESS) {
    r.type = "<not json>";
    return r;
  }
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) {
    r.type = "<not an object>";
    return r;
  }
  // Unknown keys are skipped, and fields that are absent keep their defaults of 0, false or "".
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) break;
    auto value = field.value();
    std::string_view s;
    if (key == "type" && value.get_string().get(s) == simdjson::SUCCESS) r.type = s;
    if (key == "message" && value.get_string().get(s) == simdjson::SUCCESS) r.message = s;
    if (key == "data_b64" && value.get_string().get(s) == simdjson::SUCCESS) r.data = Base64Decode(s);
    // A present but non-integer value sets type to a marker such as "<bad tid>", so a test
    // comparing type sees it.
    if (key == "tid") if (value.get_int64().get(r.tid) != simdjson::SUCCESS) r.type = "<bad " + std::string(key) + ">";
    if (key == "ret") if (value.get_int64().get(r.ret) != simdjson::SUCCESS) r.type = "<bad " + std::string(key) + ">";
    if (key == "captured") if (value.get_int64().get(r.captured) != simdjson::SUCCESS) r.type = "<bad " + std::string(key) + ">";
    if (key == "count") if (value.get_int64().get(r.count) != simdjson::SUCCESS) r.type = "<bad " + std::string(key) + ">";
    if (key == "is_writev") if (value.get_bool().get(r.is_writev) != simdjson::SUCCESS) r.type = "<bad " + std::string(key) + ">";
  }
  return r;
}

std::optional<Reply> ReplyReader::NextNotDropped(std::chrono::milliseconds limit) {
  for (;;) {
    // Each Next call gets the full limit, so a run of dropped lines can make the total wait longer
    // than limit.
    auto r = Next(limit);
    if (!r || r->type != "dropped") return r;
    // The count of every dropped line adds up in dropped_ across calls.
    dropped_ += r->count;
  }
}

int RawTracepointLinks(pid_t pid) {
  int links = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // Counts descriptors whose fdinfo has a link_type line naming raw_tracepoint; rfind(..., 0)
      // == 0 is a starts-with test.
      if (line.rfind("link_type:", 0) == 0 && line.find("raw_tracepoint") != std::string::npos) {
        ++links;
      }
    }
  }
  return links;
}

}  // namespace test_support
