/*
 * Wraps POSIX path, file, user and group calls, and parses small text values, for callers that
 * want a plain true or false. Creating a file tries the open first and falls back to the recursive
 * directory maker, which itself leans on the realpath and directory checks. The mount point check
 * goes from mode bits to ownership and, last, to group membership, which needs the user's name
 * before it can search the group. Both database lookups share one buffer helper: entries point
 * into its buffer, so results are copied or compared before the caller frees it.
 */
#include "base/tfs_util.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tfs_dbg.h"

namespace {

inline bool is_empty(const char* text) {
    return text == nullptr || *text == '\0';
}

// Buffers for the reentrant database lookups start at the size the system suggests; a group
// with many members can need more, so ERANGE doubles the buffer up to this bound.
constexpr size_t kMaxLookupBuffer = 1 << 20;

// One getpwuid_r/getgrgid_r call: allocates the buffer the system suggests for `limit`,
// doubling it on ERANGE up to kMaxLookupBuffer. False (logged) when no buffer could be had;
// else true with the call's return code in `rc` and the buffer, which the caller reads and
// frees, in `buf`. `lookup(buf, size)` returns the function's return code.
template <typename Lookup>
bool lookup_with_growing_buffer(int limit, const char* limit_name, Lookup lookup, char*& buf,
                                int& rc) {
    // sysconf gives -1 both on error and for a limit without a fixed value. In either case the
    // lookup is not tried, nothing is allocated and `buf` stays as the caller set it, null in both
    // callers here.
    long suggested = sysconf(limit);
    if (suggested <= 0) {
        TFSERR("Could not get %s", limit_name);
        return false;
    }
    size_t size = static_cast<size_t>(suggested);
    buf = static_cast<char*>(malloc(size));
    if (buf == nullptr) {
        TFSERR("Could not allocate memory.");
        return false;
    }
    for (;;) {
        rc = lookup(buf, size);
        // The bound is tested after the call, so the largest buffer still gets its try. From a
        // suggested 1024 the size doubles ten times to 1048576, and an ERANGE at that size is
        // handed back in `rc`. A start that is not a power of two can end above the bound: 3000
        // grows to 1536000.
        if (rc != ERANGE || size >= kMaxLookupBuffer) {
            return true;
        }
        size *= 2;
        char* bigger = static_cast<char*>(realloc(buf, size));
        if (bigger == nullptr) {
            // A failed realloc leaves the old block allocated and `buf` still points to it, so the
            // caller's free stays correct. The result is true because there is a buffer to
            // release; `rc` carries the failure.
            rc = ENOMEM;
            return true;
        }
        // The block may have moved, so pointers from the previous attempt are dead. The next pass
        // repeats the whole lookup and fills the entry again.
        buf = bigger;
    }
}

}  // namespace

