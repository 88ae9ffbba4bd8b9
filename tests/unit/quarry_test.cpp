// The store on its own: the three store types, geometry checks, long keys, growth, expiry,
// the library's debug stream and the plug-in loader's refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ext/quarry/quarry.h"
#include "tests/support/tfs_same_bytes.h"
#include "tests/support/tfs_test_support.h"

namespace {

namespace fs = std::filesystem;

using tfs_test::TempDir;

// Only the pointer type changes and nothing is copied, so the result is valid only while the
// string lives and is not modified.
const unsigned char* Bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The key and value go in with explicit lengths, so NULs inside them are kept. A null expiry
// stores an entry that does not expire.
bool SetText(QRYShm& shm, const std::string& key, const std::string& value, const time_t* expiry = nullptr)
{
    return shm.Set(Bytes(key), key.size(), Bytes(value), value.size(), nullptr, true, nullptr, nullptr, expiry, 0);
}

// The stored value as text, or "<missing>".
std::string GetText(const QRYShm& shm, const std::string& key)
{
    std::vector<unsigned char> value;
    // Get reports a missing key by its return value. That is how an entry with an empty value,
    // returned as "", stays distinct from no entry. A detached handle gives "<missing>" too.
    if (!shm.Get(Bytes(key), key.size(), value)) {
        return "<missing>";
    }
    return std::string(value.begin(), value.end());
}

enum class StoreType { memory, file, temporary };

// The name becomes the suffix of each parameterized test, where GoogleTest accepts only letters,
// digits and underscores.
const char* TypeName(StoreType type)
{
    switch (type) {
    case StoreType::memory: return "memory";
    case StoreType::file: return "file";
    case StoreType::temporary: return "temporary";
    }
    return "?";
}

// Attaches with the programs' default geometry (8, 4, 32, 128).
bool AttachType(QRYShm& shm, StoreType type, const std::string& path)
{
    // A null file name selects the memory store, so path is not used here. The four flags are
    // read-only, create, temporary and full mapping; the numbers are mask bits, collision mask
    // bits, maximum elements and page size.
    switch (type) {
    case StoreType::memory: return shm.Attach(nullptr, false, true, false, true, 8, 4, 32, 128);
    case StoreType::file: return shm.Attach(path.c_str(), false, true, false, true, 8, 4, 32, 128);
    case StoreType::temporary: return shm.Attach(path.c_str(), false, true, true, true, 8, 4, 32, 128);
    }
    return false;
}

class QuarryStoreTypes : public ::testing::TestWithParam<StoreType> {
protected:
    TempDir dir_;
    // Members are initialized in declaration order, so dir_ has to stay above path_, which is
    // built from it.
    std::string path_ = dir_.File("store.qry");
};

TEST_P(QuarryStoreTypes, SetGetReplaceAndDetach)
{
    QRYShm shm;
    EXPECT_FALSE(shm.IsAttached());
    ASSERT_TRUE(AttachType(shm, GetParam(), path_));
    EXPECT_TRUE(shm.IsAttached());

    // Transfer keys look like "path\0pid\0" and values are binary: NULs must survive.
    const std::string key1("dir/app.log\0" "4242\0", 17);
    const std::string key2("dir/app.log\0" "4243\0", 17);
    const std::string binary("\0\x01\xff line\n\0", 10);
    const std::string big(100000, 'x');

    struct Step {
        std::string key;
        std::string value;
    };
    // The order matters: key1 is written three times, first growing and then shrinking, and key2
    // goes from binary data to empty.
    const Step steps[] = {
        {key1, "first"},
        {key2, binary},
        {key1, "a much longer replacement value"},
        {key1, "short"},  // a shorter value replaces a longer one completely
        {key2, ""},
        {"big", big},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(SetText(shm, step.key, step.value));
        EXPECT_EQ(GetText(shm, step.key), step.value);
    }
    // The keys are read again after all the steps, which shows that later writes to other keys
    // left them alone.
    EXPECT_EQ(GetText(shm, key1), "short");
    EXPECT_EQ(GetText(shm, key2), "");
    // The part of the key before its first NUL is not a key by itself.
    EXPECT_EQ(GetText(shm, "dir/app.log"), "<missing>");

    // Far more keys than the geometry's element count: it sizes the table, it does not cap it.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(SetText(shm, "key" + std::to_string(i), "value" + std::to_string(i))) << i;
    }
    // Every 97th key is read back, 21 of the 2000, from 0 to 1940.
    for (int i = 0; i < 2000; i += 97) {
        EXPECT_EQ(GetText(shm, "key" + std::to_string(i)), "value" + std::to_string(i));
    }

