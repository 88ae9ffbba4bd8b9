// The FUSE callbacks of tidefs, grouped by concern: life cycle and statfs; attributes and
// access; listing; open and create; write, flush, release and fsync; attribute setters; and
// the one function that fills the operation table.
#include "client/tfs_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "base/tfs_version.h"
#include "client/tfs_client_metrics.h"
#include "client/tfs_info.h"
#include "client/tfs_manage.h"
#include "ext/quarry/quarry.h"

namespace {

TfsManage* g_manager = nullptr;
void (*g_init_hook)() = nullptr;

// What fh carries for one open: the target's rule (so a write needs no lookup by path) and
// the pid whose unfinished line a release flushes. The kernel sends RELEASE without the
// caller's pid (0), so the pid is taken from the open and then from each flush, which
// close() sends with the pid of the closing process.
struct tfs_open_handle {
    tfs_rule* rule;
    std::atomic<pid_t> closer;
};

tfs_open_handle* handle_of(const struct fuse_file_info* fi) {
    return fi ? reinterpret_cast<tfs_open_handle*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

tfs_rule* rule_of(const struct fuse_file_info* fi) {
    tfs_open_handle* handle = handle_of(fi);
    return handle ? handle->rule : nullptr;
}

// Stores a new handle for rule in fi; false (nothing stored) without memory.
bool set_rule(struct fuse_file_info* fi, tfs_rule* rule, pid_t opener) {
    tfs_open_handle* handle = new (std::nothrow) tfs_open_handle{rule, {opener}};
    if (handle == nullptr) return false;
    fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    return true;
}

// The parent directory of `path` must exist and allow the caller to search it (X_OK).
// `message` is the caller's own text for a denied search, logged with the path.
// Returns 0 and the parent's attributes in *parent_st, or a negative errno value.
int check_parent(const char* func, const char* path, const char* message, uid_t uid, gid_t gid,
                 struct stat* parent_st) {
    std::string parent;
    if (!get_parent_dirpath(path, parent)) {
        TFSERR_AS(func, "Could not get parent directory path from path(%s).", path);
        return -EACCES;
    }
    TfsManage* manager = get_tfsman_from_context(nullptr);
    if (!manager->GetTfsInfo()->FindPath(parent.c_str(), parent_st)) {
        TFSMSG_AS(func, "Could not find %s path for checking access.", parent.c_str());
        return -ENOENT;
    }
    int rc = check_access_by_stat(X_OK, parent_st, uid, gid);
    if (rc != 0) {
        TFSERR_AS(func, message, path);
        return rc;
    }
    return 0;
}

bool is_root_path(const char* path) { return path && strcmp(path, "/") == 0; }

int ops_refuse_perm() { return -EPERM; }
int ops_readlink(const char*, char*, size_t) { return ops_refuse_perm(); }
int ops_mknod(const char*, mode_t, dev_t) { return ops_refuse_perm(); }
int ops_mkdir(const char*, mode_t) { return ops_refuse_perm(); }
int ops_unlink(const char*) { return ops_refuse_perm(); }
int ops_rmdir(const char*) { return ops_refuse_perm(); }
int ops_symlink(const char*, const char*) { return ops_refuse_perm(); }
int ops_rename(const char*, const char*) { return ops_refuse_perm(); }
int ops_link(const char*, const char*) { return ops_refuse_perm(); }
int ops_read(const char*, char*, size_t, off_t, struct fuse_file_info*) { return -EIO; }
int ops_opendir(const char*, struct fuse_file_info*) { return 0; }

}  // namespace

// ---- context and permission helpers ------------------------------------------------------

struct fuse_context* get_and_check_context() {
    struct fuse_context* context = fuse_get_context();
    assert(context != nullptr);
    if (context == nullptr) abort();
    return context;
}

TfsManage* get_tfsman_from_context(struct fuse_context* context) {
    if (context == nullptr) context = get_and_check_context();
    assert(context->private_data != nullptr);
    if (context->private_data == nullptr) abort();
    return static_cast<TfsManage*>(context->private_data);
}

namespace {

// One permission class (read or write): owner bit for the owner, group bit for a member,
// other bit for everybody (a member of the group passes by the other bit as well).
bool allowed_by_bits(const struct stat* st, uid_t uid, gid_t gid, mode_t owner_bit,
                     mode_t group_bit, mode_t other_bit) {
    if ((st->st_mode & owner_bit) && uid == st->st_uid) return true;
    if (st->st_mode & group_bit) {
        return is_gid_include_ids(st->st_gid, uid, gid) || (st->st_mode & other_bit);
    }
    return (st->st_mode & other_bit) != 0;
}

}  // namespace

int check_access_by_stat(int mask, const struct stat* st, uid_t uid, gid_t gid) {
    if (mask == 0) return 0;
    if (st == nullptr) return -EACCES;
    if ((mask & R_OK) && uid != 0 && !allowed_by_bits(st, uid, gid, S_IRUSR, S_IRGRP, S_IROTH)) {
        return -EACCES;
    }
    if ((mask & W_OK) && uid != 0 && !allowed_by_bits(st, uid, gid, S_IWUSR, S_IWGRP, S_IWOTH)) {
        return -EACCES;
    }
    if (mask & X_OK) {
        if ((st->st_mode & S_IXUSR) && (uid == 0 || uid == st->st_uid)) return 0;
        if ((st->st_mode & S_IXGRP) && is_gid_include_ids(st->st_gid, uid, gid)) return 0;
        if (st->st_mode & S_IXOTH) return 0;
        return -EPERM;
    }
    return 0;
}

// ---- life cycle and statfs ---------------------------------------------------------------

void tfsops_set_manager(TfsManage* manager) { g_manager = manager; }
void tfsops_set_init_hook(void (*hook)()) { g_init_hook = hook; }

void* tfsops_init(struct fuse_conn_info* conn) {
    const char* trans_version = QRYTransDynLib::get()->Version();
    if (trans_version == nullptr) trans_version = qry_trans_version();
    TFSSLT("run tidefs version %s(%s) with %s", TFS_VERSION_STRING, TFS_GIT_COMMIT,
           trans_version);
    if (conn) {
        TFSMSG("FUSE connection: protocol %u.%u, max_write %u, capable 0x%x, want 0x%x.",
               conn->proto_major, conn->proto_minor, conn->max_write, conn->capable, conn->want);
    }
    assert(g_manager != nullptr);
    if (g_manager == nullptr) abort();
    if (!g_manager->GetPluginMan()->ExecPlugins()) {
        TFSERR("Failed to start(execute) all plugin, but continue...");
    }
    if (g_init_hook) g_init_hook();
    return g_manager;
}

void tfsops_destroy(void* private_data) {
    assert(private_data != nullptr && private_data == g_manager);
    if (private_data == nullptr) return;
    static_cast<TfsManage*>(private_data)->Clean();
}

int tfsops_statfs(const char* /*path*/, struct statvfs* st) {
    const unsigned long page = static_cast<unsigned long>(get_system_pagesize());
    memset(st, 0, sizeof(*st));
    const unsigned long kib_per_block = page / 1024 ? page / 1024 : 1;
    const fsblkcnt_t blocks = static_cast<fsblkcnt_t>((1UL << 30) / kib_per_block);
    st->f_bsize = page;
    st->f_frsize = page;
    st->f_blocks = blocks;
    st->f_bfree = blocks;
    st->f_bavail = blocks;
    st->f_files = blocks / 4;
    st->f_ffree = blocks / 4;
    st->f_favail = blocks / 4;
    st->f_namemax = 255;
    return 0;
}

// ---- attributes and access ---------------------------------------------------------------

int tfsops_getattr(const char* path, struct stat* st) {
    memset(st, 0, sizeof(*st));
    TfsManage* manager = get_tfsman_from_context(nullptr);
    if (manager->GetTfsInfo()->FindPath(path, st)) return 0;
    TFSMSG("Could not find %s path for getting stat.", path);
    return -ENOENT;
}

int tfsops_access(const char* path, int mask) {
    struct fuse_context* context = get_and_check_context();
    TfsManage* manager = get_tfsman_from_context(context);
    struct stat st;
    if (!manager->GetTfsInfo()->FindPath(path, &st)) {
        TFSMSG("Could not find %s path for checking access.", path);
        return -ENOENT;
    }
    return check_access_by_stat(mask, &st, context->uid, context->gid);
}

// ---- listing -----------------------------------------------------------------------------

int tfsops_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t /*offset*/,
                   struct fuse_file_info* /*fi*/) {
    TfsManage* manager = get_tfsman_from_context(nullptr);
    std::vector<tfs_dir_entry> entries;
    if (!manager->GetTfsInfo()->ReadDir(path, entries)) {
        TFSMSG("Could not listing file/directory under %s directory.", path);
        return -EIO;
    }
    for (const tfs_dir_entry& entry : entries) {
        if (filler(buffer, entry.name.c_str(), entry.has_stat ? &entry.st : nullptr, 0) == 1) {
            TFSWAN("Something wrong in filler for %s in %s, but continue...", entry.name.c_str(),
                   path);
        }
    }
    return 0;
}

