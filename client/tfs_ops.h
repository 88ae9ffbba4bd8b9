// The FUSE 2 high-level callbacks of tidefs and the one place that fills the operation table.
//
// The tree holds only what the configuration's rules name (TfsInfo tree operations); the only
// data operation is writing, which goes to TfsManage::Push with the rule carried in the file
// handle (fh), so the write path makes no lookup by path. Every callback takes the caller's
// uid, gid, pid and umask from the FUSE request context and checks permissions itself against
// the attributes the tree reports. Results are 0 or a negative errno value.
//
// The manager reaches the callbacks as FUSE's private data (returned by tfsops_init). Hooks
// let the entry learn when the file system is up (tfsops_init) without the callbacks knowing
// about daemonizing.
#pragma once

#define FUSE_USE_VERSION 26
#include <fuse.h>
#include <sys/stat.h>
#include <sys/types.h>

class TfsManage;

// The current FUSE context; a missing one is a fatal invariant violation.
struct fuse_context* get_and_check_context();
// The manager from the given context (the current one when null).
TfsManage* get_tfsman_from_context(struct fuse_context* context);
// 0 when `mask` (R_OK, W_OK, X_OK) is allowed for uid/gid on `st`, else -EACCES (read,
// write) or -EPERM (execute).
int check_access_by_stat(int mask, const struct stat* st, uid_t uid, gid_t gid);

// The manager that tfsops_init hands to FUSE. Set by the entry before fuse_main_real.
void tfsops_set_manager(TfsManage* manager);
// Called once at the end of tfsops_init, after the start gate was opened (the entry uses it
// to report that the mount is up). May be null.
void tfsops_set_init_hook(void (*hook)());

void* tfsops_init(struct fuse_conn_info* conn);
void tfsops_destroy(void* private_data);
int tfsops_statfs(const char* path, struct statvfs* st);
int tfsops_getattr(const char* path, struct stat* st);
int tfsops_access(const char* path, int mask);
int tfsops_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
                   struct fuse_file_info* fi);
int tfsops_open(const char* path, struct fuse_file_info* fi);
int tfsops_create(const char* path, mode_t mode, struct fuse_file_info* fi);
int tfsops_write(const char* path, const char* data, size_t size, off_t offset,
                 struct fuse_file_info* fi);
int tfsops_flush(const char* path, struct fuse_file_info* fi);
int tfsops_release(const char* path, struct fuse_file_info* fi);
int tfsops_fsync(const char* path, int datasync, struct fuse_file_info* fi);
int tfsops_truncate(const char* path, off_t size);
int tfsops_chmod(const char* path, mode_t mode);
int tfsops_chown(const char* path, uid_t uid, gid_t gid);
int tfsops_utimens(const char* path, const struct timespec times[2]);

// Fills a zeroed operation table: the callbacks above, fixed refusals for name-space changes
// (-EPERM) and reads (-EIO), opendir always 0, getxattr and the other extended-attribute
// members unset (the kernel stops asking after its first ENOSYS).
void tfsops_fill_operations(struct fuse_operations* ops);