    EXPECT_TRUE(shm.Detach(0));
    EXPECT_FALSE(shm.IsAttached());
    // After Detach the handle refuses writes, finds nothing and cannot be detached again, but it
    // can be attached anew.
    EXPECT_FALSE(SetText(shm, key1, "after"));
    EXPECT_EQ(GetText(shm, key1), "<missing>");
    EXPECT_FALSE(shm.Detach(0));

    // Reattaching shows what each type keeps.
    ASSERT_TRUE(GetParam() == StoreType::memory ? AttachType(shm, StoreType::memory, path_)
                                                : shm.Attach(path_.c_str(), false, true, false, true, 8, 4, 32, 128));
    EXPECT_EQ(GetText(shm, key1), GetParam() == StoreType::file ? "short" : "<missing>");
}

TEST_P(QuarryStoreTypes, RefusesBadArguments)
{
    QRYShm shm;
    ASSERT_TRUE(AttachType(shm, GetParam(), path_));
    // The refused second attach must leave the first one working, since the rest of the test uses
    // it.
    EXPECT_FALSE(AttachType(shm, GetParam(), path_)) << "attached twice";
    const char pass[] = "secret";
    const std::string key = "k";
    const time_t zero = 0;
    // The refused forms are a null key with a length, a key of length zero, a null value with a
    // length, a non-null pass argument and an expiry of zero seconds.
    EXPECT_FALSE(shm.Set(nullptr, 3, Bytes(key), 1));
    EXPECT_FALSE(shm.Set(Bytes(key), 0, Bytes(key), 1));
    EXPECT_FALSE(shm.Set(Bytes(key), 1, nullptr, 5));
    EXPECT_FALSE(shm.Set(Bytes(key), 1, Bytes(key), 1, nullptr, true, nullptr, pass));
    EXPECT_FALSE(SetText(shm, key, "v", &zero));
    // Three of the refused calls named this key with a usable length and value or a bad value, and
    // none of them may have left an entry.
    EXPECT_EQ(GetText(shm, key), "<missing>");
    EXPECT_TRUE(shm.Set(Bytes(key), 1, nullptr, 0));  // an empty value may be null
    EXPECT_EQ(GetText(shm, key), "");
}

TEST_P(QuarryStoreTypes, EntriesExpire)
{
    QRYShm shm;
    ASSERT_TRUE(AttachType(shm, GetParam(), path_));
    // An expiry is a number of seconds from the time of the set. Read as an absolute time, 3600
    // would lie in 1970 and "long-lived" would already be gone.
    const time_t hour = 3600;
    const time_t second = 1;
    ASSERT_TRUE(SetText(shm, "long-lived", "stays", &hour));
    ASSERT_TRUE(SetText(shm, "short-lived", "goes", &second));
    ASSERT_TRUE(SetText(shm, "replaced", "goes", &second));
    ASSERT_TRUE(SetText(shm, "replaced", "stays"));  // a set without expiry clears it
    // Two seconds take the one-second entries well past their end, while the hour-long one is far
    // from it.
    sleep(2);
    EXPECT_EQ(GetText(shm, "long-lived"), "stays");
    EXPECT_EQ(GetText(shm, "short-lived"), "<missing>");
    EXPECT_EQ(GetText(shm, "replaced"), "stays");
}

