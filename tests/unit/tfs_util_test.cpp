/*
 * Exercises the base utility functions against real files, pipes and the system's user and group
 * databases: path checks, file and directory creation, text parsing, complete writes, identity
 * lookups and cached process values. Parsing tests walk tables of cases, while file tests build
 * what they need in a temporary directory. Where a refusal must be explained, a log capture is
 * opened just before the call and its text compared, so the wording of those messages is part of
 * what is tested. Several tests depend on the order of their steps, because a later call uses what
 * an earlier one created.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "tests/support/tfs_test_support.h"

namespace {

using tfs_test::LogCapture;
using tfs_test::ReadFile;
using tfs_test::TempDir;
using tfs_test::UmaskGuard;

// Must return void, because a failing ASSERT returns without a value. Such a failure leaves only
// this helper, and the calling test carries on. Existing content is replaced, since "w" truncates.
void WriteFile(const std::string& path, const std::string& content) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// Gives type and permission bits together, so callers use S_ISDIR or S_ISREG, or mask with 07777.
// Links are followed. On failure all bits are set, which matches neither the directory nor the
// regular file type, so those checks fail for a missing path.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode;
}

TEST(TfsUtilArguments, NullOrEmptyTextIsRefusedWithItsMessage) {
    std::string out;
    int mode = 0;
    // Starts with an entry so that the check for an empty list at the end of the test can fail.
    strlst_t list{"stale"};
    struct Case {
        const char* name;
        // Gives functions with different parameters one shape. convert_string_to_strlst returns a
        // count, so its entry compares with 0 to make a refusal read as false like the others.
        std::function<bool(const char*)> call;
        const char* message;
    };
    const Case cases[] = {
        {"check_path_directory_type", [](const char* p) { return check_path_directory_type(p); },
         "path is empty."},
        {"is_file_character_device", [](const char* p) { return is_file_character_device(p); },
         "path is NULL."},
        {"remove_exist_file", [](const char* p) { return remove_exist_file(p); },
         "path is empty."},
        {"cvt_mode_string", [&](const char* p) { return cvt_mode_string(p, mode); },
         "strmode is empty."},
        {"get_file_name", [&](const char* p) { return get_file_name(p, out); }, "path is empty."},
        {"get_parent_dirpath", [&](const char* p) { return get_parent_dirpath(p, out); },
         "path is empty."},
        {"check_path_real_path", [&](const char* p) { return check_path_real_path(p, out); },
         "path is empty."},
        {"mkdir_by_abs_path", [&](const char* p) { return mkdir_by_abs_path(p, out); },
         "path is empty."},
        {"make_file_by_abs_path",
         [&](const char* p) { return make_file_by_abs_path(p, 0644, out, true); },
         "path is NULL."},
        {"convert_string_to_strlst",
         [&](const char* p) { return convert_string_to_strlst(p, list) != 0; },
         "base parameter is empty."},
    };
    for (const Case& c : cases) {
        // The cast is needed because a braced list must have one element type, and a bare nullptr
        // beside "" would not deduce one.
        for (const char* arg : {static_cast<const char*>(nullptr), ""}) {
            LogCapture log;
            EXPECT_FALSE(c.call(arg)) << c.name;
            // The leading " : " and the closing line end pin the whole message, so a longer text
            // that merely contains it does not match.
            EXPECT_TRUE(log.Has(std::string(" : ") + c.message + "\n")) << c.name << log.Text();
        }
    }
    EXPECT_TRUE(list.empty()) << "the list is cleared before the argument is checked";
}

// Characters before the last three are dropped unchecked: "x345" and "99345" both give 0345, and
// "1777" loses its leading 1 and gives 0777. Within the last three each character must be an octal
// digit, so "a44" and "648" are refused. Shorter text is checked whole, which is why "7a" fails.
TEST(TfsUtilMode, ParsesOctalFromTheLastThreeCharacters) {
    struct Case {
        const char* text;
        bool ok;
        int mode;
    };
    const Case cases[] = {
        {"0", true, 0},        {"000", true, 0},      {"644", true, 0644},  {"0755", true, 0755},
        {"x345", true, 0345},  {"99345", true, 0345}, {"7", true, 07},      {"12", true, 012},
        {"00017", true, 017},  {"1777", true, 0777},  {"8", false, -1},     {"7a", false, -1},
        {"648", false, -1},    {"a44", false, -1},    {"-1", false, -1},    {" 644", true, 0644},
    };
    for (const Case& c : cases) {
        int mode = -1;
        EXPECT_EQ(cvt_mode_string(c.text, mode), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(mode, c.mode) << c.text;
        }
    }
}

// The name is what follows the last "/", so a trailing slash gives an empty name and still
// succeeds. The parent ignores one trailing slash: "/a/b/" gives "/a", not "/a/b". Only one
// separator is cut, so "/a//b" keeps "/a/".
TEST(TfsUtilPath, FileNameAndParentOfPaths) {
    struct Case {
        const char* path;
        bool name_ok;
        const char* name;
        bool parent_ok;
        const char* parent;
    };
    const Case cases[] = {
        {"/a/b", true, "b", true, "/a"},
        {"/a/b/", true, "", true, "/a"},
        {"/a", true, "a", true, "/"},
        {"/a/", true, "", true, "/"},
        {"name", true, "name", false, ""},
        {"name/", true, "", false, ""},
        {"rel/x", true, "x", true, "rel"},
        {"/a//b", true, "b", true, "/a/"},
        {"/", false, "", false, ""},
    };
    for (const Case& c : cases) {
        // A value that no case expects, so an expected empty name, as for "/a/b/", cannot pass
        // because the output was left untouched.
        std::string name = "unset";
        std::string parent = "unset";
        EXPECT_EQ(get_file_name(c.path, name), c.name_ok) << c.path;
        if (c.name_ok) {
            EXPECT_EQ(name, c.name) << c.path;
        }
        EXPECT_EQ(get_parent_dirpath(c.path, parent), c.parent_ok) << c.path;
        if (c.parent_ok) {
            EXPECT_EQ(parent, c.parent) << c.path;
        }
    }
}

// The two functions word their refusal of "/" differently, so each text is checked in a scope with
// its own capture.
TEST(TfsUtilPath, RefusalsNameTheirCause) {
    std::string out;
    {
        LogCapture log;
        EXPECT_FALSE(get_file_name("/", out));
        EXPECT_TRUE(log.Has("path(/) is root(or mount point).")) << log.Text();
    }
    {
        LogCapture log;
        EXPECT_FALSE(get_parent_dirpath("/", out));
        EXPECT_TRUE(log.Has("path(/) is mount point.")) << log.Text();
    }
    {
        LogCapture log;
        EXPECT_FALSE(get_parent_dirpath("plain", out));
        EXPECT_TRUE(log.Has("path(plain) does not have /.")) << log.Text();
    }
}

// Quotes have no special meaning: "quoted arg" in double quotes becomes two tokens, each keeping
// its quote character.
TEST(TfsUtilStrlst, SplitsAtRunsOfBlanksWithoutEmptyTokens) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"  prog  -x\t-y\n", {"prog", "-x", "-y"}},
        {"one", {"one"}},
        {" \t\r\n ", {}},
        {"a\r\nb\n\nc", {"a", "b", "c"}},
        {"\"quoted arg\"", {"\"quoted", "arg\""}},
        {"x=1 PATH=/bin:/usr/bin", {"x=1", "PATH=/bin:/usr/bin"}},
    };
    for (const Case& c : cases) {
        // Old entries show that the result replaces the list's content and is not appended to it.
        strlst_t list{"left", "over"};
        // The return value is the number of tokens. Text of blanks only gives 0, the same value as
        // the refusal of null or empty text.
        EXPECT_EQ(convert_string_to_strlst(c.text, list), c.tokens.size()) << c.text;
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.tokens) << c.text;
    }
}

// Five entries with two empty ones leave three strings. Index 4 is read as well, so the array must
// have room for at least five slots, with the unused ones null.
TEST(TfsUtilStrlst, CharArraySkipsEmptyStringsAndEndsInNull) {
    const strlst_t list{"prog", "", "-x", "", "last"};
    char** array = convert_strlst_to_chararray(list);
    ASSERT_NE(array, nullptr);
    EXPECT_STREQ(array[0], "prog");
    EXPECT_STREQ(array[1], "-x");
    EXPECT_STREQ(array[2], "last");
    EXPECT_EQ(array[3], nullptr);
    EXPECT_EQ(array[4], nullptr);
    EXPECT_NE(array[0], list.front().c_str()) << "entries are copies";
    // The caller owns the array and its strings and gives them back through free_chararray, which
    // must also accept an array without strings and a null pointer, as below.
    free_chararray(array);

    char** empty = convert_strlst_to_chararray(strlst_t{});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    free_chararray(empty);
    free_chararray(nullptr);
}

TEST(TfsUtilFiles, DirectoryCharDeviceAndRealPathChecks) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link").c_str()), 0);

    EXPECT_TRUE(check_path_directory_type(dir.path().c_str()));
    // The link is followed: its target's type decides.
    EXPECT_TRUE(check_path_directory_type((dir / "link").c_str()));
    {
        LogCapture log;
        EXPECT_FALSE(check_path_directory_type((dir / "file").c_str()));
        EXPECT_TRUE(log.Has("[MSG]")) << log.Text();
        EXPECT_TRUE(log.Has("path " + (dir / "file") + " is not directory")) << log.Text();
    }
    {
        LogCapture log;
        EXPECT_FALSE(check_path_directory_type("tmp"));
        EXPECT_TRUE(log.Has("path(tmp) must start \"/\" root directory path.")) << log.Text();
    }
    {
        LogCapture log;
        EXPECT_FALSE(check_path_directory_type((dir / "missing").c_str()));
        EXPECT_TRUE(log.Has("Could not get stat for " + (dir / "missing") + "(errno:2)"))
            << log.Text();
    }

    EXPECT_TRUE(is_file_character_device("/dev/null"));
    EXPECT_FALSE(is_file_character_device((dir / "file").c_str()));
    EXPECT_FALSE(is_file_character_device(dir.path().c_str()));
    // A path that cannot be examined gives the same false as one of the wrong type.
    EXPECT_FALSE(is_file_character_device((dir / "missing").c_str()));

    std::string real;
    EXPECT_TRUE(check_path_real_path((dir / "link/./file").c_str(), real));
    // Both the link and the "." are resolved. The comparison relies on the temporary directory's
    // own path containing no link.
    EXPECT_EQ(real, dir / "file");
    {
        LogCapture log;
        EXPECT_FALSE(check_path_real_path((dir / "missing").c_str(), real));
        EXPECT_TRUE(log.Has("[MSG]")) << log.Text();
        EXPECT_TRUE(log.Has("Could not convert path(" + (dir / "missing") +
                            ") to real path or there is no such file(errno:2)."))
            << log.Text();
    }
}

TEST(TfsUtilFiles, RemoveExistFileOnlyRemovesRegularFiles) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);

    // A missing file counts as success, since the wanted state, no such file, already holds.
    EXPECT_TRUE(remove_exist_file((dir / "missing").c_str()));
    EXPECT_TRUE(remove_exist_file((dir / "file").c_str()));
    EXPECT_EQ(access((dir / "file").c_str(), F_OK), -1);
    LogCapture log;
    EXPECT_FALSE(remove_exist_file((dir / "sub").c_str()));
    EXPECT_TRUE(log.Has("path " + (dir / "sub") + " is not regular file.")) << log.Text();
    EXPECT_TRUE(S_ISDIR(ModeOf(dir / "sub")));
}

TEST(TfsUtilMkdir, MakesEveryMissingParentWithTheUmaskApplied) {
    TempDir dir;
    UmaskGuard mask(027);
    std::string real;
    ASSERT_TRUE(mkdir_by_abs_path((dir / "a/b/c").c_str(), real));
    EXPECT_EQ(real, dir / "a/b/c");
    for (const char* sub : {"a", "a/b", "a/b/c"}) {
        mode_t m = ModeOf(dir / sub);
        EXPECT_TRUE(S_ISDIR(m)) << sub;
        // The mask clears group write and every permission for others: 0777 & ~027 = 0750. The
        // intermediate directories must get the same mode as the last one.
        EXPECT_EQ(m & 07777, 0750u) << sub;
    }
}

TEST(TfsUtilMkdir, ExistingTrailingSlashLinkedAndRefusedPaths) {
    TempDir dir;
    std::string real;
    // An existing directory, reached through a link, gives its canonical path.
    ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
    ASSERT_TRUE(mkdir_by_abs_path((dir / "link").c_str(), real));
    EXPECT_EQ(real, dir.path());
    // A trailing "/" names the same directory.
    ASSERT_TRUE(mkdir_by_abs_path((dir / "t/u/").c_str(), real));
    EXPECT_EQ(real, dir / "t/u");
    EXPECT_TRUE(S_ISDIR(ModeOf(dir / "t/u")));
    ASSERT_TRUE(mkdir_by_abs_path((dir / "v//w").c_str(), real));
    EXPECT_EQ(real, dir / "v/w");

    WriteFile(dir / "file", "x");
    {
        LogCapture log;
        EXPECT_FALSE(mkdir_by_abs_path((dir / "file").c_str(), real));
        EXPECT_TRUE(log.Has("path(" + (dir / "file") + ":" + (dir / "file") +
                            ") exists, but it is not directory."))
            << log.Text();
    }
    {
        LogCapture log;
        // A regular file stands where a parent directory is needed, so the failure comes from
        // making the parent, and the message names the path with "/.." added.
        EXPECT_FALSE(mkdir_by_abs_path((dir / "file/below").c_str(), real));
        EXPECT_TRUE(log.Has("could not make directory path(" + (dir / "file/below") + "/..)."))
            << log.Text();
    }
    {
        LogCapture log;
        EXPECT_FALSE(mkdir_by_abs_path("relative/dir", real));
        EXPECT_TRUE(log.Has("path(relative/dir) must start \"/\" root directory path."))
            << log.Text();
    }
    // The root already exists and is accepted here, although get_parent_dirpath refuses it for
    // having no parent.
    EXPECT_TRUE(mkdir_by_abs_path("/", real));
    EXPECT_EQ(real, "/");
}

TEST(TfsUtilMakeFile, CreatesWithoutTruncatingAndMasksExecuteBits) {
    TempDir dir;
    // With no umask in effect, the bits missing from the result were removed by the function
    // itself: 0777 becomes 0666.
    UmaskGuard mask(0);
    std::string real;
    ASSERT_TRUE(make_file_by_abs_path((dir / "new").c_str(), 0777, real, false));
    EXPECT_EQ(real, dir / "new");
    EXPECT_TRUE(S_ISREG(ModeOf(dir / "new")));
    EXPECT_EQ(ModeOf(dir / "new") & 07777, 0666u);

    WriteFile(dir / "kept", "content");
    ASSERT_TRUE(make_file_by_abs_path((dir / "kept").c_str(), 0600, real, false));
    EXPECT_EQ(ReadFile(dir / "kept"), "content");

    // An existing character device is accepted like an existing file. Comparing the mode and
    // device number before and after shows that it was neither replaced nor given the requested
    // 0600.
    struct stat before {};
    ASSERT_EQ(stat("/dev/null", &before), 0);
    ASSERT_TRUE(make_file_by_abs_path("/dev/null", 0600, real, false));
    EXPECT_EQ(real, "/dev/null");
    struct stat after {};
    ASSERT_EQ(stat("/dev/null", &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
}

TEST(TfsUtilMakeFile, ParentDirectoriesOnlyWhenAsked) {
    TempDir dir;
    std::string real;
    {
        LogCapture log;
        EXPECT_FALSE(make_file_by_abs_path((dir / "p/q/f").c_str(), 0644, real, false));
        EXPECT_TRUE(log.Has("Could not make file(" + (dir / "p/q/f") + ") by errno(2)."))
            << log.Text();
        // A refused call must not leave a first directory behind.
        EXPECT_EQ(access((dir / "p").c_str(), F_OK), -1);
    }
    ASSERT_TRUE(make_file_by_abs_path((dir / "p/q/f").c_str(), 0644, real, true));
    EXPECT_EQ(real, dir / "p/q/f");
    EXPECT_TRUE(S_ISREG(ModeOf(dir / "p/q/f")));
    {
        LogCapture log;
        // Here "p" is the directory that the successful call above created, so this block has to
        // come after it.
        EXPECT_FALSE(make_file_by_abs_path((dir / "p").c_str(), 0644, real, true));
        EXPECT_TRUE(log.Has("path(" + (dir / "p") +
                            ") already exists, but it is not regular file."))
            << log.Text();
    }
}

// Reads everything from `fd` until end of file.
std::string Drain(int fd) {
    std::string got;
    char buf[65536];
    // Signed, so that an error (-1) ends the loop as well as end of file (0). The non-blocking
    // test below relies on this: its write end is still open, and an empty pipe gives EAGAIN.
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}

TEST(TfsUtilWrite, WritesEverythingThroughShortWrites) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Far beyond a pipe's capacity, so writes come back short while the reader drains.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, which does not divide the usual block sizes, so a lost
    // or doubled block shifts it: 4096 bytes move it by 80 positions.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    std::string got;
    // The reader must run before the write starts, or the blocking write would wait forever once
    // the pipe is full.
    std::thread reader([&] { got = Drain(fds[0]); });
    bool ok = tfs_write(fds[1], data.data(), data.size());
    // Closed before the join, because the reader returns only at end of file, which needs the
    // write end closed.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// What went out before a failure is counted, so that a caller can take it back.
TEST(TfsUtilWrite, CountsTheBytesWrittenBeforeAFailure) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // One hundred bytes more than fit: with a capacity of 65536, 65536 go out and 100 remain when
    // the pipe reports that it is full.
    const std::string data(static_cast<size_t>(capacity) + 100, 'p');
    LogCapture quiet(TFSDBG_SILENT);
    // Not zero, so the count has to be set by the call. The second write goes in with the old
    // capacity value and must come out with 10, which shows that counts are not added up.
    size_t done = 1;
    const bool ok = tfs_write(fds[1], data.data(), data.size(), &done);  // EAGAIN once full
    // Saved at once, since the checks that follow may change errno.
    const int error = errno;
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_EQ(done, static_cast<size_t>(capacity));
    // Also empties the pipe, which makes room for the 10 bytes written next.
    EXPECT_EQ(Drain(fds[0]).size(), static_cast<size_t>(capacity));
    EXPECT_TRUE(tfs_write(fds[1], data.data(), 10, &done));
    EXPECT_EQ(done, 10u);
    close(fds[0]);
    close(fds[1]);
}

TEST(TfsUtilWrite, FailureReportsTheRemainderAndZeroLengthWritesNothing) {
    // An invalid descriptor would make a real write fail with EBADF, so success shows that none
    // was tried.
    EXPECT_TRUE(tfs_write(-1, nullptr, 0)) << "length 0 must not call write";
    LogCapture log;
    char buf[5] = {};
    EXPECT_FALSE(tfs_write(-1, buf, sizeof(buf)));
    char expect[128];
    snprintf(expect, sizeof(expect), "Failed to write data(%p) length(5) to fd(-1) by errno(%d).",
             static_cast<void*>(buf), EBADF);
    EXPECT_TRUE(log.Has(expect)) << log.Text();
    EXPECT_TRUE(log.Has("[WAN]")) << log.Text();
}

TEST(TfsUtilIdentity, UserNamesAndGroupMembership) {
    std::string name;
    ASSERT_TRUE(get_name_by_uid(getuid(), name));
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(name, pw->pw_name);

    const uid_t nobody_uid = 0x7ffffff0;  // no password entry on any sane system
    {
        LogCapture log;
        EXPECT_FALSE(get_name_by_uid(nobody_uid, name));
        // An errno of 0 tells a user without an entry from a lookup that failed.
        EXPECT_TRUE(log.Has("Could not get passwd field for uid(" +
                            std::to_string(nobody_uid) + ") by errno(0)."))
            << log.Text();
    }
    // The caller's own group answers at once, even for a user that cannot be looked up.
    {
        LogCapture log;
        // The first and last arguments match, which settles the answer. The empty log shows that
        // the unknown user was not looked up. With 4243 below, the lookup is needed and its
        // failure gives false.
        EXPECT_TRUE(is_gid_include_ids(4242, nobody_uid, 4242));
        EXPECT_EQ(log.Text(), "");
    }
    {
        LogCapture log;
        EXPECT_FALSE(is_gid_include_ids(4242, nobody_uid, 4243));
        EXPECT_TRUE(log.Has("Could not get name by uid(" + std::to_string(nobody_uid) + ")."))
            << log.Text();
    }
}

TEST(TfsUtilIdentity, MemberListOfARealGroup) {
    // Any group on this system with a member whose user exists.
    gid_t gid = 0;
    uid_t member = 0;
    bool found = false;
    setgrent();
    while (struct group* g = getgrent()) {
        for (char** m = g->gr_mem; m && *m && !found; ++m) {
            if (struct passwd* pw = getpwnam(*m)) {
                gid = g->gr_gid;
                // The ids are copied out because the entries live in static storage that later
                // lookups may overwrite.
                member = pw->pw_uid;
                found = true;
            }
        }
        if (found) break;
    }
    endgrent();
    if (!found) GTEST_SKIP() << "no group with members on this system";
    // Passing gid + 1 as the caller's group rules out the immediate match, so the answer has to
    // come from the member list.
    EXPECT_TRUE(is_gid_include_ids(gid, member, gid + 1));
    // A user that is not in the list, however its primary group looks.
    struct group* g = getgrgid(gid);
    ASSERT_NE(g, nullptr);
    bool root_listed = false;
    for (char** m = g->gr_mem; m && *m; ++m) root_listed |= strcmp(*m, "root") == 0;
    // Root is a usable outsider only if it is not listed by name and the member found does not
    // itself have uid 0.
    if (!root_listed && member != 0) {
        EXPECT_FALSE(is_gid_include_ids(gid, 0, gid + 1));
    }
}

TEST(TfsUtilIdentity, MountPointAccess) {
    TempDir dir;
    EXPECT_TRUE(check_mountpoint_attr(dir.path().c_str())) << "the owner may mount";
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    EXPECT_TRUE(check_mountpoint_attr(dir.path().c_str()));
    LogCapture log;
    EXPECT_FALSE(check_mountpoint_attr((dir / "missing").c_str()));
    EXPECT_TRUE(log.Has("Could not get stat for " + (dir / "missing") + "(errno:2)"))
        << log.Text();
}

TEST(TfsUtilCaches, HostNamePageSizeAndUpper) {
    char expect[256] = {};
    // One byte is held back so that the zeroed buffer stays terminated even if a long name is cut.
    gethostname(expect, sizeof(expect) - 1);
    const char* first = nullptr;
    // Sized before the threads start and never resized, so each thread writes its own slot without
    // a lock.
    std::vector<const char*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = get_local_hostname(); });
    }
    for (auto& t : threads) t.join();
    first = get_local_hostname();
    EXPECT_STREQ(first, expect);
    // Pointers are compared, not text: separate buffers holding equal names would fail.
    for (const char* p : seen) EXPECT_EQ(p, first) << "one buffer for the whole process";

    EXPECT_EQ(get_system_pagesize(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(get_system_pagesize(), get_system_pagesize());

    EXPECT_EQ(upper("abc-Xy_9 z"), "ABC-XY_9 Z");
    EXPECT_EQ(upper(""), "");
    // The explicit length keeps the embedded null byte, so the conversion must not stop there.
    EXPECT_EQ(upper(std::string("a\0b", 3)), std::string("A\0B", 3));

    struct timespec coarse {};
    struct timespec fine {};
    EXPECT_TRUE(set_now_timespec(coarse, true));
    // Read second on purpose: a coarse clock lags the fine one, so in the other order a fine
    // 10.001 could be followed by a coarse 9.998 and the seconds would seem to run backwards.
    EXPECT_TRUE(set_now_timespec(fine, false));
    // A bound this high holds for wall-clock time but not for a clock counted from boot.
    EXPECT_GT(coarse.tv_sec, 1700000000);
    EXPECT_GE(fine.tv_sec, coarse.tv_sec);
}

}  // namespace