// ---- open and create ---------------------------------------------------------------------

namespace {

// What open and truncate ask of a file that exists: a regular file (not a directory) that
// uid/gid may write. 0 or the error to reply; logged as func.
int check_writable_file(const char* func, const char* path, const struct stat& st, uid_t uid,
                        gid_t gid) {
    if (S_ISDIR(st.st_mode)) {
        TFSERR_AS(func, "path(%s) is directory.", path);
        return -EISDIR;
    }
    if (!S_ISREG(st.st_mode)) {
        TFSERR_AS(func, "path(%s) is not reglar file.", path);
        return -EISDIR;
    }
    const int rc = check_access_by_stat(W_OK, &st, uid, gid);
    if (rc != 0) {
        TFSERR_AS(func, "file(%s) does not allow to write.", path);
        return rc;
    }
    return 0;
}

// The end open and create share for a file that does not exist yet: the parent must allow
// writing, then the file is made (or taken as made meanwhile by another call) and set as the
// handle's rule. Logged as func.
int create_and_set(const char* func, const char* path, mode_t mode, const struct stat& parent_st,
                   struct fuse_context* context, TfsManage* manager, struct fuse_file_info* fi) {
    int rc = check_access_by_stat(W_OK, &parent_st, context->uid, context->gid);
    if (rc != 0) {
        TFSERR_AS(func, "parent directory path(%s) does not allow to write.", path);
        return rc;
    }
    TfsInfo* info = manager->GetTfsInfo();
    tfs_rule* rule = nullptr;
    if (!info->CreateFile(path, mode, context->uid, context->gid, &rule,
                          manager->GetPluginMan())) {
        TFSERR_AS(func, "could not create path(%s) file.", path);
        return -EIO;
    }
    if (rule == nullptr) rule = info->GetFileHandle(path);  // made meanwhile by another call
    if (rule == nullptr) {
        TFSERR_AS(func, "could not create path(%s) file.", path);
        return -EIO;
    }
    if (!set_rule(fi, rule, context->pid)) {
        TFSERR_AS(func, "Could not allocate memory.");
        return -ENOMEM;
    }
    return 0;
}

}  // namespace