bool check_path_directory_type(const char* path) {
    if (is_empty(path)) {
        TFSERR("path is empty.");
        return false;
    }
    if (path[0] != '/') {
        TFSERR("path(%s) must start \"/\" root directory path.", path);
        return false;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        TFSERR("Could not get stat for %s(errno:%d)", path, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        TFSMSG("path %s is not directory", path);
        return false;
    }
    return true;
}

bool is_file_character_device(const char* path) {
    if (is_empty(path)) {
        TFSERR("path is NULL.");
        return false;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        return false;
    }
    // stat follows symbolic links, so a link that leads to a character device counts as one.
    return S_ISCHR(st.st_mode);
}

bool remove_exist_file(const char* path) {
    if (is_empty(path)) {
        TFSERR("path is empty.");
        return false;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        return true;
    }
    // stat looks through a symbolic link but unlink does not: a link to a regular file passes this
    // test, and the link itself is removed while its target stays.
    if (!S_ISREG(st.st_mode)) {
        TFSERR("path %s is not regular file.", path);
        return false;
    }
    if (unlink(path) != 0) {
        TFSERR("Could not remove path %s file by errno(%d)", path, errno);
        return false;
    }
    return true;
}

size_t get_system_pagesize() {
    // A function-local static is initialised exactly once, and every caller sees it complete.
    static const size_t pagesize = [] {
        long size = sysconf(_SC_PAGESIZE);
        // The fallback is stored in the static like a real answer, so a failure is logged once and
        // not asked again.
        if (size <= 0) {
            TFSERR("Could not get page size(errno = %d), so return 4096 byte", errno);
            return size_t{4096};
        }
        return static_cast<size_t>(size);
    }();
    return pagesize;
}

bool cvt_mode_string(const char* strmode, int& mode) {
    if (is_empty(strmode)) {
        TFSERR("strmode is empty.");
        return false;
    }
    // A string made only of zeros is consumed whole: "000" leaves length 0, the loop below does
    // not run and the result is true with mode 0.
    while (*strmode == '0') {
        ++strmode;
    }
    mode = 0;
    size_t len = strlen(strmode);
    // Only the last three characters count: other, group, owner from the right.
    int weight = 1;
    // For "755" the passes add 5*1, 5*8 and 7*64, which is 493 or octal 0755. "4755" gives the
    // same 493, since the fourth character from the right is not looked at.
    for (size_t i = 0; i < 3 && i < len; ++i, weight *= 8) {
        char c = strmode[len - 1 - i];
        if (c < '0' || c > '7') {
            return false;
        }
        mode += (c - '0') * weight;
    }
    return true;
}

bool set_now_timespec(struct timespec& ts, bool coarse) {
    // The coarse clock returns the time of the last kernel tick: cheaper to read, but it can lag
    // the precise clock by some milliseconds.
    if (clock_gettime(coarse ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME, &ts) != 0) {
        TFSWAN("Could not get real time by errno(%d)", errno);
        return false;
    }
    return true;
}

bool tfs_write(int fd, const void* buffer, size_t length, size_t* done) {
    const char* const start = static_cast<const char*>(buffer);
    const char* pos = start;
    bool ok = true;
    while (length > 0) {
        ssize_t written = write(fd, pos, length);
        // A write that makes no progress would loop for ever; it ends the loop like a failure.
        if (written <= 0) {
            // write sets errno only when it returns -1. After a return of 0 the variable would
            // still hold the error of some earlier call, so 0 is reported instead.
            const int error = written == 0 ? 0 : errno;
            TFSWAN("Failed to write data(%p) length(%zu) to fd(%d) by errno(%d).",
                   static_cast<const void*>(pos), length, fd, error);
            errno = error;  // the caller reports the cause, not what logging left behind
            ok = false;
            break;
        }
        // With 10 bytes to send and a first write of 4, `pos` moves on by 4 and 6 remain. If the
        // next write fails, the count reported through `done` is 4.
        pos += written;
        length -= static_cast<size_t>(written);
    }
    if (done) *done = static_cast<size_t>(pos - start);
    return ok;
}

size_t convert_string_to_strlst(const char* base, strlst_t& list) {
    list.clear();
    if (is_empty(base)) {
        TFSMSG("base parameter is empty.");
        return 0;
    }
    constexpr std::string_view delimiters = " \t\r\n";
    std::string_view rest(base);
    for (;;) {
        size_t start = rest.find_first_not_of(delimiters);
        if (start == std::string_view::npos) {
            break;
        }
        size_t end = rest.find_first_of(delimiters, start);
        // The last token runs to the end of the text. `end` must be a real offset here, because
        // remove_prefix with npos would be undefined.
        if (end == std::string_view::npos) {
            end = rest.size();
        }
        list.emplace_back(rest.substr(start, end - start));
        // For " -o  rw" the first pass finds start 1 and end 3 and stores "-o"; the rest is "
        // rw". The second pass finds start 2 and end 4 and stores "rw", leaving nothing for a
        // third.
        rest.remove_prefix(end);
    }
    return list.size();
}

char** convert_strlst_to_chararray(const strlst_t& list) {
    // calloc zeroes the extra slot, and those of elements skipped below, so the array is
    // null-terminated however many entries are filled.
    char** array = static_cast<char**>(calloc(list.size() + 1, sizeof(char*)));
    if (array == nullptr) {
        TFSERR("could not allocate memory.");
        return nullptr;
    }
    size_t slot = 0;
    for (const std::string& item : list) {
        if (item.empty()) {
            continue;
        }
        // The copies make the array independent of `list`. `slot` advances only after a successful
        // copy, so no null appears between entries; one there would end the array early for
        // execvpe and for free_chararray.
        array[slot] = strdup(item.c_str());
        if (array[slot] == nullptr) {
            TFSERR("could not allocate memory.");
            continue;  // the slot stays free for the next element
        }
        ++slot;
    }
    return array;
}

void free_chararray(char** array) {
    if (array == nullptr) {
        return;
    }
    // The walk relies on the terminating null, and entries and array must come from the malloc
    // family, as convert_strlst_to_chararray makes them.
    for (char** entry = array; *entry != nullptr; ++entry) {
        free(*entry);
    }
    free(array);
}

bool get_file_name(const char* path, std::string& name) {
    if (is_empty(path)) {
        TFSERR("path is empty.");
        return false;
    }
    if (strcmp(path, "/") == 0) {
        TFSERR("path(/) is root(or mount point).");
        return false;
    }
    const char* slash = strrchr(path, '/');
    name.assign(slash == nullptr ? path : slash + 1);
    return true;
}

bool get_parent_dirpath(const char* path, std::string& parent) {
    if (is_empty(path)) {
        TFSERR("path is empty.");
        return false;
    }
    if (strcmp(path, "/") == 0) {
        TFSERR("path(/) is mount point.");
        return false;
    }
    std::string_view work(path);
    // back() needs a non-empty view, which the checks above ensure. One trailing slash is dropped,
    // so "/a/b/" becomes "/a/b", the last slash is at 2 and the parent is "/a".
    if (work.back() == '/') {
        work.remove_suffix(1);
    }
    size_t slash = work.rfind('/');
    if (slash == std::string_view::npos) {
        TFSERR("path(%s) does not have /.", path);
        return false;
    }
    // For "/a" the only slash is at 0, and the cut below would give an empty string instead of the
    // root.
    if (slash == 0) {
        parent.assign("/");
    } else {
        parent.assign(work.substr(0, slash));
    }
    return true;
}

bool check_path_real_path(const char* path, std::string& real) {
    if (is_empty(path)) {
        TFSERR("path is empty.");
        return false;
    }
    // With a null second argument realpath allocates the result itself, so it is copied and then
    // freed. On failure `real` is not touched.
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        TFSMSG("Could not convert path(%s) to real path or there is no such file(errno:%d).",
               path, errno);
        return false;
    }
    real.assign(resolved);
    free(resolved);
    return true;
}

