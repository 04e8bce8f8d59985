// The command-line option parser: Go-style options (one or two dashes, "-name value" or
// "-name=value"), their usage listing and their error lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

// The five-line banner printed above the option listing.
inline constexpr std::string_view kUsageBanner =
    "dorv \xE2\x80\x94 TUI explorer for invisible disk usage: finds files that were\n"
    "deleted (unlinked) but are still held open by a process fd, which is why\n"
    "`df` shows the space used while `du` can't find it.\n"
    "\n"
    "Usage:\n";

enum class ParseStatus { Ok, Help, Error };

// A rule an integer option's value must meet beyond its syntax: empty when the value is
// acceptable, else the reason that ends the "invalid value" line.
using IntCheck = std::function<std::string(int64_t)>;

// A set of options; parsing stops at the first argument that is not an option, at a lone "-",
// or after "--". Messages go to the text the caller prints on standard error.
class FlagSet {
 public:
  explicit FlagSet(std::string banner) : banner_(std::move(banner)) {}

  void Int(std::string name, int64_t* p, int64_t def, std::string usage, IntCheck check = {});
  void Int64(std::string name, int64_t* p, int64_t def, std::string usage);
  void Duration(std::string name, std::chrono::nanoseconds* p, std::chrono::nanoseconds def, std::string usage);
  void String(std::string name, std::string* p, std::string def, std::string usage);

  // On Help the usage was written to errOut; on Error the error line and then the usage.
  ParseStatus Parse(std::span<const std::string> args, std::string& errOut);

  // The banner followed by one entry per option, in name order.
  std::string Usage() const;
  // Arguments left after the options stopped.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  enum class Kind { Int, Int64, Duration, String };
  struct Flag {
    Kind kind;
    void* target;
    std::string defText;
    std::string usage;
    IntCheck check;
  };
  void define(std::string name, Kind kind, void* p, std::string defText, std::string usage, IntCheck check = {});
  // Empty on success, else the reason ("parse error", "value out of range" or the check's).
  std::string set(const Flag& f, std::string_view value);

  std::string banner_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// dorv's own options.
struct Options {
  int64_t minSize = 0;
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
  int64_t pid = 0;
  std::string socket;
};

// Declares dorv's four options on a new set bound to opts.
FlagSet NewDorvFlags(Options& opts);

}  // namespace dorv
