// The floor under every FUSE measurement: a file system that accepts every byte written to it
// and keeps nothing. It answers only what a writer needs (getattr, readdir, open, create,
// write); everything else, getxattr included, is left unset, so the kernel learns once that
// the call is not there, as it does with tidefs. It is mounted with the same default FUSE
// options as tidefs, so that what separates the two in the capture benchmark is the work
// tidefs does with the bytes, not the way the kernel talks to it.
//
//   tfs_fusefloor MOUNTPOINT [-f] [-o OPTION...]
//
// "/" and "/dir" are directories; every other name is an empty regular file, mode 0666, that
// exists already (so an open with or without O_CREAT finds it, and the kernel never needs a
// create to make it appear).
#define FUSE_USE_VERSION 26
#include <fuse.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/fusefloor/fusefloor_options.h"

namespace {

time_t mount_time = 0;

bool is_directory(const char* path) {
    return strcmp(path, "/") == 0 || strcmp(path, "/dir") == 0;
}

int floor_getattr(const char* path, struct stat* st) {
    memset(st, 0, sizeof(*st));
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atime = st->st_mtime = st->st_ctime = mount_time;
    const TfsFloorNode node = tfs_fusefloor_node(is_directory(path));
    st->st_mode = node.mode;
    st->st_nlink = node.nlink;
    st->st_size = node.size;
    return 0;
}

int floor_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*) {
    if (!is_directory(path)) return -ENOTDIR;
    filler(buf, ".", nullptr, 0);
    filler(buf, "..", nullptr, 0);
    return 0;
}

int floor_open(const char*, fuse_file_info*) { return 0; }

int floor_create(const char*, mode_t, fuse_file_info*) { return 0; }

// Work to pretend per write, in nanoseconds of busy waiting (TFS_FUSEFLOOR_SPIN_NS): shows what
// a given amount of work in the write callback costs the writer, which waits for the reply.
long spin_ns = 0;

int floor_write(const char*, const char*, size_t size, off_t, fuse_file_info*) {
    if (spin_ns > 0) {
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        do {
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) <
                 spin_ns);
    }
    return static_cast<int>(size);
}

}  // namespace

int main(int argc, char* argv[]) {
    mount_time = time(nullptr);
    if (const char* spin = getenv("TFS_FUSEFLOOR_SPIN_NS")) spin_ns = atol(spin);
    struct fuse_operations ops;
    memset(&ops, 0, sizeof(ops));
    ops.getattr = floor_getattr;
    ops.readdir = floor_readdir;
    ops.open = floor_open;
    ops.create = floor_create;
    ops.write = floor_write;

    // The defaults go first, so that an option given on the command line still wins.
    std::vector<char*> args;
    args.push_back(argv[0]);
    std::string defaults = tfs_fusefloor_default_options();
    static char dash_o[] = "-o";
    if (!defaults.empty()) {
        args.push_back(dash_o);
        args.push_back(defaults.data());
    }
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return fuse_main_real(static_cast<int>(args.size()) - 1, args.data(), &ops, sizeof(ops),
                          nullptr);
}