// Recurses upwards until an ancestor exists, then creates directories on the way back down. For
// "/a/b/c" with only "/a" present, the calls go to "/a/b" and "/a", the last returns at once, and
// then "/a/b" and "/a/b/c" are made in that order.
bool mkdir_by_abs_path(const char* path, std::string& real) {
    if (is_empty(path)) {
        TFSERR("path is empty.");
        return false;
    }
    if (path[0] != '/') {
        TFSERR("path(%s) must start \"/\" root directory path.", path);
        return false;
    }
    if (check_path_real_path(path, real)) {
        if (check_path_directory_type(real.c_str())) {
            return true;
        }
        TFSERR("path(%s:%s) exists, but it is not directory.", path, real.c_str());
        return false;
    }
    // Trailing "/" are dropped first: otherwise "/a/b/" would make "/a/b" as its own parent
    // and then fail to make "/a/b/" again.
    std::string target(path);
    while (target.size() > 1 && target.back() == '/') {
        target.pop_back();
    }
    // Reached only when the root itself could not be resolved. The parent of "/" would again be
    // "/", so going on would recurse without end.
    if (target == "/") {
        TFSERR("path(%s) is \"/\", but something error is caught. why...", path);
        return false;
    }
    // `target` starts with "/", so rfind finds a slash. For "/a" it is at 0 and the parent is
    // spelled out as "/", since an empty string would be refused by the recursive call.
    size_t slash = target.rfind('/');
    std::string parent = slash == 0 ? std::string("/") : target.substr(0, slash);
    if (!mkdir_by_abs_path(parent.c_str(), real)) {
        TFSERR("could not make directory path(%s/..).", path);
        return false;
    }
    // The recursive call left the parent's canonical path here; clearing it keeps a failed mkdir
    // from returning that path as if it were this one.
    real.clear();
    // Another thread or process making the same directory at the same moment is no failure;
    // the check below still refuses a path that turned out to be something else.
    if (mkdir(target.c_str(), 0777) != 0 && errno != EEXIST) {
        TFSERR("could not make directory path(%s) by error(%d).", path, errno);
        return false;
    }
    if (!check_path_real_path(target.c_str(), real) || !check_path_directory_type(real.c_str())) {
        TFSERR("path(%s:%s) exists, but it is not directory.", path, real.c_str());
        return false;
    }
    return true;
}

