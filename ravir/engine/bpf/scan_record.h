/* The records the scan iterators write and ravir reads: one layout for the BPF side (C) and the
 * daemon (C++). Fixed-size, so the reader needs no framing. */
#pragma once

#include <linux/types.h>

#define RAVIR_SCAN_PATH_MAX 256

enum ravir_scan_kind {
  RAVIR_SCAN_FD = 0,      /* held by a descriptor */
  RAVIR_SCAN_MAPPING = 1, /* held by a memory mapping */
};

enum ravir_sighup {
  RAVIR_SIGHUP_DEFAULT = 0,
  RAVIR_SIGHUP_IGNORED = 1,
  RAVIR_SIGHUP_CAUGHT = 2,
};

struct ravir_scan_config {
  __s64 min_size;
};

struct ravir_scan_record {
  __u32 kind;
  __u32 tgid;
  __u32 tid;           /* the thread the table or mapping was reached through */
  __s32 fd;            /* -1 for a mapping */
  __u64 table;         /* the fd table (files_struct) or the address space (mm_struct) */
  __u64 start_boottime;
  __u64 vm_start;      /* the mapping, for /proc/PID/map_files */
  __u64 vm_end;
  __u64 ino;
  __s64 size;
  __u32 s_dev;         /* the kernel's encoding: major << 20 | minor */
  __u32 f_flags;
  __u32 sighup;        /* enum ravir_sighup */
  __s32 path_len;      /* bytes of path with the NUL, or < 0 when it did not fit */
  __u32 generation;    /* the inode's i_generation */
  __u32 reserved;
  __u64 arg_start;     /* where the process's arguments and environment lie, 0 without memory */
  __u64 arg_end;
  __u64 env_start;
  __u64 env_end;
  char comm[16];       /* the process's (its leader's) name */
  char path[RAVIR_SCAN_PATH_MAX];
};