// Writers on one handle at once, with the smallest geometry so that a file store must grow its
// map while other threads are inside their own sets and gets.
TEST_P(QuarryStoreTypes, ConcurrentSetsAndGetsOnOneHandle)
{
    QRYShm shm;
    // The geometry 1, 0, 1, 64 is the smallest one accepted. The threads store 4 * 48 values of 32
    // KiB, about 6 MiB in all.
    ASSERT_TRUE(GetParam() == StoreType::memory
                    ? shm.Attach(nullptr, false, true, false, true, 1, 0, 1, 64)
                    : shm.Attach(path_.c_str(), false, true, GetParam() == StoreType::temporary, true, 1, 0, 1, 64));
    constexpr int kThreads = 4;
    constexpr int kSets = 48;
    const std::string chunk(32 * 1024, 'c');
    // Each thread writes only its own element, so the counts need no lock. They are compared in
    // the main thread after the joins.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSets; ++i) {
                // The thread number in the key keeps the threads on separate keys, so a thread
                // must read back exactly what it has just written.
                std::string key = std::to_string(t) + "/" + std::to_string(i);
                if (!SetText(shm, key, chunk + key) || GetText(shm, key) != chunk + key) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    // Everything is read once more with no writer running, so an entry that was lost after its own
    // thread had checked it would show here.
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kSets; ++i) {
            std::string key = std::to_string(t) + "/" + std::to_string(i);
            ASSERT_SAME_BYTES(chunk + key, GetText(shm, key));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, QuarryStoreTypes,
                         ::testing::Values(StoreType::memory, StoreType::file, StoreType::temporary),
                         [](const auto& info) { return std::string(TypeName(info.param)); });

TEST(QuarryAttach, RefusesBadGeometryForEveryType)
{
    struct Geometry {
        int mask_bits;
        int cmask_bits;
        int max_elements;
        size_t page_size;
    };
    // Each row changes one value of the default 8, 4, 32, 128. Most lie just outside a limit
    // accepted further down, such as 25 mask bits against 24 or 65537 elements against 65536. A
    // page size of 100 is within 64 to 65536 and still refused; the sizes accepted here are powers
    // of two.
    const Geometry bad[] = {
        {0, 4, 32, 128},  {25, 4, 32, 128}, {-1, 4, 32, 128}, {8, -1, 32, 128},   {8, 9, 32, 128},
        {8, 4, 0, 128},   {8, 4, -5, 128},  {8, 4, 65537, 128}, {8, 4, 32, 0},    {8, 4, 32, 32},
        {8, 4, 32, 100},  {8, 4, 32, 131072},
    };
    TempDir dir;
    const std::string path = dir.File("geometry.qry");
    for (const auto& g : bad) {
        SCOPED_TRACE(testing::Message() << g.mask_bits << "/" << g.cmask_bits << "/" << g.max_elements << "/"
                                        << g.page_size);
        QRYShm shm;
        EXPECT_FALSE(shm.Attach(nullptr, false, true, false, true, g.mask_bits, g.cmask_bits, g.max_elements,
                                g.page_size));
        EXPECT_FALSE(shm.Attach(path.c_str(), false, true, false, true, g.mask_bits, g.cmask_bits,
                                g.max_elements, g.page_size));
        EXPECT_FALSE(shm.IsAttached());
        EXPECT_FALSE(fs::exists(path)) << "a refused attach must not create the file";
    }
    // The limits themselves are accepted, and a refused handle can still attach.
    const Geometry good[] = {{1, 0, 1, 64}, {24, 8, 65536, 65536}, {8, 4, 32, 4096}};
    for (const auto& g : good) {
        QRYShm shm;
        // The store is temporary, so each Detach removes the file and the next geometry starts
        // with a new one at the same path.
        EXPECT_TRUE(shm.Attach(path.c_str(), false, true, true, false, g.mask_bits, g.cmask_bits, g.max_elements,
                               g.page_size));
        EXPECT_TRUE(SetText(shm, "k", "v"));
        EXPECT_TRUE(shm.Detach(0));
    }
}

