// printf-style formatting of the system's texts, with %v for a value's plain text and %q for a quoted
// string; never throws.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace dorv::client {

// One formatting argument, reduced to the kinds the verbs know.
using PrintfArg = std::variant<int64_t, uint64_t, double, bool, std::string>;

// A duration as text, largest unit first: "5s", "1m30s", "1.5h" reads "1h30m0s", "500ms", "0s".
std::string GoDuration(std::chrono::nanoseconds d);

// Formats with %d %s %v %q %x %c %f and their flags, width and precision; a verb without an
// argument is written "%!d(MISSING)", a wrong one "%!z(...)", so a fault in a format shows in
// the text instead of failing.
std::string GoSprintf(std::string_view format, std::span<const PrintfArg> args);

template <typename T>
PrintfArg toPrintfArg(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    return GoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (requires { v.Error(); }) {
    return std::string(v.Error());
  } else {
    return std::string(std::string_view(v));
  }
}

template <typename... Args>
std::string goSprintf(std::string_view format, const Args&... args) {
  const PrintfArg list[] = {toPrintfArg(args)..., PrintfArg{std::string()}};
  return GoSprintf(format, std::span<const PrintfArg>(list, sizeof...(Args)));
}

}  // namespace dorv::client