namespace {

// Creates the file without truncating it; the descriptor is only for creation.
bool create_file(const char* path, mode_t mode, int& error) {
    // Without O_EXCL, a file that another process made since the caller's stat is simply opened.
    // The mask drops execute and set-id bits: a mode of 0755 becomes 0644, before the umask.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, mode & 0666);
    if (fd < 0) {
        error = errno;
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

bool make_file_by_abs_path(const char* path, mode_t mode, std::string& real,
                           bool make_parent_dirs) {
    if (is_empty(path)) {
        TFSERR("path is NULL.");
        return false;
    }
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) {
            // An existing file is not opened, so its content and permissions stay as they are and
            // `mode` has no effect.
            return check_path_real_path(path, real);
        }
        TFSERR("path(%s) already exists, but it is not regular file.", path);
        return false;
    }
    int error = 0;
    // Trying the file first spares the directory walk when the parents are already there. `error`
    // keeps the errno of this attempt, because later calls and log lines may change errno.
    if (create_file(path, mode, error)) {
        return check_path_real_path(path, real);
    }
    if (!make_parent_dirs) {
        TFSERR("Could not make file(%s) by errno(%d).", path, error);
        return false;
    }
    const char* slash = strrchr(path, '/');
    // With no slash the parent is the working directory, and with the slash at 0 it is the root.
    // Neither is something to create, so the first error is final.
    if (slash == nullptr || slash == path) {
        TFSERR("Could not make file(%s) by errno(%d).", path, error);
        return false;
    }
    std::string directory(path, static_cast<size_t>(slash - path));
    // For "/a/b/f" the directory is "/a/b". It has to be absolute, as mkdir_by_abs_path refuses
    // anything else. `real` is only scratch space here and is overwritten with the file's own path
    // at the end.
    if (!mkdir_by_abs_path(directory.c_str(), real)) {
        TFSERR("Could not make file(%s) by errno(%d).", path, error);
        return false;
    }
    if (!create_file(path, mode, error)) {
        TFSERR("Could not make file(%s) by errno(%d).", path, error);
        return false;
    }
    return check_path_real_path(path, real);
}

bool get_name_by_uid(uid_t uid, std::string& name) {
    struct passwd pwd;
    struct passwd* entry = nullptr;
    char* buf = nullptr;
    int rc = 0;
    if (!lookup_with_growing_buffer(
            _SC_GETPW_R_SIZE_MAX, "_SC_GETPW_R_SIZE_MAX",
            [&](char* b, size_t size) { return getpwuid_r(uid, &pwd, b, size, &entry); }, buf,
            rc)) {
        return false;
    }
    // getpwuid_r returns 0 with a null entry when the uid is simply unknown, so both are tested;
    // the warning then prints errno 0. The name lies inside `buf` and is copied before the free.
    bool found = rc == 0 && entry != nullptr;
    if (found) {
        name.assign(entry->pw_name != nullptr ? entry->pw_name : "");
    } else {
        TFSWAN("Could not get passwd field for uid(%d) by errno(%d).", static_cast<int>(uid), rc);
    }
    free(buf);
    return found;
}

bool is_gid_include_ids(gid_t gid, uid_t uid, gid_t own_gid) {
    if (gid == own_gid) {
        return true;
    }
    std::string user;
    // The group entry lists members by name and not by uid, so the uid has to be turned into a
    // name first. Equal group ids were settled above without touching either database.
    if (!get_name_by_uid(uid, user)) {
        TFSWAN("Could not get name by uid(%d).", static_cast<int>(uid));
        return false;
    }
    struct group grp;
    struct group* entry = nullptr;
    char* buf = nullptr;
    int rc = 0;
    if (!lookup_with_growing_buffer(
            _SC_GETGR_R_SIZE_MAX, "_SC_GETGR_R_SIZE_MAX",
            [&](char* b, size_t size) { return getgrgid_r(gid, &grp, b, size, &entry); }, buf,
            rc)) {
        return false;
    }
    bool member = false;
    if (rc != 0 || entry == nullptr) {
        TFSWAN("Could not get uids in group(%d) by errno(%d).", static_cast<int>(gid), rc);
    } else if (entry->gr_mem != nullptr) {
        for (char** m = entry->gr_mem; *m != nullptr; ++m) {
            if (user == *m) {  // same length, same bytes
                member = true;
                break;
            }
        }
    }
    // The member list and its strings live in `buf`, so it is released only after the comparison
    // is done.
    free(buf);
    return member;
}

bool check_mountpoint_attr(const char* path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        // For a null path stat was not called and errno says nothing about it, so EINVAL is logged
        // instead.
        TFSERR("Could not get stat for %s(errno:%d)", path ? path : "(null)",
               path ? errno : EINVAL);
        return false;
    }
    // The three bits are needed together: 0777 passes here, while 0775 leaves others with 5 and
    // goes on to the owner and group tests.
    if ((st.st_mode & S_IRWXO) == S_IRWXO) {
        return true;
    }
    uid_t euid = geteuid();
    if (euid == 0 || euid == st.st_uid) {
        return true;
    }
    // Group rights count only for a member. With mode 0770 a member of the directory's group
    // passes and a stranger does not; with 0750 the member fails too, as write is missing.
    return is_gid_include_ids(st.st_gid, euid, getegid()) && (st.st_mode & S_IRWXG) == S_IRWXG;
}

