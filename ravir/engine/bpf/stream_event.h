/* The records the stream hook writes and ravir reads, and the maps' shared sizes: one layout for
 * the BPF side (C) and the daemon (C++). */
#pragma once

#include <linux/types.h>

/* At most this many leading bytes of each write are captured, across the vectors too. */
#define RAVIR_STREAM_CAPTURE 4096
/* Streams served at once by the one hook: a slot each, a bit each in the masks below. */
#define RAVIR_STREAM_SLOTS 64
/* The iovecs of one writev read at most: the kernel's own limit (UIO_MAXIOV). */
#define RAVIR_STREAM_MAX_IOV 1024
/* The ring wakes its reader only once this much waits; a timer in ravir takes the rest. */
#define RAVIR_STREAM_WAKE_BYTES (256 * 1024)
#define RAVIR_STREAM_RING_BYTES (8 * 1024 * 1024)
/* Processes followed at once: the holders and the children they forked. */
#define RAVIR_STREAM_MAX_TGIDS 16384

enum ravir_stream_kind {
  RAVIR_STREAM_WRITE = 0,    /* a write of the watched open file */
  RAVIR_STREAM_REPLACED = 1, /* the holder wrote to its fd, which now holds another file */
};

/* Which open file a stream watches: the struct file it pinned, and where the holder keeps it. */
struct ravir_stream_slot {
  __u64 file; /* the kernel's address of the pinned struct file; 0 for a free slot */
  __u32 tgid;
  __s32 fd;
};

/* Every ring record starts with this; a write's captured bytes follow it. */
struct ravir_stream_head {
  __u64 slots; /* bit i: stream slot i wants this event */
  __u32 kind;
  __u32 tid;
  __s64 ret;
  __u32 captured;
  __u32 is_writev;
};

struct ravir_stream_event {
  struct ravir_stream_head head;
  __u8 data[RAVIR_STREAM_CAPTURE];
};

/* What ravir's lookup iterator writes for one of its own descriptors. */
struct ravir_stream_file_record {
  __u64 file;
  __s32 fd;
  __u32 pad;
};
