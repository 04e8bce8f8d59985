/* The stream hook: one raw tracepoint at every system call's exit that reports the writes of the
 * open files ravir's streams watch, into one ring buffer shared by all streams. Every other
 * system call leaves after one comparison of its number; a write leaves after a map lookup
 * unless its process is followed. */
#include "ravir/engine/bpf/kernel_types.h"

/* kernel_types.h declares pt_regs with the kernel's register names, as vmlinux.h would. */
#define __VMLINUX_H__ 1
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "ravir/engine/bpf/stream_event.h"

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, RAVIR_STREAM_RING_BYTES);
} events SEC(".maps");

/* tgid -> the slots that follow the process (the holder, and children it forked since). */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, RAVIR_STREAM_MAX_TGIDS);
  __type(key, u32);
  __type(value, u64);
} tgids SEC(".maps");

/* struct file address -> the slots that watch it. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, RAVIR_STREAM_SLOTS);
  __type(key, u64);
  __type(value, u64);
} files SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, RAVIR_STREAM_SLOTS);
  __type(key, u32);
  __type(value, struct ravir_stream_slot);
} slots SEC(".maps");

/* Events lost per slot: the ring was full. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, RAVIR_STREAM_SLOTS);
  __type(key, u32);
  __type(value, u64);
} dropped SEC(".maps");

/* An event is built here before it is copied into the ring at its real length: a reservation
 * of the largest size would take 4 KiB of ring for every 100-byte write. The second half lets
 * the verifier see that a copy at any offset below 4096 stays inside. Per CPU needs no lock: the
 * kernel runs programs on system call tracepoints with preemption off. */
struct scratch {
  struct ravir_stream_event event;
  __u8 slack[RAVIR_STREAM_CAPTURE];
};
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, u32);
  __type(value, struct scratch);
} scratch SEC(".maps");

/* ravir's own descriptor whose struct file address the lookup iterator reports. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, u32);
  __type(value, __s32);
} lookup_fd SEC(".maps");

enum { NOT_A_WRITE = 0, PLAIN = 1, VECTOR = 2 };

/* A 64-bit process's iovec, as writev reads it. */
struct user_iovec {
  u64 iov_base;
  u64 iov_len;
};

#if defined(__TARGET_ARCH_x86)
#define NR_WRITE 1
#define NR_PWRITE64 18
#define NR_WRITEV 20
#define NR_PWRITEV 296
#define NR_PWRITEV2 328
#define NR_CLONE 56
#define NR_FORK 57
#define NR_VFORK 58
#define NR_CLONE3 435
static __always_inline long syscall_nr(struct pt_regs *regs) { return BPF_CORE_READ(regs, orig_ax); }
/* 32-bit processes number their calls otherwise; they run with the 32-bit code segment. */
static __always_inline int native(struct pt_regs *regs) { return BPF_CORE_READ(regs, cs) == 0x33; }
#elif defined(__TARGET_ARCH_arm64)
#define NR_WRITE 64
#define NR_WRITEV 66
#define NR_PWRITE64 68
#define NR_PWRITEV 70
#define NR_PWRITEV2 287
#define NR_CLONE 220
#define NR_FORK -1
#define NR_VFORK -1
#define NR_CLONE3 435
static __always_inline long syscall_nr(struct pt_regs *regs) { return BPF_CORE_READ(regs, syscallno); }
/* AArch32 processes number their calls otherwise (PSR_MODE32_BIT). */
static __always_inline int native(struct pt_regs *regs) { return (BPF_CORE_READ(regs, pstate) & 0x10) == 0; }
#else
#error "the stream hook knows the write system calls of x86_64 and arm64 only"
#endif

static __always_inline int write_kind(long nr) {
  if (nr == NR_WRITE || nr == NR_PWRITE64) return PLAIN;
  if (nr == NR_WRITEV || nr == NR_PWRITEV || nr == NR_PWRITEV2) return VECTOR;
  return NOT_A_WRITE;
}

