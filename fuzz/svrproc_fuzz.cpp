// Fuzz target: every input is one received message body, handed to Processing under each of
// several server configurations in turn (per-path files with a full output format, one unify
// file in pass-through, binary mode, and files plus forwarding into a memory store). Logging
// is at dump level into /dev/null, so that every log line that prints received text runs too.
//
// Besides the sanitizers' checks, the target aborts when anything appears in its working
// directory outside the output base directory, that is when a record wrote outside it.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/tfs_dbg.h"
#include "ext/quarry/quarry.h"
#include "lib/tfs_fdcache.h"
#include "server/tfs_svr_info.h"
#include "server/tfs_svr_proc.h"

namespace {

struct Setup {
    std::string name;
    std::unique_ptr<TfsSvrInfo> conf;
    bool unify = false;
    std::string base;
};

struct World {
    std::string root;   // working directory: holds only the configurations and "out"
    std::string out;    // every output must stay below this
    TfsFdCache cache;
    QRYShm store;
    std::vector<Setup> setups;
    uint64_t runs = 0;
};

World* world = nullptr;

void remove_world() {
    if (world != nullptr && !world->root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(world->root, ec);
    }
}

void add_setup(const std::string& name, const std::string& keys) {
    std::string ini = world->root + "/" + name + ".ini";
    FILE* fp = fopen(ini.c_str(), "w");
    if (fp == nullptr) abort();
    fprintf(fp, "[TIDEFSSVR]\nFILE_BASEDIR = %s\n%s", world->out.c_str(), keys.c_str());
    fclose(fp);
    Setup setup;
    setup.name = name;
    setup.conf = std::make_unique<TfsSvrInfo>();
    if (!setup.conf->Load(ini.c_str(), nullptr)) {
        fprintf(stderr, "configuration %s does not load\n", name.c_str());
        abort();
    }
    setup.unify = !setup.conf->GetUnifyPath().empty();
    setup.base = setup.unify ? setup.conf->GetUnifyPath() : setup.conf->GetBaseDir();
    world->setups.push_back(std::move(setup));
}

void make_world() {
    world = new World();
    char tmpl[] = "/tmp/tfs_svrfuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    world->root = std::filesystem::canonical(tmpl).string();
    world->out = world->root + "/out";
    atexit(remove_world);
    // One directory below the base, so that records for "sub/..." paths are written too.
    std::filesystem::create_directories(world->out + "/sub");

    // Received text reaches the log and the dump: both go to /dev/null, at the dump level.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) abort();
    close(null_fd);
    tfs_dbg_foreground = true;
    tfs_dbg_fp = fopen("/dev/null", "w");
    tfs_dbg_mode = TFSDBG_DUMP;
    quarry::debug_mode = quarry::QRY_DBG_SILENT;

    if (!world->cache.Initialize()) abort();
    if (!world->store.Attach(nullptr, false, true, false, true, 8, 4, 32, 128)) abort();
    add_setup("format", "FORMAT = \"%T [%H:%P] %F %f <%l> %% \\x41\\t%L\"\n"
                        "FILE_TIMEFORM = \"%Y-%m-%d %H:%M:%S.%- %%\"\n");
    add_setup("unify", "FILE_UNIFY = unify.log\n");
    add_setup("binary", "BINTRANS = yes\n");
    add_setup("both", "TYPE = BOTH\nFORMAT = %l\\n\n");
}

// True when the working directory holds nothing but the configurations and the output base.
bool only_expected_entries() {
    DIR* dir = opendir(world->root.c_str());
    if (dir == nullptr) return false;
    bool ok = true;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "out") continue;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ini") == 0) continue;
        fprintf(stderr, "found %s/%s: a record was written outside the base directory\n",
                world->root.c_str(), name.c_str());
        ok = false;
    }
    closedir(dir);
    return ok;
}

// Keeps the outputs small: empties the base directory now and then.
void trim_outputs() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(world->out, ec)) {
        if (entry.path().filename() == "sub") continue;
        if (entry.is_regular_file(ec)) {
            truncate(entry.path().c_str(), 0);
        } else {
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(world->out + "/sub", ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
    // The forwarding store keeps every distinct key it was given: start it afresh.
    world->store.Detach(0);
    if (!world->store.Attach(nullptr, false, true, false, true, 8, 4, 32, 128)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (world == nullptr) make_world();
    for (Setup& setup : world->setups) {
        Processing(setup.conf.get(), nullptr, &world->store, &world->cache, setup.unify,
                   setup.base, data, size);
    }
    if (!only_expected_entries()) abort();
    if (++world->runs % 2000 == 0) trim_outputs();
    return 0;
}