int tfsops_open(const char* path, struct fuse_file_info* fi) {
    struct fuse_context* context = get_and_check_context();
    TfsManage* manager = get_tfsman_from_context(context);
    TfsInfo* info = manager->GetTfsInfo();

    const int accmode = fi->flags & O_ACCMODE;
    if (accmode != O_WRONLY && accmode != O_RDWR && !(fi->flags & O_PATH)) {
        TFSMSG("file(%s) open read only mode, but does not reply error here.", path);
    }
    struct stat parent_st;
    int rc = check_parent(__func__, path, "parent directory path(%s) does not allow to execute.",
                          context->uid, context->gid, &parent_st);
    if (rc != 0) return rc;

    tfs_rule* rule = nullptr;
    struct stat st;
    if (info->FindPath(path, &st)) {
        rc = check_writable_file(__func__, path, st, context->uid, context->gid);
        if (rc != 0) return rc;
        rule = info->GetFileHandle(path);
    }
    if (rule) {
        if (!set_rule(fi, rule, context->pid)) {
            TFSERR("Could not allocate memory.");
            return -ENOMEM;
        }
        return 0;
    }

    return create_and_set(__func__, path, S_IFREG | (0666 & ~context->umask), parent_st, context,
                          manager, fi);
}

int tfsops_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    struct fuse_context* context = get_and_check_context();
    TfsManage* manager = get_tfsman_from_context(context);
    TfsInfo* info = manager->GetTfsInfo();

    struct stat st;
    if (info->FindPath(path, &st)) {
        if (S_ISDIR(st.st_mode)) {
            TFSERR("path(%s) is directory.", path);
            return -EISDIR;
        }
        TFSERR("path(%s) already exists.", path);
        return -EEXIST;
    }
    struct stat parent_st;
    int rc = check_parent(__func__, path, "parent directory path(%s) does not allow to execute.",
                          context->uid, context->gid, &parent_st);
    if (rc != 0) return rc;
    return create_and_set(__func__, path, mode, parent_st, context, manager, fi);
}

// ---- write, flush, release, fsync --------------------------------------------------------

