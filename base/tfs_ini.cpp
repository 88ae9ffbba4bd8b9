#include "base/tfs_ini.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "ext/corvex/conf/cvx_conf.h"

namespace {

constexpr const char kBlanks[] = " \t\r\n";

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(kBlanks);
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(kBlanks);
    return text.substr(begin, end - begin + 1);
}

std::string TrimRight(const std::string& text) {
    size_t end = text.find_last_not_of(kBlanks);
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string TrimLeft(const std::string& text) {
    size_t begin = text.find_first_not_of(kBlanks);
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

// The path of an include line ("INCLUDE = path"); false for any other line.
bool IncludePath(const std::string& line, std::string& path) {
    size_t sep = line.find('=');
    if (sep == std::string::npos) return false;
    if (Trim(line.substr(0, sep)) != "INCLUDE") return false;
    path = Trim(line.substr(sep + 1));
    return true;
}

bool IsLoaded(const strlst_t& loaded, const std::string& real) {
    for (const auto& name : loaded) {
        if (name == real) return true;
    }
    return false;
}

}  // namespace

bool read_ini_file_contents(const char* path, strlst_t& lines, strlst_t& loaded) {
    return read_ini_file_contents(path, lines, loaded, nullptr);
}

bool read_ini_file_contents(const char* path, strlst_t& lines, strlst_t& loaded,
                            tfs_ini_origin_list* origins) {
    if (path == nullptr || *path == '\0') {
        TFSERR("path is empty.");
        return false;
    }
    std::string real;
    if (!check_path_real_path(path, real)) {
        TFSERR("Could not convert realpath from file(%s)", path);
        return false;
    }
    if (IsLoaded(loaded, real)) {
        TFSERR("file(%s:%s) is already loaded.", path, real.c_str());
        return false;
    }
    loaded.push_back(real);

    // A directory opens as a stream on Linux and then reads as nothing; it is no text file.
    // Close-on-exec: a program that another thread starts meanwhile must not inherit it.
    FILE* fp = fopen(real.c_str(), "re");
    struct stat st;
    if (fp != nullptr && (fstat(fileno(fp), &st) != 0 || S_ISDIR(st.st_mode))) {
        fclose(fp);
        fp = nullptr;
    }
    if (fp == nullptr) {
        TFSERR("Could not open(read only) file(%s:%s)", path, real.c_str());
        return false;
    }

    bool result = true;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    int line_number = 0;
    // A line ends at LF; getline also returns a last line without one. Every line counts,
    // comments and empty ones too, so include failures name the line an editor shows.
    while ((length = getline(&buffer, &capacity, fp)) >= 0) {
        ++line_number;
        std::string line = Trim(std::string(buffer, static_cast<size_t>(length)));
        if (line.empty() || line[0] == '#') continue;
        std::string include;
        if (IncludePath(line, include)) {
            if (!read_ini_file_contents(include.c_str(), lines, loaded, origins)) {
                TFSERR("Failed to load include file(%s:%d)", include.c_str(), line_number);
                tfs_conf_report_add(TfsConfFinding::Error, path, line_number,
                                    "could not read INCLUDE file(" + include + ")");
                result = false;
                break;
            }
            continue;
        }
        lines.push_back(std::move(line));
        if (origins) origins->push_back({path, line_number});
    }
    if (result && ferror(fp)) {
        TFSERR("Could not read file(%s:%s) by errno(%d)", path, real.c_str(), errno);
        result = false;
    }
    free(buffer);
    fclose(fp);
    return result;
}

void parse_ini_keyvalue(const std::string& line, std::string& key, std::string& value) {
    size_t sep = line.find('=');
    if (sep == std::string::npos) {
        key = Trim(line);
        value.clear();
    } else {
        key = Trim(line.substr(0, sep));
        value = Trim(line.substr(sep + 1));
    }
    if (!extract_conf_value(key) || !extract_conf_value(value)) {
        key.clear();
        value.clear();
        return;
    }
    for (auto& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

void parse_ini_value_list(const std::string& value, strlst_t& list) {
    list.clear();
    if (value.empty()) return;
    if (value[0] != '"') {
        list.push_back(value);
        return;
    }
    std::string element;
    std::string rest = value;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        if (comma == std::string::npos) {
            element += rest;
            list.push_back(std::move(element));
            return;
        }
        std::string before = TrimRight(rest.substr(0, comma));
        if (!before.empty() && before.back() == '"') {
            // The element ends at this comma.
            element += before;
            list.push_back(std::move(element));
            element.clear();
            rest = TrimLeft(rest.substr(comma + 1));
            if (!rest.empty() && rest[0] != '"') {
                list.push_back(rest);
                return;
            }
        } else {
            // The comma lies inside a quoted element.
            element += rest.substr(0, comma + 1);
            rest = rest.substr(comma + 1);
        }
    }
    // A quoted element left open by a final comma is kept, unterminated, so that the pattern
    // reader refuses it with a message instead of it vanishing.
    if (!element.empty()) list.push_back(std::move(element));
}