TEST(QuarryAttach, RefusesBadTypeCombinations)
{
    TempDir dir;
    const std::string missing = dir.File("missing.qry");
    struct Case {
        const char* name;
        const char* file;
        bool read_only;
        bool create;
        bool temporary;
    };
    // Each row is a combination of flags or path that is refused although the geometry is valid. A
    // memory store can be neither read-only nor temporary, and the create flag does not help a
    // read-only attach to a missing file. The rows hold bare pointers into missing and dir, which
    // must outlive them.
    const Case cases[] = {
        {"memory read-only", nullptr, true, true, false},
        {"memory temporary", nullptr, false, true, true},
        {"empty path", "", false, true, false},
        {"missing file without create", missing.c_str(), false, false, false},
        {"missing file read-only", missing.c_str(), true, true, false},
        {"temporary read-only", missing.c_str(), true, true, true},
        {"directory", dir.path().c_str(), false, true, false},
    };
    for (const auto& c : cases) {
        QRYShm shm;
        EXPECT_FALSE(shm.Attach(c.file, c.read_only, c.create, c.temporary, true, 8, 4, 32, 128)) << c.name;
        EXPECT_FALSE(shm.IsAttached()) << c.name;
    }
    EXPECT_FALSE(fs::exists(missing));
}

TEST(QuarryFile, KeepsDataAcrossAttachAndOpensReadOnly)
{
    TempDir dir;
    const std::string path = dir.File("kept.qry");
    // Both passes use the same file. The second opens what the first left and replaces "mapped"
    // with "written", so it tests an existing store without full mapping as well.
    for (bool full_mapping : {true, false}) {
        SCOPED_TRACE(full_mapping ? "full mapping" : "no full mapping");
        {
            QRYShm shm;
            ASSERT_TRUE(shm.Attach(path.c_str(), false, true, false, full_mapping, 8, 4, 32, 128));
            ASSERT_TRUE(SetText(shm, "kept", full_mapping ? "mapped" : "written"));
        }  // the destructor detaches
        // The reader attaches without create, so the data can only come from the file the closed
        // writer left.
        QRYShm reader;
        ASSERT_TRUE(reader.Attach(path.c_str(), true, false, false, false, 8, 4, 32, 128));
        EXPECT_EQ(GetText(reader, "kept"), full_mapping ? "mapped" : "written");
        EXPECT_FALSE(SetText(reader, "kept", "changed"));
        // The refused set must leave the old value readable.
        EXPECT_EQ(GetText(reader, "kept"), full_mapping ? "mapped" : "written");
        EXPECT_TRUE(reader.Detach(0));
        EXPECT_TRUE(fs::exists(path));
    }
}

TEST(QuarryFile, TemporaryFileIsRemovedOnDetach)
{
    TempDir dir;
    const std::string path = dir.File("temp.qry");
    QRYShm shm;
    ASSERT_TRUE(shm.Attach(path.c_str(), false, true, true, true, 8, 4, 32, 128));
    ASSERT_TRUE(SetText(shm, "k", "v"));
    // The file is first seen to exist, so that the empty directory after the detach means it was
    // removed and not that it was never made.
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_TRUE(shm.Detach(0));
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the store file and its lock file are gone";
}

