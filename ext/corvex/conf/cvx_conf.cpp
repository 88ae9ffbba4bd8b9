// Configuration-source classification, environment fallback and version lines.
#include "ext/corvex/conf/cvx_conf.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "base/tfs_version.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* SkipBlanks(const char* p) {
    while (IsBlank(*p)) ++p;
    return p;
}

// The kind that a known file extension names; 0 when the extension says nothing.
int TypeByExtension(const char* path) {
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* dot = strrchr(name, '.');
    if (dot == nullptr || dot == name) return CVXCONF_UNUSABLE;  // none, or a hidden file name
    const char* ext = dot + 1;
    static const struct {
        const char* ext;
        int type;
    } kExtensions[] = {
        {"ini", CVXCONF_INI_FILE},   {"conf", CVXCONF_INI_FILE}, {"cfg", CVXCONF_INI_FILE},
        {"yaml", CVXCONF_YAML_FILE}, {"yml", CVXCONF_YAML_FILE}, {"json", CVXCONF_JSON_FILE},
    };
    for (const auto& e : kExtensions) {
        if (strcasecmp(ext, e.ext) == 0) return e.type;
    }
    return CVXCONF_UNUSABLE;
}

// The kind that the first significant line of a file shows (see the header for the rules);
// -1 when the line says nothing either way.
int TypeByLine(const char* line) {
    if (*line == '{') return CVXCONF_JSON_FILE;
    if (strncmp(line, "---", 3) == 0 || *line == '%') return CVXCONF_YAML_FILE;
    if (*line == '-' && (line[1] == '\0' || line[1] == ' ' || line[1] == '\t')) {
        return CVXCONF_YAML_FILE;
    }
    if (*line == '[') return CVXCONF_INI_FILE;
    for (const char* p = line; *p; ++p) {
        if (*p == '=') return CVXCONF_INI_FILE;
        if (*p == ':' && (p[1] == '\0' || p[1] == ' ' || p[1] == '\t')) return CVXCONF_YAML_FILE;
    }
    return CVXCONF_UNUSABLE;
}

int TypeByContent(FILE* fp) {
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    bool first = true;
    int type = CVXCONF_INI_FILE;  // blanks and comments only: an empty INI file
    while ((length = getline(&line, &capacity, fp)) >= 0) {
        char* p = line;
        if (first && length >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;  // UTF-8 mark
        first = false;
        // Trim the end so that "key:" at the end of a line is seen as such.
        char* end = line + length;
        while (end > p && IsBlank(end[-1])) --end;
        *end = '\0';
        p = const_cast<char*>(SkipBlanks(p));
        if (*p == '\0' || *p == '#') continue;
        type = TypeByLine(p);
        break;
    }
    free(line);
    return type;
}

bool HasText(const char* text) { return text != nullptr && *SkipBlanks(text) != '\0'; }

int TypeOfFile(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return CVXCONF_UNUSABLE;
    // Close-on-exec: a program that another thread starts meanwhile must not inherit it.
    FILE* fp = fopen(path, "re");
    if (fp == nullptr) return CVXCONF_UNUSABLE;
    int type = TypeByExtension(path);
    if (type == CVXCONF_UNUSABLE) type = TypeByContent(fp);
    fclose(fp);
    return type;
}

}  // namespace

int check_cvxconf_type(const char* text) {
    if (!HasText(text)) return CVXCONF_NONE;
    const char* p = SkipBlanks(text);
    if (*p == '{') return right_check_json_string(text) ? CVXCONF_JSON_STRING : CVXCONF_UNUSABLE;
    return TypeOfFile(text);
}

int check_cvxconf_type_ex(const char* text, const char* file_var, const char* json_var,
                          std::string* out) {
    if (HasText(text)) {
        if (out != nullptr && out->c_str() != text) out->assign(text);
        return check_cvxconf_type(text);
    }
    // A variable holding blanks only counts as unset, like an empty one.
    const char* file_text = file_var ? getenv(file_var) : nullptr;
    if (HasText(file_text)) {
        if (out != nullptr) out->assign(file_text);
        int type = check_cvxconf_type(file_text);
        return type == CVXCONF_JSON_STRING ? CVXCONF_UNUSABLE : type;
    }
    const char* json_text = json_var ? getenv(json_var) : nullptr;
    if (HasText(json_text)) {
        if (out != nullptr) out->assign(json_text);
        int type = check_cvxconf_type(json_text);
        return type == CVXCONF_JSON_STRING ? type : CVXCONF_UNUSABLE;
    }
    if (out != nullptr) out->clear();
    return CVXCONF_NONE;
}

bool extract_conf_value(std::string& text) {
    (void)text;
    return true;
}

bool cvx_is_known_ini_section(const std::string& header) {
    static const char* const kSections[] = {"[CORVEX]", "[TIDEFS]", "[TIDEFS_RULE]",
                                            "[TIDEFS_RULE_DIR]", "[TIDEFSSVR]"};
    for (const char* name : kSections) {
        if (header == name) return true;
    }
    return false;
}

bool cvx_is_known_top_key(const std::string& key) {
    static const char* const kKeys[] = {"CORVEX", "TIDEFS", "TIDEFSSVR", "README"};
    for (const char* name : kKeys) {
        if (strcasecmp(key.c_str(), name) == 0) return true;
    }
    return false;
}

void corvex_print_version(FILE* fp) {
    if (fp == nullptr) fp = stdout;
    fprintf(fp, "corvex messaging library Version %s (commit: %s)\n", TFS_VERSION_STRING,
            TFS_GIT_COMMIT);
    fprintf(fp, "  configuration sources: INI, YAML and JSON files, inline JSON text\n\n");
}