namespace {

// The kernel tells the file system when the process of a request got a signal (FUSE's
// INTERRUPT); libfuse marks the request, and this is how a waiting write looks. It takes only
// libfuse's own lock, and is asked only while a write waits.
bool write_interrupted(void*) { return fuse_interrupted() != 0; }

// How often a waiting write looks: a killed writer ends within about this time.
constexpr long kWriteInterruptCheckMs = 100;

}  // namespace

// A write answers with every byte taken, or with EINTR and none taken: a write whose lines
// wait (the store's transaction queue full, or another sender of the file held up) gives up
// once its process got a signal, withdrawing its lines, so that the writer can end (SIGKILL)
// or retry the same bytes without a line taken twice. The kernel cuts a longer write(2) into
// requests of at most max_write bytes; when a later one is interrupted, write(2) returns the
// bytes of the requests before it (a short write).
int tfsops_write(const char* path, const char* data, size_t size, off_t /*offset*/,
                 struct fuse_file_info* fi) {
    tfs_rule* rule = rule_of(fi);
    if (rule == nullptr) {
        TFSERR("file handle is null for path(%s).", path);
        return -EIO;
    }
    struct fuse_context* context = get_and_check_context();
    TfsManage* manager = get_tfsman_from_context(context);
    static const QRYWaitStop stop = {write_interrupted, nullptr, kWriteInterruptCheckMs};
    switch (manager->PushWrite(data, size, rule, context->pid, &stop)) {
    case TfsPushResult::taken:
        break;
    case TfsPushResult::withdrawn:
        return -EINTR;
    case TfsPushResult::failed:
        TFSERR("Failed to write data(length=%zu) to path(%s)", size, path);
        return -EIO;
    }
    tfs_counters.bytes_in.Add(size);
    return static_cast<int>(size);
}

int tfsops_flush(const char* path, struct fuse_file_info* fi) {
    tfs_open_handle* handle = handle_of(fi);
    if (handle == nullptr) return 0;
    tfs_rule* rule = handle->rule;
    struct fuse_context* context = get_and_check_context();
    if (context->pid > 0) handle->closer.store(context->pid, std::memory_order_relaxed);
    TfsManage* manager = get_tfsman_from_context(context);
    // Whether the configuration sends on every flush is the manager's to read: the stop
    // rewrites it, and only a call the manager let in may look at it.
    if (!manager->Flush(rule, context->pid)) {
        TFSERR("Failed to flush for path(%s), but returns no error.", path);
    }
    return 0;
}

int tfsops_release(const char* path, struct fuse_file_info* fi) {
    tfs_open_handle* handle = handle_of(fi);
    if (handle == nullptr) return 0;
    fi->fh = 0;
    struct fuse_context* context = get_and_check_context();
    TfsManage* manager = get_tfsman_from_context(context);
    const pid_t pid = context->pid > 0 ? context->pid : handle->closer.load();
    if (!manager->Close(handle->rule, pid)) {
        TFSERR("Failed to close(with data sync) for path(%s), but returns no error.", path);
    }
    delete handle;
    return 0;
}

int tfsops_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    tfs_rule* rule = rule_of(fi);
    if (datasync != 0 || rule == nullptr) return 0;
    TfsManage* manager = get_tfsman_from_context(nullptr);
    if (!manager->UpdateMTime(rule)) {
        TFSERR("Failed to update mtime for path(%s)", path);
        return -EIO;
    }
    return 0;
}

// ---- attribute setters -------------------------------------------------------------------

int tfsops_truncate(const char* path, off_t size) {
    if (size != 0) {
        TFSMSG("truncate must be length = 0, request %zd byte.", static_cast<ssize_t>(size));
        return -EPERM;
    }
    struct fuse_context* context = get_and_check_context();
    TfsManage* manager = get_tfsman_from_context(context);
    TfsInfo* info = manager->GetTfsInfo();
    struct stat parent_st;
    int rc = check_parent(__func__, path, "parent directory path(%s) does not allow to execute.",
                          context->uid, context->gid, &parent_st);
    if (rc != 0) return rc;
    struct stat st;
    if (info->FindPath(path, &st)) {
        rc = check_writable_file(__func__, path, st, context->uid, context->gid);
        if (rc != 0) return rc;
    }
    if (!info->TruncateZero(path)) {
        TFSMSG("Could not change file(%s) size to %zd(must be zero).", path,
               static_cast<ssize_t>(0));
        return -EIO;
    }
    return 0;
}

