// Support shared by the test programs: temporary directories, whole-file reads, capture of the
// debug log, environment and umask guards, byte buffers that end at an inaccessible page, and
// small tmpfs mounts that can be run out of space.
// Everything here cleans up in its destructor, so a failed assertion leaves nothing behind.
// Nothing here is thread-safe unless said so; each object belongs to the test that made it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/tfs_dbg.h"

namespace tfs_test {

// Writes `content` byte for byte to the file at `path` (through a link, if that is what is
// there), made or emptied first; false when it cannot be opened or written.
inline bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.flush();
    return static_cast<bool>(out);
}

// The whole content of the file at `path`, byte for byte; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh directory "/tmp/<prefix>XXXXXX" made by mkdtemp, held in its canonical form (so that
// it compares equal to what realpath gives), removed with everything in it when the object
// goes unless Keep() was called. A failed mkdtemp is reported as a test failure and leaves
// path() empty.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tfs_test_") {
        std::string tmpl = "/tmp/" + prefix + "XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << tmpl << " failed: " << strerror(errno);
            return;
        }
        std::error_code ec;
        std::filesystem::path real = std::filesystem::canonical(tmpl, ec);
        path_ = ec ? tmpl : real.string();
    }
    ~TempDir() {
        if (path_.empty() || keep_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (!ec) return;
        // A test may have left a directory without write or search permission: open them all
        // up and try once more.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                chmod(it->path().c_str(), 0700);
            }
        }
        chmod(path_.c_str(), 0700);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory, empty when it could not be made.
    const std::string& path() const { return path_; }
    bool ok() const { return !path_.empty(); }
    // The path of `name` inside the directory (nothing is made); `dir / name` is the same.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }
    // Writes `content` byte for byte to `name` (making missing parent directories) and
    // returns its path.
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string file = File(name);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
        WriteFile(file, content);
        return file;
    }
    // Leaves the directory in place after the test (to look at what a failed run left).
    void Keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

// Sends the log lines of `mode` and the levels above it to a temporary stream, in the
// foreground line form, for the life of the object; Text() reads what was logged so far.
// The previous mode, stream and foreground flag are restored afterwards. One at a time.
// Other threads (an fd cache's watcher, a plug-in manager's watch thread) may log all the
// while: the stream is swapped under the logger's lock (tfs_dbg_exchange), so each of their
// lines lands whole in one stream, and the capture's stream is closed only after the swap
// back, when no line can reach it any more. Text() and Clear() hold the stream's lock, so a
// line written meanwhile is neither cut nor written over.
class LogCapture {
public:
    explicit LogCapture(int32_t mode = TFSDBG_DUMP) {
        fp_ = tmpfile();
        if (fp_ == nullptr) ADD_FAILURE() << "tmpfile failed: " << strerror(errno);
        saved_ = tfs_dbg_exchange({mode, fp_, true});
    }
    ~LogCapture() {
        tfs_dbg_exchange(saved_);
        if (fp_) fclose(fp_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged since the start or the last Clear().
    std::string Text() const {
        if (!fp_) return {};
        flockfile(fp_);
        fflush(fp_);
        std::string all;
        rewind(fp_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp_)) > 0) all.append(buf, n);
        fseek(fp_, 0, SEEK_END);  // later lines are appended, not written over the text
        funlockfile(fp_);
        return all;
    }
    bool Has(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    // Forgets what was logged so far.
    void Clear() {
        if (fp_) {
            flockfile(fp_);
            fflush(fp_);
            if (ftruncate(fileno(fp_), 0) == 0) rewind(fp_);
            funlockfile(fp_);
        }
    }

private:
    TfsDbgTarget saved_{};
    FILE* fp_ = nullptr;
};

// Sets (or, with nullptr, removes) environment variables for one scope; each variable gets
// back the value it had before the first Set() when the object goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void Set(const std::string& name, const char* value) {
        bool seen = false;
        for (const auto& s : saved_) seen = seen || s.first == name;
        if (!seen) {
            const char* old = getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        if (value) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets the process umask for one scope and puts the previous one back.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : saved_(umask(mask)) {}
    ~UmaskGuard() { umask(saved_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t saved_;
};

// A copy of some bytes that ends exactly where an inaccessible page begins, so that reading
// one byte past the end kills the test. Aborts when the pages cannot be had.
class GuardedBytes {
public:
    explicit GuardedBytes(const std::string& bytes) : size_(bytes.size()) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t data_pages = size_ == 0 ? 1 : (size_ + page_ - 1) / page_;
        mapped_ = (data_pages + 1) * page_;
        void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
        if (base == MAP_FAILED) abort();
        base_ = static_cast<char*>(base);
        char* guard = base_ + data_pages * page_;
        if (mprotect(guard, page_, PROT_NONE) != 0) abort();
        data_ = guard - size_;
        memcpy(data_, bytes.data(), size_);
    }
    ~GuardedBytes() { munmap(base_, mapped_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    const char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    size_t page_;
    size_t mapped_;
    char* base_;
    char* data_;
};

// A tmpfs of `bytes` mounted on a fresh temporary directory for the life of the object, to
// run a real file system out of space. Mounting needs root; when the mount fails, ok() is false
// and error() says why. Fill() takes every free block with a filler file, Free() removes it.
// The destructor unmounts (detached, so that a descriptor still open elsewhere cannot keep the
// mount) before the directory goes, also when an assertion failed.
class ScopedTmpfs {
public:
    explicit ScopedTmpfs(size_t bytes, const std::string& prefix = "tfs_tmpfs_") : dir_(prefix) {
        if (!dir_.ok()) {
            error_ = "no directory to mount on";
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            error_ = "mount -t tmpfs -o " + options + " " + dir_.path() + " failed: " +
                     strerror(errno) + (geteuid() != 0 ? " (it needs root)" : "");
            return;
        }
        mounted_ = true;
    }
    ~ScopedTmpfs() {
        if (mounted_ && umount2(dir_.path().c_str(), MNT_DETACH) != 0) {
            ADD_FAILURE() << "umount " << dir_.path() << " failed: " << strerror(errno);
            dir_.Keep();  // removing the files of a mount still in place would empty it
        }
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }
    // The mount point.
    const std::string& path() const { return dir_.path(); }
    std::string File(const std::string& name) const { return dir_.File(name); }

    // Writes the filler file until the file system refuses more with ENOSPC: no free block is
    // left then, and a file only grows within the last block it already has. False (with the
    // reason in error()) on any other failure.
    bool Fill() {
        const std::string filler = File(kFiller);
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            error_ = "cannot open " + filler + ": " + strerror(errno);
            return false;
        }
        static const std::string chunk(65536, 'F');
        for (;;) {
            ssize_t n = write(fd, chunk.data(), chunk.size());
            if (n > 0) continue;
            const int error = n == 0 ? 0 : errno;
            close(fd);
            if (error == ENOSPC) return true;
            error_ = "filling " + filler + " failed: " + strerror(error);
            return false;
        }
    }
    // Gives the filler's blocks back.
    bool Free() { return unlink(File(kFiller).c_str()) == 0 || errno == ENOENT; }

private:
    static constexpr const char* kFiller = ".filler";
    TempDir dir_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace tfs_test
