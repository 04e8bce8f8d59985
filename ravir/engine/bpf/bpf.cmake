# Compiles BPF programs with clang and embeds each object in the ravir binary.
#
# ravir_bpf_object(<name> <source.bpf.c>) compiles the source for the BPF target (CO-RE against
# kernel_types.h, never a vmlinux.h of the build machine) and appends a generated C++ source that
# holds the object's bytes to RAVIR_BPF_SOURCES; code reaches them through
# RAVIR_BPF_OBJECT(<name>) from ravir/engine/bpf/embedded.h.
#
# RAVIR_HAVE_BPF is ON when clang and libbpf were found; without them ravir builds without the
# BPF engine and says so when it starts.

option(RAVIR_WITH_BPF "Build ravir's BPF engine where clang and libbpf are found" ON)
find_program(RAVIR_BPF_CLANG NAMES clang clang-16 clang-15 clang-14)
pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf)

set(RAVIR_HAVE_BPF OFF)
set(RAVIR_BPF_MISSING "")
if(NOT RAVIR_WITH_BPF)
  set(RAVIR_BPF_MISSING "built without BPF: RAVIR_WITH_BPF is off")
elseif(NOT RAVIR_BPF_CLANG)
  set(RAVIR_BPF_MISSING "built without BPF: clang was not found")
elseif(NOT LIBBPF_FOUND)
  set(RAVIR_BPF_MISSING "built without BPF: libbpf was not found")
else()
  set(RAVIR_HAVE_BPF ON)
endif()
if(NOT RAVIR_HAVE_BPF)
  message(STATUS "ravir: ${RAVIR_BPF_MISSING}")
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(RAVIR_BPF_ARCH x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(RAVIR_BPF_ARCH arm64)
else()
  set(RAVIR_BPF_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(RAVIR_BPF_SOURCES "")
set(RAVIR_BPF_DIR ${CMAKE_CURRENT_LIST_DIR})
set(RAVIR_BPF_EMBED_SCRIPT ${RAVIR_BPF_DIR}/embed.cmake)

function(ravir_bpf_object name source)
  if(NOT RAVIR_HAVE_BPF)
    return()
  endif()
  get_filename_component(source_path ${source} ABSOLUTE)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/bpf/${name}.bpf.o)
  set(embedded ${CMAKE_CURRENT_BINARY_DIR}/bpf/${name}_bpf_object.cpp)
  # asm/types.h, which linux/types.h includes, lives in the multiarch folder.
  set(arch_include "")
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(arch_include -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/bpf
    COMMAND ${RAVIR_BPF_CLANG} -target bpf -g -O2 -Wall -Werror -D__TARGET_ARCH_${RAVIR_BPF_ARCH}
            -I${CMAKE_SOURCE_DIR} ${arch_include} -c ${source_path} -o ${object}
    DEPENDS ${source_path} ${RAVIR_BPF_DIR}/kernel_types.h ${RAVIR_BPF_DIR}/scan_record.h
            ${RAVIR_BPF_DIR}/stream_event.h
    IMPLICIT_DEPENDS C ${source_path}
    COMMENT "BPF object ${name}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${embedded}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DINPUT=${object} -DOUTPUT=${embedded}
            -P ${RAVIR_BPF_EMBED_SCRIPT}
    DEPENDS ${object} ${RAVIR_BPF_EMBED_SCRIPT}
    COMMENT "Embedding BPF object ${name}"
    VERBATIM)
  set(RAVIR_BPF_SOURCES ${RAVIR_BPF_SOURCES} ${embedded} PARENT_SCOPE)
endfunction()
