/* The kernel structures ravir's BPF programs read, declared by hand for CO-RE.
 *
 * Only the fields the programs use are listed; preserve_access_index makes clang record each
 * access by name, and libbpf moves it to the running kernel's layout (from its BTF) at load
 * time. Never replace this with a vmlinux.h generated on the build machine: the binary must load
 * on kernels other than the one it was built on. Add a field here before a program reads it. */
#pragma once

#include <linux/types.h>
#include <linux/bpf.h>

#define RAVIR_CORE __attribute__((preserve_access_index))

typedef __u32 u32;
typedef __u64 u64;
typedef __s64 s64;

/* Mode bits and flags the filters test; the kernel's values, fixed by its ABI. */
#define RAVIR_S_IFMT 00170000
#define RAVIR_S_IFREG 0100000
#define RAVIR_MNT_INTERNAL 0x4000
#define RAVIR_SIGHUP 1

struct seq_file;
struct cred;

struct qstr {
  union {
    struct {
      u32 hash;
      u32 len;
    };
    u64 hash_len;
  };
  const unsigned char *name;
} RAVIR_CORE;

struct super_block {
  u32 s_dev; /* the kernel's encoding: major << 20 | minor */
  unsigned long s_magic;
} RAVIR_CORE;

struct rb_node {
  unsigned long __rb_parent_color;
  struct rb_node *rb_right;
  struct rb_node *rb_left;
} RAVIR_CORE;

struct rb_root {
  struct rb_node *rb_node;
} RAVIR_CORE;

struct rb_root_cached {
  struct rb_root rb_root;
  struct rb_node *rb_leftmost;
} RAVIR_CORE;

struct address_space {
  struct inode *host;
  struct rb_root_cached i_mmap; /* empty when no process maps the file */
} RAVIR_CORE;

typedef struct {
  __u32 val;
} kuid_t;

struct inode {
  unsigned short i_mode;
  kuid_t i_uid;
  unsigned int __i_nlink; /* in a union with the const i_nlink */
  unsigned long i_ino;
  long long i_size;
  unsigned long long i_blocks;
  __u32 i_generation;
  struct super_block *i_sb;
  struct address_space *i_mapping;
} RAVIR_CORE;

struct dentry {
  struct dentry *d_parent;
  struct qstr d_name;
  struct inode *d_inode;
} RAVIR_CORE;

struct vfsmount {
  struct dentry *mnt_root;
  struct super_block *mnt_sb;
  int mnt_flags;
} RAVIR_CORE;

struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
} RAVIR_CORE;

struct file {
  struct path f_path;
  struct inode *f_inode;
  unsigned int f_flags;
  unsigned int f_mode;
  long long f_pos;
  struct address_space *f_mapping;
} RAVIR_CORE;

struct fdtable {
  unsigned int max_fds;
  struct file **fd;
} RAVIR_CORE;

struct files_struct {
  struct fdtable *fdt;
} RAVIR_CORE;

struct mm_struct {
  unsigned long arg_start;
  unsigned long arg_end;
  unsigned long env_start;
  unsigned long env_end;
} RAVIR_CORE;

struct vm_area_struct {
  unsigned long vm_start;
  unsigned long vm_end;
  struct mm_struct *vm_mm;
  unsigned long vm_pgoff;
  struct file *vm_file;
} RAVIR_CORE;

/* The kernel's own sigaction (not libc's): only the handler is read. */
struct sigaction {
  void *sa_handler; /* 0 is SIG_DFL, 1 is SIG_IGN, anything else a handler */
} RAVIR_CORE;

struct k_sigaction {
  struct sigaction sa;
} RAVIR_CORE;

struct sighand_struct {
  struct k_sigaction action[64];
} RAVIR_CORE;

struct task_struct {
  unsigned int flags;
  int pid;  /* the thread's id */
  int tgid; /* the process's id */
  struct task_struct *group_leader;
  struct task_struct *real_parent;
  struct files_struct *files;
  struct mm_struct *mm;
  struct sighand_struct *sighand;
  const struct cred *cred;
  u64 start_boottime; /* ns since boot, sleep included: /proc/PID/stat's start time */
  char comm[16];
} RAVIR_CORE;

/* Registers as the kernel saves them on entry; bpf_tracing.h's PT_REGS_* macros read these. */
#if defined(__TARGET_ARCH_x86)
struct pt_regs {
  unsigned long r15, r14, r13, r12, bp, bx, r11, r10, r9, r8;
  unsigned long ax, cx, dx, si, di, orig_ax, ip, cs, flags, sp, ss;
} RAVIR_CORE;
#elif defined(__TARGET_ARCH_arm64)
struct user_pt_regs {
  u64 regs[31];
  u64 sp;
  u64 pc;
  u64 pstate;
} RAVIR_CORE;
struct pt_regs {
  union {
    struct user_pt_regs user_regs;
    struct {
      u64 regs[31];
      u64 sp;
      u64 pc;
      u64 pstate;
    };
  };
  u64 orig_x0;
  s64 syscallno;
} RAVIR_CORE;
#endif

/* Contexts of the iterator programs (SEC("iter/task_file"), SEC("iter/task_vma")). */
struct bpf_iter_meta {
  struct seq_file *seq;
  u64 session_id;
  u64 seq_num;
} RAVIR_CORE;

struct bpf_iter__task_file {
  union {
    struct bpf_iter_meta *meta;
  };
  union {
    struct task_struct *task;
  };
  u32 fd;
  union {
    struct file *file;
  };
} RAVIR_CORE;

struct bpf_iter__task_vma {
  union {
    struct bpf_iter_meta *meta;
  };
  union {
    struct task_struct *task;
  };
  union {
    struct vm_area_struct *vma;
  };
} RAVIR_CORE;