TEST(QuarryFile, GrowsBeyondItsInitialMapSize)
{
    TempDir dir;
    const std::string path = dir.File("grow.qry");
    QRYShm shm;
    // The smallest geometry gives the smallest map (1 MiB); 8 MiB of values must still fit.
    ASSERT_TRUE(shm.Attach(path.c_str(), false, true, false, true, 1, 0, 1, 64));
    // 128 values of 64 KiB make the 8 MiB. The index appended to each one makes a value returned
    // for the wrong key visible.
    const std::string chunk(64 * 1024, 'g');
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(SetText(shm, "chunk" + std::to_string(i), chunk + std::to_string(i))) << i;
    }
    for (int i = 0; i < 128; i += 9) {
        EXPECT_SAME_BYTES(chunk + std::to_string(i), GetText(shm, "chunk" + std::to_string(i)));
    }
    // Reopened read-only with the same small geometry, the grown file is read whole.
    ASSERT_TRUE(shm.Detach(0));
    // The same handle is used again, now read-only. This time all 128 values are read, where the
    // writer above checked every ninth.
    ASSERT_TRUE(shm.Attach(path.c_str(), true, false, false, false, 1, 0, 1, 64));
    for (int i = 0; i < 128; ++i) {
        ASSERT_SAME_BYTES(chunk + std::to_string(i), GetText(shm, "chunk" + std::to_string(i))) << i;
    }
}

TEST(QuarryFile, KeysLongerThanTheFileFormatAllows)
{
    TempDir dir;
    const std::string path = dir.File("long.qry");
    QRYShm shm;
    ASSERT_TRUE(shm.Attach(path.c_str(), false, true, false, true, 8, 4, 32, 128));
    // Around the file format's key limit (511 bytes), and long keys sharing a long head.
    const std::string head(600, 'p');
    // 510 and 511 bytes are within the file format's limit and 512 is the first length beyond it.
    const std::vector<std::string> keys = {
        std::string(510, 'a'), std::string(511, 'a'), std::string(512, 'a'), head + "/one", head + "/two",
        std::string(4000, 'z'),
    };
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(SetText(shm, keys[i], "value" + std::to_string(i))) << keys[i].size();
    }
    // Replacing the "/one" key must not touch "/two", which the loop below still expects to hold
    // "value4".
    ASSERT_TRUE(SetText(shm, keys[3], "replaced"));
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(GetText(shm, keys[i]), i == 3 ? "replaced" : "value" + std::to_string(i)) << keys[i].size();
    }
    // A key that shares the long head but was never stored must not be taken for one of the other
    // two.
    EXPECT_EQ(GetText(shm, head + "/three"), "<missing>");
    ASSERT_TRUE(shm.Detach(0));
    ASSERT_TRUE(shm.Attach(path.c_str(), true, false, false, false, 8, 4, 32, 128));
    // The 4000-byte key is found after a new attach, so whatever a long key needs is kept in the
    // file and not in the handle.
    EXPECT_EQ(GetText(shm, keys[5]), "value5");
}