namespace {

struct HostnameCache {
    char name[256];
    HostnameCache() {
        // gethostname's result is not looked at: if it fails and writes nothing, the zeroed buffer
        // reads as an empty string.
        memset(name, 0, sizeof(name));
        gethostname(name, sizeof(name));
        // A truncated name need not be terminated; the last byte always is.
        name[sizeof(name) - 1] = '\0';
    }
};

}  // namespace

const char* get_local_hostname() {
    // The struct has no destructor to run at exit, so the returned pointer stays readable even
    // while other statics are being destroyed.
    static const HostnameCache cache;
    return cache.name;
}

std::string upper(std::string str) {
    for (char& c : str) {
        // toupper is defined only for unsigned char values and EOF; a plain char above 127 can be
        // negative, hence the cast.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return str;
}

bool parse_yesno_value(const std::string& value, bool& flag) {
    // The whole word has to match, blanks included: "yes" is accepted and " yes" is not.
    const std::string word = upper(value);
    if (word == "Y" || word == "YES" || word == "ON") {
        flag = true;
        return true;
    }
    if (word == "N" || word == "NO" || word == "OFF") {
        flag = false;
        return true;
    }
    return false;
}

int64_t parse_decimal_value(const std::string& text, int64_t low, int64_t high) {
    size_t pos = 0;
    while (pos < text.size() && isspace(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    int64_t number = 0;
    for (; pos < text.size() && isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        const int digit = text[pos] - '0';
        // Negative numbers are built downwards, so the smallest int64_t can be reached without
        // negating a value that has no positive counterpart.
        if (negative) {
            number = (number < (low + digit) / 10) ? low : number * 10 - digit;
        } else {
            // Dividing the bound shows an overflow before the multiplication could cause it. With
            // high 100 and "105", the number is 10 when the 5 arrives; 10 is above (100-5)/10 = 9,
            // so it becomes 100, and further digits keep it there.
            number = (number > (high - digit) / 10) ? high : number * 10 + digit;
        }
    }
    return number;
}
