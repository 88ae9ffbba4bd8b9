// Test support for the client configuration tests: log capture, temporary directories and
// small rule builders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/tfs_dbg.h"

namespace clientconf_test {

// Sends every log level to a temporary stream for the life of the object; Text() reads what
// was logged so far. The previous mode and destination are restored afterwards.
class LogCapture {
public:
    LogCapture()
        : old_mode_(tfs_dbg_mode), old_fp_(tfs_dbg_fp), old_foreground_(tfs_dbg_foreground) {
        fp_ = tmpfile();
        tfs_dbg_fp = fp_;
        tfs_dbg_foreground = true;
        tfs_dbg_mode = TFSDBG_DUMP;
    }
    ~LogCapture() {
        tfs_dbg_mode = old_mode_;
        tfs_dbg_fp = old_fp_;
        tfs_dbg_foreground = old_foreground_;
        if (fp_) fclose(fp_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const {
        if (!fp_) return {};
        fflush(fp_);
        std::string all;
        rewind(fp_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp_)) > 0) all.append(buf, n);
        fseek(fp_, 0, SEEK_END);
        return all;
    }
    bool Has(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    void Clear() {
        if (fp_) {
            fflush(fp_);
            if (ftruncate(fileno(fp_), 0) == 0) rewind(fp_);
        }
    }

private:
    int32_t old_mode_;
    FILE* old_fp_;
    bool old_foreground_;
    FILE* fp_ = nullptr;
};

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tfsconfXXXXXX").string();
        if (mkdtemp(tmpl.data())) path_ = std::filesystem::canonical(tmpl).string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    std::string Write(const std::string& name, const std::string& content) const {
        const std::string file = *this / name;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces every occurrence of `from` in `text`.
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

}  // namespace clientconf_test
