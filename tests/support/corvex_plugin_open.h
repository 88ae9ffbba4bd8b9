// Opens a plug-in library by name the way the store does, for the helpers and tests that call
// the plug-in's functions themselves. dlopen by name searches the run path of its caller; in
// a sanitizer build the sanitizer's dlopen wrapper is that caller, so a library beside the
// build's other libraries is missed there. The second try walks this program's own search
// list (its run path, LD_LIBRARY_PATH, the system directories) and opens the first file of
// that name, so no build needs LD_LIBRARY_PATH.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

inline void* cvx_test_open_plugin(const char* name) {
    if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return handle;
    void* program = dlopen(nullptr, RTLD_NOW);
    if (!program) return nullptr;
    void* found = nullptr;
    Dl_serinfo size_info;
    if (dlinfo(program, RTLD_DI_SERINFOSIZE, &size_info) == 0 &&
        size_info.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> buffer(size_info.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
        info->dls_size = size_info.dls_size;
        info->dls_cnt = size_info.dls_cnt;
        if (dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned int i = 0; i < info->dls_cnt && !found; ++i) {
                std::string candidate = std::string(info->dls_serpath[i].dls_name) + "/" + name;
                if (access(candidate.c_str(), F_OK) == 0) {
                    found = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
                }
            }
        }
    }
    dlclose(program);
    return found;
}
