/* The scan iterators: every open fd (task_file) and every mapping (task_vma) whose file is a
 * deleted regular file on a real mount, at least the configured size, written as one
 * ravir_scan_record each. Everything else is dropped here, in the kernel. */
#include "ravir/engine/bpf/kernel_types.h"

#include <bpf/bpf_helpers.h>

#include "ravir/engine/bpf/scan_record.h"

char LICENSE[] SEC("license") = "GPL";

/* One element, written by ravir before each scan (scans take turns). */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, u32);
  __type(value, struct ravir_scan_config);
} scan_config SEC(".maps");

/* A record is larger than the 512-byte stack allows; iterators run without migrating. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, u32);
  __type(value, struct ravir_scan_record);
} scratch SEC(".maps");

static __always_inline int wanted(struct file *file, struct inode *inode) {
  if ((inode->i_mode & RAVIR_S_IFMT) != RAVIR_S_IFREG) return 0;
  if (inode->__i_nlink != 0) return 0;
  /* Kernel-internal mounts hold memfds, pidfds, SysV and anonymous shared memory and hugetlb
   * memfds: memory, not disk. O_TMPFILE files and deleted files of /dev/shm are on real mounts. */
  struct vfsmount *mnt = file->f_path.mnt;
  if (!mnt || (mnt->mnt_flags & RAVIR_MNT_INTERNAL)) return 0;
  u32 zero = 0;
  struct ravir_scan_config *config = bpf_map_lookup_elem(&scan_config, &zero);
  if (config && inode->i_size < config->min_size) return 0;
  return 1;
}

static __always_inline struct ravir_scan_record *fill(struct task_struct *task,
                                                      struct file *file, struct inode *inode,
                                                      int trusted_file) {
  u32 zero = 0;
  struct ravir_scan_record *r = bpf_map_lookup_elem(&scratch, &zero);
  if (!r) return 0;
  struct task_struct *leader = task->group_leader;
  r->tgid = task->tgid;
  r->tid = task->pid;
  r->ino = inode->i_ino;
  r->size = inode->i_size;
  r->generation = inode->i_generation;
  r->reserved = 0;
  /* The command line is then read from the process's memory, in one system call. */
  struct mm_struct *mm = task->mm;
  r->arg_start = mm ? mm->arg_start : 0;
  r->arg_end = mm ? mm->arg_end : 0;
  r->env_start = mm ? mm->env_start : 0;
  r->env_end = mm ? mm->env_end : 0;
  r->s_dev = inode->i_sb->s_dev;
  r->f_flags = file->f_flags;
  r->start_boottime = leader->start_boottime;
  bpf_probe_read_kernel_str(r->comm, sizeof r->comm, leader->comm);
  /* The handlers are shared by all threads; a leader that has exited has none left, so read
   * them through the thread the iterator is on. */
  r->sighup = RAVIR_SIGHUP_DEFAULT;
  struct sighand_struct *sighand = task->sighand;
  if (sighand) {
    unsigned long handler = (unsigned long)sighand->action[RAVIR_SIGHUP - 1].sa.sa_handler;
    r->sighup = handler == 0 ? RAVIR_SIGHUP_DEFAULT
                : handler == 1 ? RAVIR_SIGHUP_IGNORED
                               : RAVIR_SIGHUP_CAUGHT;
  }
  /* bpf_d_path takes only the file the iterator hands over; a mapping's file is reached through
   * a plain pointer, and ravir reads its path from /proc/PID/map_files instead. */
  r->path_len = trusted_file ? bpf_d_path(&file->f_path, r->path, sizeof r->path) : -1;
  return r;
}

SEC("iter/task_file")
int scan_files(struct bpf_iter__task_file *ctx) {
  struct task_struct *task = ctx->task;
  struct file *file = ctx->file;
  if (!task || !file) return 0;
  struct inode *inode = file->f_inode;
  if (!inode || !wanted(file, inode)) return 0;
  struct ravir_scan_record *r = fill(task, file, inode, 1);
  if (!r) return 0;
  r->kind = RAVIR_SCAN_FD;
  r->fd = (int)ctx->fd;
  r->table = (u64)task->files;
  r->vm_start = 0;
  r->vm_end = 0;
  bpf_seq_write(ctx->meta->seq, r, sizeof *r);
  return 0;
}

SEC("iter/task_vma")
int scan_mappings(struct bpf_iter__task_vma *ctx) {
  struct task_struct *task = ctx->task;
  struct vm_area_struct *vma = ctx->vma;
  if (!task || !vma) return 0;
  struct file *file = vma->vm_file;
  if (!file) return 0;
  struct inode *inode = file->f_inode;
  if (!inode || !wanted(file, inode)) return 0;
  struct ravir_scan_record *r = fill(task, file, inode, 0);
  if (!r) return 0;
  r->kind = RAVIR_SCAN_MAPPING;
  r->fd = -1;
  r->table = (u64)vma->vm_mm;
  r->vm_start = vma->vm_start;
  r->vm_end = vma->vm_end;
  r->f_flags = 0;
  bpf_seq_write(ctx->meta->seq, r, sizeof *r);
  return 0;
}
