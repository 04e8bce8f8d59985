// PING with its reply kept: the envelope as Ping reads it, then the "only_user" key.
#include "tui/client/ping_reply.h"

#include <simdjson.h>

#include <optional>
#include <string_view>

#include "tui/client/connection.h"
#include "tui/client/errors.h"
#include "tui/client/requests.h"

namespace dorv::client {
namespace {

bool keyIsOnlyUser(std::string_view key) {
  constexpr std::string_view kKey = "only_user";
  if (key.size() != kKey.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kKey[i]) return false;
  }
  return true;
}

// The key as the other reply keys are read: any case, null as absent, the last duplicate wins.
std::expected<std::string, std::string> onlyUserOf(std::string_view line) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(line);
  simdjson::dom::element doc;
  if (auto err = parser.parse(padded).get(doc); err) return std::unexpected(simdjson::error_message(err));
  simdjson::dom::object object;
  if (doc.get(object)) return std::unexpected("reply is not a JSON object");
  std::string user;
  for (auto field : object) {
    if (!keyIsOnlyUser(field.key)) continue;
    if (field.value.is_null()) continue;
    std::string_view text;
    if (field.value.get(text)) return std::unexpected("value of \"only_user\" is not a string");
    user.assign(text);
  }
  return user;
}

}  // namespace

std::expected<PingReply, DorvError> ReadPingReply(const Client& c) {
  auto fd = dialDaemon(c.SocketPath, c.Timeout);
  if (!fd) return std::unexpected(fd.error());
  Deadline dl{Clock::now() + c.Timeout};
  if (auto err = writeRequest(fd->Get(), c.SocketPath, "PING\n", dl)) {
    return std::unexpected(errf(kWriteFailedFormat, *err));
  }
  DeadlineSource src(fd->Get(), dl);
  LineReader reader(src, kMaxLineBytes);
  auto reply = readEnvelope(reader, Extra::None);
  if (!reply) return std::unexpected(reply.error().err);
  const std::string& type = reply->env->Type;
  if (type != "pong") return std::unexpected(errf(kUnexpectedPingFormat, type));
  // readEnvelope leaves the line it decoded in the reader's buffer.
  auto user = onlyUserOf(reader.scratch());
  if (!user) return std::unexpected(errf(kMalformedResponseFormat, user.error()));
  return PingReply{std::move(*user)};
}

}  // namespace dorv::client