static __always_inline u64 file_of_fd(int fd) {
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  struct fdtable *fdt = BPF_CORE_READ(task, files, fdt);
  if (!fdt) return 0;
  unsigned int max = BPF_CORE_READ(fdt, max_fds);
  if (fd < 0 || (unsigned int)fd >= max) return 0;
  struct file **table = BPF_CORE_READ(fdt, fd);
  struct file *file = 0;
  bpf_probe_read_kernel(&file, sizeof file, &table[fd]);
  return (u64)file;
}

/* The loops below run through bpf_loop: the verifier checks each body once instead of once per
 * turn, which a 1,024-iovec loop inside the program would take past its limit. */

static long count_drop_one(u32 i, void *ctx) {
  u64 mask = *(u64 *)ctx;
  if (i < 64 && (mask & (1ULL << i))) {
    u32 key = i;
    u64 *n = bpf_map_lookup_elem(&dropped, &key);
    if (n) __sync_fetch_and_add(n, 1);
  }
  return 0;
}

static __always_inline void count_drop(u64 mask) {
  bpf_loop(RAVIR_STREAM_SLOTS, count_drop_one, &mask, 0);
}

static __always_inline u64 wake_flags(void) {
  return bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) >= RAVIR_STREAM_WAKE_BYTES
             ? BPF_RB_FORCE_WAKEUP
             : BPF_RB_NO_WAKEUP;
}

struct replaced_ctx {
  u64 mask;
  u64 file;
  u64 hit;
  u32 tgid;
  __s32 fd;
};

static long check_replaced_one(u32 i, void *ctx) {
  struct replaced_ctx *c = ctx;
  if (i >= 64 || !(c->mask & (1ULL << i))) return 0;
  u32 key = i;
  struct ravir_stream_slot *slot = bpf_map_lookup_elem(&slots, &key);
  if (slot && slot->file && slot->tgid == c->tgid && slot->fd == c->fd && slot->file != c->file) {
    c->hit |= 1ULL << i;
  }
  return 0;
}

/* The holder wrote to its fd, which holds another file now: the stream ends, and none of the new
 * file's writes are reported. */
static __always_inline void check_replaced(u32 tgid, int fd, u64 file, u64 mask) {
  struct replaced_ctx c = {.mask = mask, .file = file, .hit = 0, .tgid = tgid, .fd = fd};
  bpf_loop(RAVIR_STREAM_SLOTS, check_replaced_one, &c, 0);
  if (!c.hit) return;
  struct ravir_stream_head head = {};
  head.slots = c.hit;
  head.kind = RAVIR_STREAM_REPLACED;
  head.tid = (u32)bpf_get_current_pid_tgid();
  if (bpf_ringbuf_output(&events, &head, sizeof head, BPF_RB_FORCE_WAKEUP) != 0) count_drop(c.hit);
}

struct vectors_ctx {
  u64 iov;
  u64 count;
  u64 want;
  u64 off;
};

static long copy_vector(u32 i, void *ctx) {
  struct vectors_ctx *c = ctx;
  if (i >= c->count || c->off >= c->want) return 1;
  struct user_iovec v = {};
  if (bpf_probe_read_user(&v, sizeof v, (const void *)(c->iov + (u64)i * sizeof v)) != 0) return 1;
  u32 zero = 0;
  struct scratch *s = bpf_map_lookup_elem(&scratch, &zero);
  if (!s) return 1;
  u64 off = c->off;
  u64 take = v.iov_len;
  if (take > c->want - off) take = c->want - off;
  if (take > RAVIR_STREAM_CAPTURE) take = RAVIR_STREAM_CAPTURE;
  off &= RAVIR_STREAM_CAPTURE - 1;
  if (take && bpf_probe_read_user(&s->event.data[off], take, (const void *)v.iov_base) != 0) return 1;
  c->off = off + take;
  return 0;
}

static __always_inline u32 copy_vectors(u64 iov, u64 count, u64 want) {
  struct vectors_ctx c = {.iov = iov, .count = count, .want = want, .off = 0};
  bpf_loop(RAVIR_STREAM_MAX_IOV, copy_vector, &c, 0);
  return (u32)c.off;
}