// Writes go to the library's own stream only when its error bit is set.
TEST(QuarryDebug, ErrorsGoToTheLibraryStreamByItsOwnMode)
{
    // The mode and stream are globals of the library, so the old values are saved here and put
    // back for the tests that follow.
    int saved_mode = quarry::debug_mode;
    FILE* saved_fp = quarry::qry_dbg_fp;
    struct Case {
        int mode;
        bool written;
    };
    const Case cases[] = {{quarry::QRY_DBG_SILENT, false},
                          {quarry::QRY_DBG_ERR, true},
                          {quarry::QRY_DBG_DUMP, true}};
    for (const auto& c : cases) {
        FILE* stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        quarry::debug_mode = c.mode;
        quarry::qry_dbg_fp = stream;
        QRYShm shm;
        // Zero mask bits are refused, which makes this attach a simple way to produce one error
        // message.
        EXPECT_FALSE(shm.Attach(nullptr, false, true, false, true, 0, 4, 32, 128));
        // The globals are restored before the stream is closed and before the checks, so the
        // library does not keep a pointer to a closed file.
        quarry::debug_mode = saved_mode;
        quarry::qry_dbg_fp = saved_fp;
        std::string text(4096, '\0');
        // The stream was just written, so it must be repositioned before it can be read. The
        // buffer is then cut to the number of bytes read.
        rewind(stream);
        text.resize(fread(text.data(), 1, text.size(), stream));
        fclose(stream);
        if (c.written) {
            // rfind with position 0 can match only at the start, so this checks the prefix. The
            // count of line breaks below requires exactly one message.
            EXPECT_EQ(text.rfind("[ERR] ", 0), 0u) << text;
            EXPECT_NE(text.find("mask bits(0)"), std::string::npos) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

TEST(QuarryTransDynLib, RefusesMissingPluginsAndTransactionsWithout)
{
    QRYTransDynLib* lib = QRYTransDynLib::get();
    ASSERT_NE(lib, nullptr);
    // The loader is a single shared object, so what one caller loads or unloads is seen by the
    // others.
    EXPECT_EQ(lib, QRYTransDynLib::get());
    // A name nobody has, a path that does not exist, and a real library without the functions.
    for (const char* path : {"libquarry-no-such-plugin.so.9", "/nonexistent/libqryrelay.so.1", "libm.so.6"}) {
        EXPECT_FALSE(lib->Load(path)) << path;
        EXPECT_FALSE(lib->IsLoaded()) << path;
        EXPECT_EQ(lib->Version(), nullptr) << path;
    }
    EXPECT_TRUE(lib->Unload()) << "nothing loaded is nothing to unload";

    QRYShm shm;
    const char parameter[] = "conf";
    // The same call is made twice, before and after the attach, so each of the two conditions, an
    // attached store and a loaded plug-in, is seen to be required.
    EXPECT_FALSE(shm.Transaction(true, nullptr, nullptr, 0, Bytes(parameter), sizeof(parameter), nullptr))
        << "not attached";
    ASSERT_TRUE(shm.Attach(nullptr, false, true, false, true, 8, 4, 32, 128));
    EXPECT_FALSE(shm.Transaction(true, nullptr, nullptr, 0, Bytes(parameter), sizeof(parameter), nullptr))
        << "no plug-in loaded";
    EXPECT_FALSE(shm.IsTransaction());
    EXPECT_TRUE(SetText(shm, "k", "v")) << "a store without transaction still stores";
}

TEST(QuarryTransDynLib, ThreadCountAndDepthAreChecked)
{
    // The accepted range is 1 to QRY_MAX_TRANS_THREADS. These values lie just below it, further
    // below, and one above it.
    for (int count : {0, -1, QRYShm::QRY_MAX_TRANS_THREADS + 1}) {
        EXPECT_FALSE(QRYShm::SetTransThreadPool(count)) << count;
    }
    // The queue depth must be at least 1, and the calls below accept both that minimum and 1024.
    // Neither setting needs a handle.
    EXPECT_FALSE(QRYShm::SetTransQueueDepth(0));
    EXPECT_TRUE(QRYShm::SetTransThreadPool(QRYShm::QRY_MAX_TRANS_THREADS));
    EXPECT_TRUE(QRYShm::SetTransThreadPool(1));
    EXPECT_TRUE(QRYShm::SetTransQueueDepth(1));
    EXPECT_TRUE(QRYShm::SetTransQueueDepth(1024));
}

TEST(QuarryVersion, NamesTheLibrary)
{
    EXPECT_NE(std::string(qry_trans_version()).find("quarry"), std::string::npos);
    FILE* stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    // The version text is written to a stream, so it is captured in a temporary file and read
    // back. It must name the library first and mention LMDB, the storage library, somewhere after
    // it.
    qry_print_version(stream);
    std::string text(4096, '\0');
    rewind(stream);
    text.resize(fread(text.data(), 1, text.size(), stream));
    fclose(stream);
    EXPECT_EQ(text.rfind("quarry Version ", 0), 0u) << text;
    EXPECT_NE(text.find("LMDB"), std::string::npos) << text;
}

}  // namespace
