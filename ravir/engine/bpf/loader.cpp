// Loading embedded BPF objects: libbpf's print callback is caught per thread, so a failure comes
// back as a value with libbpf's reason in it instead of lines on standard error.
#if RAVIR_HAVE_BPF
#include "ravir/engine/bpf/loader.h"

#include <bpf/libbpf.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "ravir/unique_fd.h"

namespace ravir::bpf {
namespace {

// Where the current thread's libbpf messages go while it opens or loads an object.
thread_local std::string* captured = nullptr;

int CapturePrint(enum libbpf_print_level level, const char* format, va_list args) {
  if (captured == nullptr || level == LIBBPF_DEBUG) return 0;
  char line[1024];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n > 0) captured->append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
  return 0;
}

void InstallPrint() {
  static std::once_flag once;
  std::call_once(once, [] { libbpf_set_print(CapturePrint); });
}

// Routes libbpf's messages into text for the lifetime of one call.
class Capture {
 public:
  Capture() {
    InstallPrint();
    captured = &text_;
  }
  ~Capture() { captured = nullptr; }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // libbpf's own lines and the verifier's last line, which says what it refused; the rest of
  // the verifier's log is its trace and would drown the reason.
  std::string Summary() const {
    std::string out;
    std::string_view last_log_line;
    bool in_log = false;
    std::string_view text = text_;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      if (line.find("-- BEGIN PROG LOAD LOG --") != std::string_view::npos) {
        in_log = true;
      } else if (line.find("-- END PROG LOAD LOG --") != std::string_view::npos) {
        in_log = false;
      } else if (in_log) {
        if (!line.empty() && !line.starts_with("processed ") && !line.starts_with("verification time")) {
          last_log_line = line;
        }
      } else if (!line.empty()) {
        if (line.starts_with("libbpf: ")) line.remove_prefix(8);
        if (!out.empty()) out += "; ";
        out += line;
      }
    }
    if (!last_log_line.empty()) {
      if (!out.empty()) out += "; ";
      out += "verifier: ";
      out += last_log_line;
    }
    constexpr size_t kMax = 600;
    if (out.size() > kMax) out.resize(kMax);
    return out;
  }

 private:
  std::string text_;
};

std::string Failure(const char* what, const EmbeddedObject& embedded, int err,
                    const Capture& capture) {
  std::string out = fmt::format("cannot {} BPF object {}: {}", what, embedded.name, ErrnoText(err));
  const std::string detail = capture.Summary();
  if (!detail.empty()) out += " (" + detail + ")";
  return out;
}

}  // namespace

void Object::Close::operator()(bpf_object* object) const { bpf_object__close(object); }

bpf_program* Object::Program(const char* name) const {
  return object_ ? bpf_object__find_program_by_name(object_.get(), name) : nullptr;
}

bpf_map* Object::Map(const char* name) const {
  return object_ ? bpf_object__find_map_by_name(object_.get(), name) : nullptr;
}

std::expected<Object, std::string> Open(const EmbeddedObject& embedded) {
  Capture capture;
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = embedded.name);
  bpf_object* raw = bpf_object__open_mem(embedded.data, embedded.size, &opts);
  if (raw == nullptr) return std::unexpected(Failure("open", embedded, errno, capture));
  Object object;
  object.object_.reset(raw);
  return object;
}

std::expected<void, std::string> Load(Object& object) {
  Capture capture;
  const int rc = bpf_object__load(object.Get());
  if (rc != 0) {
    const EmbeddedObject named{nullptr, 0, bpf_object__name(object.Get())};
    return std::unexpected(Failure("load", named, -rc, capture));
  }
  return {};
}

std::expected<Object, std::string> OpenAndLoad(const EmbeddedObject& embedded) {
  auto object = Open(embedded);
  if (!object) return std::unexpected(object.error());
  if (auto loaded = Load(*object); !loaded) return std::unexpected(loaded.error());
  return object;
}

}  // namespace ravir::bpf
#endif  // RAVIR_HAVE_BPF