/* A child process starts by returning 0 from clone in its own right: if its parent is followed,
 * it is followed too, for it holds the parent's open files unless it closed them. */
static __always_inline void follow_fork(void) {
  u64 id = bpf_get_current_pid_tgid();
  u32 tgid = id >> 32;
  if ((u32)id != tgid) return; /* a new thread: its process is followed or not already */
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  u32 parent = BPF_CORE_READ(task, real_parent, tgid);
  u64 *mask = bpf_map_lookup_elem(&tgids, &parent);
  if (!mask) return;
  u64 inherit = *mask;
  bpf_map_update_elem(&tgids, &tgid, &inherit, BPF_ANY);
}

SEC("raw_tracepoint/sys_exit")
int stream_sys_exit(struct bpf_raw_tracepoint_args *ctx) {
  struct pt_regs *regs = (struct pt_regs *)ctx->args[0];
  long ret = (long)ctx->args[1];
  long nr = syscall_nr(regs);
  int kind = write_kind(nr);
  if (kind == NOT_A_WRITE) {
    if (ret == 0 && (nr == NR_CLONE || nr == NR_CLONE3 || nr == NR_FORK || nr == NR_VFORK)) {
      follow_fork();
    }
    return 0;
  }
  if (ret < 0) return 0; /* a failed write wrote nothing */
  u64 id = bpf_get_current_pid_tgid();
  u32 tgid = id >> 32;
  u64 *followed = bpf_map_lookup_elem(&tgids, &tgid);
  if (!followed || !native(regs)) return 0;
  u64 mask = *followed;
  int fd = (int)PT_REGS_PARM1_CORE_SYSCALL(regs);
  u64 file = file_of_fd(fd);
  if (!file) return 0;
  u64 *watchers = bpf_map_lookup_elem(&files, &file);
  if (!watchers) {
    check_replaced(tgid, fd, file, mask);
    return 0;
  }
  u64 want_slots = *watchers;

  u32 zero = 0;
  struct scratch *s = bpf_map_lookup_elem(&scratch, &zero);
  if (!s) return 0;
  struct ravir_stream_event *ev = &s->event;
  ev->head.slots = want_slots;
  ev->head.kind = RAVIR_STREAM_WRITE;
  ev->head.tid = (u32)id;
  ev->head.ret = ret;
  ev->head.is_writev = kind == VECTOR;
  u64 want = ret < RAVIR_STREAM_CAPTURE ? ret : RAVIR_STREAM_CAPTURE;
  const void *buf = (const void *)PT_REGS_PARM2_CORE_SYSCALL(regs);
  u32 captured = 0;
  if (kind == PLAIN) {
    if (want > 0 && bpf_probe_read_user(ev->data, want, buf) == 0) captured = want;
  } else {
    u64 count = PT_REGS_PARM3_CORE_SYSCALL(regs);
    captured = copy_vectors((u64)buf, count, want);
  }
  ev->head.captured = captured;
  u64 size = sizeof ev->head + captured;
  if (size > sizeof *ev) size = sizeof *ev;
  if (bpf_ringbuf_output(&events, ev, size, wake_flags()) != 0) count_drop(want_slots);
  return 0;
}

/* Reports the struct file address behind one of ravir's own descriptors (the pinned file): run
 * with the iterator's pid filter set to ravir. */
SEC("iter/task_file")
int stream_file_address(struct bpf_iter__task_file *ctx) {
  struct file *file = ctx->file;
  if (!ctx->task || !file) return 0;
  u32 zero = 0;
  __s32 *want = bpf_map_lookup_elem(&lookup_fd, &zero);
  if (!want || (__s32)ctx->fd != *want) return 0;
  struct ravir_stream_file_record r = {};
  r.file = (u64)file;
  r.fd = (__s32)ctx->fd;
  bpf_seq_write(ctx->meta->seq, &r, sizeof r);
  return 0;
}
