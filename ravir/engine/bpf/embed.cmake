# Writes a C++ source holding the bytes of one BPF object (run with cmake -P; no xxd needed).
# Inputs: NAME, INPUT (the .bpf.o), OUTPUT (the .cpp).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable in a diff or a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${NAME}.bpf.o by ravir/engine/bpf/embed.cmake; do not edit.
#include \"ravir/engine/bpf/embedded.h\"

namespace ravir::bpf {
namespace {
alignas(8) const unsigned char kBytes[${size}] = {
${bytes}
};
}  // namespace
extern const EmbeddedObject kBpfObject_${NAME};
const EmbeddedObject kBpfObject_${NAME} = {kBytes, sizeof kBytes, \"${NAME}\"};
}  // namespace ravir::bpf
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
