// File, path and identity helpers shared by the programs and the messaging library.
//
// Free functions only; none throws. Each reports a failure with one log line (base/tfs_dbg.h)
// and returns false (or the documented fallback). Every function that takes a path or a text,
// except check_mountpoint_attr and upper, rejects a null or empty argument before any system
// call. All are reentrant; the only state is two caches (page size, host name), each filled
// exactly once, thread-safe, and never refreshed.
//
// Out arguments are owned by the caller. On failure an out argument keeps no meaning, except:
// cvt_mode_string may leave a partial mode, mkdir_by_abs_path may leave `real` cleared or set
// to an ancestor's path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <sys/types.h>

// An ordered list of owned strings (tokenised command lines, INI lines, loaded-file lists).
using strlst_t = std::list<std::string>;

// True if `path` is absolute, exists and is a directory (stat follows symbolic links).
bool check_path_directory_type(const char* path);

// True if `path` exists and is a character device. A failed stat is false without a log line.
bool is_file_character_device(const char* path);

// True if `path` does not exist, or was a regular file and has been removed.
// Any other file type is left alone and gives false.
bool remove_exist_file(const char* path);

// The system page size in bytes; asked once, 4096 when the system cannot tell.
size_t get_system_pagesize();

// Parses an octal permission string ("644", "0755"); leading zeros are skipped and only the
// last three characters count. True and `mode` (0 to 0777); false for a null or empty string
// or a looked-at character outside 0-7 (`mode` may then hold a partial value).
bool cvt_mode_string(const char* strmode, int& mode);

// Reads the real-time clock: CLOCK_REALTIME_COARSE when `coarse`, else CLOCK_REALTIME.
bool set_now_timespec(struct timespec& ts, bool coarse = true);

// Writes all `length` bytes to `fd`, looping over short writes. A write that fails ends it
// with false: no retry on EINTR or EAGAIN here (callers that need retries loop around this).
// Length 0 writes nothing and gives true. When `done` is given it receives the number of bytes
// that went out, also on failure (a caller can then take back a partly written buffer).
bool tfs_write(int fd, const void* buffer, size_t length, size_t* done = nullptr);

// Clears `list`, then splits `base` at runs of space, tab, CR and LF and appends each token in
// order. No quoting. Returns the number of tokens (0 for a null or empty string).
size_t convert_string_to_strlst(const char* base, strlst_t& list);

// A new null-terminated array of new C strings, one per non-empty element of `list`, as
// execvpe expects; null when the array itself cannot be allocated. The caller owns it and
// releases it with free_chararray.
char** convert_strlst_to_chararray(const strlst_t& list);

// Frees every entry up to the first null, then the array. A null array is ignored.
void free_chararray(char** array);

// The last path component: "/a/b" gives "b", "/a/b/" gives "", "name" gives "name".
// "/" alone is refused.
bool get_file_name(const char* path, std::string& name);

// The parent directory: "/a/b/" gives "/a", "/a" gives "/". "/" alone and a path without any
// "/" are refused.
bool get_parent_dirpath(const char* path, std::string& parent);

// The canonical absolute path (realpath: links, "." and ".." resolved; the path must exist).
// A missing path is reported at message level, since callers use this to test existence.
bool check_path_real_path(const char* path, std::string& real);

// mkdir -p for an absolute path: creates every missing parent and the directory itself with
// mode 0777 less the umask. True and the canonical path of the directory in `real`.
bool mkdir_by_abs_path(const char* path, std::string& real);

// Creates the file at `path` if missing (O_RDWR|O_CREAT, permission bits `mode & 0666`, no
// truncation), making its parent directories first when `make_parent_dirs`. An existing regular
// file or character device is accepted as it is. True and the canonical path in `real`.
// The descriptor is only for creation and is closed at once.
bool make_file_by_abs_path(const char* path, mode_t mode, std::string& real, bool make_parent_dirs);

// The user name of `uid` from the password database ("" when the entry has none).
bool get_name_by_uid(uid_t uid, std::string& name);

// True if `gid` is `own_gid`, or the user name of `uid` is in the member list of group `gid`.
// The user's primary group is not consulted.
bool is_gid_include_ids(gid_t gid, uid_t uid, gid_t own_gid);

// True if the calling (effective) user may use the directory `path` as a mount point: others
// have rwx, or the caller is root or the owner, or the caller is in the group and it has rwx.
bool check_mountpoint_attr(const char* path);

// The local host name, read once per process into a zeroed 256-byte buffer that lives for the
// whole process; always NUL-terminated (empty or truncated if the system could not tell).
const char* get_local_hostname();

// `str` with every byte passed through toupper.
std::string upper(std::string str);

// Reads a configuration yes/no word: "Y", "YES", "ON" give true and "N", "NO", "OFF" false, in
// any case. False for any other text, leaving `flag` untouched.
bool parse_yesno_value(const std::string& value, bool& flag);

// Reads a decimal number the way atoi/atoll do (leading blanks, an optional sign, digits up to
// the first other byte; no digits give 0), saturating at `low` and `high` instead of
// overflowing.
int64_t parse_decimal_value(const std::string& text, int64_t low, int64_t high);
