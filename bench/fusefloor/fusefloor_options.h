// The FUSE mount options that the no-op floor file system adds before its command line. They
// are the defaults that tidefs adds to its own mounts; keep the two lists equal, or the capture
// benchmark compares two different kernel set-ups instead of two file systems.
#pragma once

#include <string>

inline std::string tfs_fusefloor_default_options() {
    return "big_writes,max_write=131072,attr_timeout=1,entry_timeout=1,direct_io";
}
