// The FUSE mount options that the no-op floor file system adds before its command line. They
// are the defaults that tidefs adds to its own mounts; keep the two lists equal, or the capture
// benchmark compares two different kernel set-ups instead of two file systems.
#pragma once

#include <sys/stat.h>

#include <string>

inline std::string tfs_fusefloor_default_options() {
    return "big_writes,max_write=131072,attr_timeout=1,entry_timeout=1,direct_io";
}

// What the floor answers for a node: a directory, or an empty regular file anyone may write.
// tfs_fuseuring answers the same, so that it differs from the floor in how it talks to the
// kernel alone.
struct TfsFloorNode {
    mode_t mode;
    nlink_t nlink;
    off_t size;
};

inline TfsFloorNode tfs_fusefloor_node(bool directory) {
    if (directory) return {S_IFDIR | 0777, 2, 4096};
    return {S_IFREG | 0666, 1, 0};
}
