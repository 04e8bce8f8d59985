// The BPF objects compiled at build time and embedded in the ravir binary.
#pragma once

#include <cstddef>

namespace ravir::bpf {

struct EmbeddedObject {
  const unsigned char* data;
  size_t size;
  const char* name;  // the name given to ravir_bpf_object
};

}  // namespace ravir::bpf

// Declares the object named in ravir_bpf_object(name ...); use RAVIR_BPF_OBJECT_REF(name) to
// reach it. Only valid where RAVIR_HAVE_BPF is 1.
#define RAVIR_BPF_OBJECT(name) \
  namespace ravir::bpf {       \
  extern const EmbeddedObject kBpfObject_##name; \
  }
#define RAVIR_BPF_OBJECT_REF(name) (::ravir::bpf::kBpfObject_##name)
