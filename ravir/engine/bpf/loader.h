// Opens and loads the BPF objects embedded in ravir, with libbpf's own messages as the error text.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "ravir/engine/bpf/embedded.h"

struct bpf_object;
struct bpf_program;
struct bpf_map;

namespace ravir::bpf {

// One opened (and, after Load, loaded) BPF object; closing it unloads its programs and maps
// unless a link or a descriptor still holds them.
class Object {
 public:
  Object() = default;
  bpf_object* Get() const { return object_.get(); }
  explicit operator bool() const { return object_ != nullptr; }

  // The program or map with this name; nullptr when the object has none.
  bpf_program* Program(const char* name) const;
  bpf_map* Map(const char* name) const;

 private:
  friend std::expected<Object, std::string> Open(const EmbeddedObject& embedded);
  struct Close {
    void operator()(bpf_object* object) const;
  };
  std::unique_ptr<bpf_object, Close> object_;
};

// Opens an embedded object from memory (bpf_object__open_mem). Maps and programs may still be
// adjusted (sizes, autoload) before Load.
std::expected<Object, std::string> Open(const EmbeddedObject& embedded);

// Loads every program and creates every map: CO-RE relocations against the running kernel's BTF
// and the verifier happen here. The error names the object and carries libbpf's last messages.
std::expected<void, std::string> Load(Object& object);

// Open and Load in one step.
std::expected<Object, std::string> OpenAndLoad(const EmbeddedObject& embedded);

}  // namespace ravir::bpf
