// Number and duration parsing as the option parser reads values: Go's integer and duration syntax.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

namespace dorv {

enum class NumError { Syntax, Range };

// Base prefixes 0x, 0o, 0b and a leading 0 for octal; underscores only between digits after a
// prefix; an optional sign.
std::expected<int64_t, NumError> ParseInt64(std::string_view s);

// A signed sequence of decimal numbers, each with an optional fraction and a unit among ns, us,
// µs, μs, ms, s, m, h ("300ms", "-1.5h", "2h45m"); "0" alone needs no unit.
std::expected<std::chrono::nanoseconds, NumError> ParseDuration(std::string_view s);

}  // namespace dorv