namespace {

// The steps chmod, chown and utimens share before their change: not the root, the path
// exists, the caller owns it, it is a regular file, its parent may be searched.
int check_setter(const char* func, const char* path, const char* root_message,
                 const char* not_regular_message, const char* parent_message) {
    if (is_root_path(path)) {
        TFSMSG_AS(func, "%s", root_message);
        return -EPERM;
    }
    struct fuse_context* context = get_and_check_context();
    TfsManage* manager = get_tfsman_from_context(context);
    struct stat st;
    if (!manager->GetTfsInfo()->FindPath(path, &st)) {
        TFSMSG_AS(func, "Could not find %s path for checking access.", path);
        return -ENOENT;
    }
    if (context->uid != 0 && context->uid != st.st_uid) {
        TFSMSG_AS(func, "uid(%d) is not path(%s) owner.", static_cast<int>(context->uid), path);
        return -EPERM;
    }
    if (!S_ISREG(st.st_mode)) {
        TFSERR_AS(func, "%s", not_regular_message);
        return -EPERM;
    }
    struct stat parent_st;
    return check_parent(func, path, parent_message, context->uid, context->gid, &parent_st);
}

}  // namespace

int tfsops_chmod(const char* path, mode_t mode) {
    int rc = check_setter(__func__, path, "path is mount point, so could not change mode.",
                          "Not support to change mode for directory.",
                          "parent directory path(%s) does not allow to change.");
    if (rc != 0) return rc;
    TfsManage* manager = get_tfsman_from_context(nullptr);
    const mode_t bits = mode & 0777;
    if (!manager->GetTfsInfo()->SetMode(path, bits)) {
        TFSMSG("Could not change file(%s) mode(%04o).", path, static_cast<unsigned>(bits));
        return -EIO;
    }
    return 0;
}

int tfsops_chown(const char* path, uid_t uid, gid_t gid) {
    int rc = check_setter(__func__, path, "path is mount point, so could not change owner/group.",
                          "Allow to change owner/group only regular file.",
                          "parent directory path(%s) does not allow.");
    if (rc != 0) return rc;
    TfsManage* manager = get_tfsman_from_context(nullptr);
    if (!manager->GetTfsInfo()->SetOwner(path, uid, gid)) {
        TFSMSG("Could not change file(%s) owner(%d)/group(%d).", path, static_cast<int>(uid),
               static_cast<int>(gid));
        return -EIO;
    }
    return 0;
}

int tfsops_utimens(const char* path, const struct timespec times[2]) {
    int rc = check_setter(__func__, path, "path is mount point, so could not change mtime(atime).",
                          "Allow to change mtime(atime) only regular file.",
                          "parent directory path(%s) does not allow.");
    if (rc != 0) return rc;
    TfsManage* manager = get_tfsman_from_context(nullptr);
    // Only the modification time is kept; a file reports it as its access time too.
    struct timespec mtime{};
    if (times) {
        mtime = times[1];
    } else {
        set_now_timespec(mtime);
    }
    if (!manager->GetTfsInfo()->SetTimespec(path, mtime)) {
        TFSMSG("Could not change file(%s) mtime(atime).", path);
        return -EIO;
    }
    return 0;
}

// ---- the operation table -----------------------------------------------------------------

void tfsops_fill_operations(struct fuse_operations* ops) {
    memset(ops, 0, sizeof(*ops));
    ops->getattr = tfsops_getattr;
    ops->readlink = ops_readlink;
    ops->mknod = ops_mknod;
    ops->mkdir = ops_mkdir;
    ops->unlink = ops_unlink;
    ops->rmdir = ops_rmdir;
    ops->symlink = ops_symlink;
    ops->rename = ops_rename;
    ops->link = ops_link;
    ops->chmod = tfsops_chmod;
    ops->chown = tfsops_chown;
    ops->truncate = tfsops_truncate;
    ops->open = tfsops_open;
    ops->read = ops_read;
    ops->write = tfsops_write;
    ops->statfs = tfsops_statfs;
    ops->flush = tfsops_flush;
    ops->release = tfsops_release;
    ops->fsync = tfsops_fsync;
    // setxattr, getxattr, listxattr, removexattr stay unset: the kernel then stops asking
    // after its first ENOSYS, which saves a getxattr round trip on every write.
    ops->opendir = ops_opendir;
    ops->readdir = tfsops_readdir;
    ops->init = tfsops_init;
    ops->destroy = tfsops_destroy;
    ops->access = tfsops_access;
    ops->create = tfsops_create;
    ops->utimens = tfsops_utimens;
}
