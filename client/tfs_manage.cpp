// The transfer manager: start-up steps, the write path into the buffers, sending due lines,
// the time-up worker and the end processing.
#include "client/tfs_manage.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/tfs_conf_report.h"
#include "base/tfs_dbg.h"
#include "base/tfs_util.h"
#include "client/tfs_dispatch.h"
#include "client/tfs_wbuf.h"
#include "ext/corvex/cvx_config.h"
#include "ext/corvex/cvx_local.h"
#include "ext/grapnel/grapnel.h"
#include "lib/tfs_transfer.h"

extern char** environ;

namespace {

std::string& mount_point_storage() {
    static std::string path;
    return path;
}

// One time-up tick: 100 ms.
constexpr long kTimeupTickNs = 100L * 1000 * 1000;

// How often a sender that waits for room in the store looks whether another file waits for
// a sender.
constexpr long kSenderYieldCheckMs = 10;

// How long a sender waits before it takes a file's lines out, while no other file waits for a
// sender; the write that finds kLingerBytes queued (below kSendQueueBytes, where writes send
// themselves) ends the wait. The writes that come meanwhile only queue
// their lines (the sender holds the file's send turn), so they wake nobody, and one value
// carries what would have been several, each of which woke the store's transaction thread,
// the relay's I/O thread and the nodes in turn (bench/pipeline/FINDINGS.md). A line leaves
// that much later. The one wake-up of a sender is then shared by the writes of the wait,
// which is why a write of a single short line is left to a sender too: without the wait,
// waking a sender for it cost the writer as much as the set it spared. 1 ms and 192 KiB
// against the 0.2 ms and 64 KiB before: the chain's wake-ups per line fell fivefold for
// one-line writes and threefold for 40-line ones (bench/pipeline/FINDINGS.md).
constexpr long kSendLingerNs = 1000L * 1000;
constexpr size_t kLingerBytes = 192 * 1024;

// How long the end processing gives the transfer to take what is queued (and what the end
// itself sends) before it gives the rest up: a network that takes nothing must not hold the
// stop for ever. The plug-in's own stop comes on top (qryrelay.h).
constexpr long kStopTransferLimitMs = 5000;

bool sleep_one_tick() {
    struct timespec ts = {0, kTimeupTickNs};
    while (nanosleep(&ts, &ts) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Makes `path` exclusively, refusing whatever is there; the descriptor is closed at once.
bool create_exclusive(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        TFSERR("Could not create file(%s) exclusively by errno(%d).", path.c_str(), errno);
        return false;
    }
    close(fd);
    return true;
}

// Removes an old file of this process's name, but only a regular file that this user owns;
// a symbolic link, anything non-regular or a file of another owner is left and refused.
bool remove_own_regular_file(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        TFSERR("Could not get status of file(%s) by errno(%d).", path.c_str(), errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        TFSERR("File(%s) is a symbolic link, refuse to use it.", path.c_str());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        TFSERR("File(%s) is not a regular file, refuse to use it.", path.c_str());
        return false;
    }
    if (st.st_uid != geteuid()) {
        TFSERR("File(%s) is owned by another user(%d), refuse to use it.", path.c_str(),
               static_cast<int>(st.st_uid));
        return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        TFSERR("Could not remove file(%s) by errno(%d).", path.c_str(), errno);
        return false;
    }
    return true;
}

}  // namespace

// A call that uses rules is inside while this lives; ok() is false once Clean has begun.
struct TfsManage::CallGuard {
    explicit CallGuard(TfsManage* manager) : manager_(manager), ok_(manager->EnterCall()) {}
    ~CallGuard() {
        if (ok_) manager_->LeaveCall();
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    bool ok() const { return ok_; }

private:
    TfsManage* manager_;
    bool ok_;
};

TfsManage::TfsManage() = default;

TfsManage::~TfsManage() { Clean(); }

bool TfsManage::SetMountPoint(const char* path) {
    if (path == nullptr || path[0] != '/') {
        TFSERR("path(%s) does not mount point.", path ? path : "null");
        return false;
    }
    mount_point_storage() = path;
    tfs_set_mount_point_text(path);
    return true;
}

const std::string& TfsManage::GetMountPoint() { return mount_point_storage(); }

bool TfsManage::EnterCall() {
    // Count first, then look at the flag: Clean sets the flag first, then waits for the
    // count, so a call either sees the flag or is counted before Clean looks (both seq_cst).
    calls_inside_.fetch_add(1);
    if (closing_.load()) {
        calls_inside_.fetch_sub(1);
        return false;
    }
    return true;
}

void TfsManage::LeaveCall() { calls_inside_.fetch_sub(1); }

bool TfsManage::Initialize(const mode_t* pumask, const uid_t* puid, const gid_t* pgid) {
    main_lock_.Lock();
    if (!info_.conf_path.empty()) {
        TFSERR("Already load configuration file, this initializing method must be called "
               "before loading it.");
        main_lock_.Unlock();
        return false;
    }
    mode_t mask;
    if (pumask) {
        mask = *pumask & 0777;
    } else {
        mask = umask(0);
        umask(mask);
    }
    uid_ = puid ? *puid : getuid();
    gid_ = pgid ? *pgid : getgid();

    const mode_t allowed = static_cast<mode_t>(~mask) & 0777;
    default_file_mode_ = S_IFREG | (0666 & allowed);
    mode_t dir = S_IFDIR | (0677 & allowed) | S_IXUSR;
    if (allowed & (S_IRGRP | S_IWGRP)) dir |= S_IXGRP;
    if (allowed & (S_IROTH | S_IWOTH)) dir |= S_IXOTH;
    default_dir_mode_ = dir;

    permissions_ready_ = true;
    main_lock_.Unlock();
    return true;
}

std::string TfsManage::ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

int TfsManage::RunShellBackground(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    // The calling thread blocks signals (the stop signals, SIGPIPE, SIGCHLD) and SIGPIPE is
    // ignored process-wide; the shell and what it starts get a clean slate, so that corvex
    // can be stopped with TERM and sees its broken pipes.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Only the standard descriptors reach the shell: the FUSE device, the store's file and
    // whatever else this process holds without close-on-exec must not live on in corvex or
    // in the unmount command.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // The shell only starts its command in the background and ends. The plug-in manager's
    // watch thread reaps every child of this process and may collect the shell before we do;
    // then its status is unknown, but it did start, which is all that is judged.
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, __WALL);
    } while (got < 0 && errno == EINTR);
    if (got != pid) return 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string TfsManage::CorvexExecutable() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        size_t slash = dir.rfind('/');
        if (slash != std::string::npos) {
            std::string candidate = dir.substr(0, slash + 1) + "corvex";
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    return "corvex";
}

std::string TfsManage::TemporaryStorePath() {
    return "/tmp/tidefs_" + std::to_string(static_cast<long>(getpid())) + ".qry";
}

bool TfsManage::PrepareTemporaryStoreFile(const std::string& path) {
    // The store keeps its lock beside the file; both names are made by us, exclusively, so
    // that nothing planted under a predictable /tmp name is ever opened.
    const std::string lock_path = path + "-lock";
    if (!remove_own_regular_file(path) || !remove_own_regular_file(lock_path)) return false;
    if (!create_exclusive(path)) return false;
    if (!create_exclusive(lock_path)) {
        unlink(path.c_str());
        return false;
    }
    return true;
}

void TfsManage::StartCorvex(bool run_corvex, const char* corvex_log) {
    if (!run_corvex) return;
    const std::string log = (corvex_log && *corvex_log) ? corvex_log : "/dev/null";
    const std::string command = ShellQuote(CorvexExecutable()) + " -conf " +
                                ShellQuote(info_.conf_path) + " -d silent >> " +
                                ShellQuote(log) + " 2>&1 &";
    int result = RunShellBackground(command);
    TFSMSG("run corvex slave process with conf file(%s), the result is %d. sleep 1 second.",
           info_.conf_path.c_str(), result);
    sleep(1);
}

std::string TfsManage::DescribeNodeFailure(bool run_corvex, const char* corvex_log) const {
    const std::string& conf = info_.conf_path;
    CvxNodeConfig node;
    std::string why;
    if (!LoadCvxNodeConfig(conf.c_str(), node, why)) {
        return "The transfer needs the CORVEX section of the configuration: " + why;
    }
    if (node.mode != CVX_MODE_SLAVE) {
        return std::string("The CORVEX section has MODE ") + CvxModeName(node.mode) +
               ", but tidefs sends through a SLAVE node: give this host a SLAVE section.";
    }
    const bool is_file = !conf.empty() && conf[0] != '{' && conf[0] != '[';
    const std::string start = is_file ? "corvex -conf " + ShellQuote(conf)
                                      : std::string("corvex -conf FILE (a file holding this "
                                                    "CORVEX section)");
    if (cvx_probe_lock(node.lock, why) == CVX_LOCK_HELD) {
        return "The corvex SLAVE node of LOCAL socket(" + node.local +
               ") runs, but did not take tidefs: see its log (it was started with \"" + start +
               "\"?).";
    }
    if (run_corvex) {
        const std::string log = (corvex_log && *corvex_log) ? corvex_log : "/dev/null";
        return "The corvex SLAVE node started by enable_run_corvex for LOCAL socket(" +
               node.local + ") is not running (" + why + "): see its output in " + log +
               " (-o corvexlog=FILE), or start it by hand with \"" + start + "\".";
    }
    return "No corvex SLAVE node runs for LOCAL socket(" + node.local + ") (" + why +
           "): start it first with \"" + start + "\" (or mount with -o enable_run_corvex).";
}

bool TfsManage::AttachStore() {
    const char* file = nullptr;
    bool temporary = false;
    bool full_mapping = true;
    std::string temp_path;
    if (info_.is_memory) {
        file = nullptr;
    } else if (!info_.qry_file.empty()) {
        if (info_.qry_init && !remove_exist_file(info_.qry_file.c_str())) {
            TFSERR("Found file(%s), but could not initialize it.", info_.qry_file.c_str());
            return false;
        }
        file = info_.qry_file.c_str();
        full_mapping = info_.qry_fullmap;
    } else {
        temp_path = TemporaryStorePath();
        if (!PrepareTemporaryStoreFile(temp_path)) {
            TFSERR("Found temporary file(%s), but could not initialize it.", temp_path.c_str());
            return false;
        }
        file = temp_path.c_str();
        temporary = true;
        full_mapping = info_.qry_fullmap;
    }
    if (!store_.Attach(file, false, true, temporary, full_mapping, info_.qry_maskbit,
                       info_.qry_cmaskbit, info_.qry_maxele,
                       static_cast<size_t>(info_.qry_pagesize))) {
        if (temporary) {
            unlink(temp_path.c_str());
            unlink((temp_path + "-lock").c_str());
        }
        return false;
    }
    return true;
}

bool TfsManage::Initialize(const char* conf, bool run_corvex, const char* corvex_log) {
    main_lock_.Lock();
    if (!fd_cache_.Initialize()) {
        TFSERR("Could not initialize fd cache object.");
        main_lock_.Unlock();
        return false;
    }
    // The start makes every output's directories; one removed later, before its file was
    // first written, is made again by the write rather than losing its lines.
    fd_cache_.MakeMissingDirectories(true);
    const std::string& mount = GetMountPoint();
    if (!plugin_man_.Initialize(&fd_cache_, mount.empty() ? nullptr : mount.c_str())) {
        TFSERR("Could not initialize plugin manager.");
        main_lock_.Unlock();
        return false;
    }
    if (!permissions_ready_) {
        TFSERR("Not initialized permission datas, Must initialize those before this methods.");
        main_lock_.Unlock();
        return false;
    }
    start_error_.clear();
    info_.output_error.clear();
    // Sections and keys that nothing reads are logged as warnings the operator sees.
    TfsConfReport report(false);
    TfsConfReportScope report_scope(&report);
    if (!info_.Load(conf, default_file_mode_, default_dir_mode_, uid_, gid_, &plugin_man_)) {
        TFSERR("Something error occurred in loading configuration(%s).", conf ? conf : "null");
        start_error_ = info_.output_error;
        main_lock_.Unlock();
        return false;
    }
    if (tfs_dbg_mode == TFSDBG_DUMP) {
        info_.Dump();
    }
    plugin_man_.SetStopWaitLimit(static_cast<long>(info_.plugin_stop_wait_sec) * 1000L);
    if ((trans_line_count != 0 || trans_time_up > 0) && !worker_started_) {
        worker_running_ = true;
        int rc = pthread_create(&worker_thread_, nullptr, TimeupWorkerProc, this);
        if (rc != 0) {
            TFSERR("Failed to create timeup thread(return code = %d).", rc);
            worker_running_ = false;
            main_lock_.Unlock();
            return false;
        }
        worker_started_ = true;
    }
    StartCorvex(run_corvex, corvex_log);

    if (!QRYShm::SetTransThreadPool(info_.dtor_thread_count)) {
        TFSERR("Failed to set transaction thread pool(count=%d).", info_.dtor_thread_count);
        info_.Clean();
        main_lock_.Unlock();
        return false;
    }
    if (!AttachStore()) {
        TFSERR("Could not build internal quarry file(memory) for tidefs.");
        info_.Clean();
        main_lock_.Unlock();
        return false;
    }
    const std::string plugin_path = info_.dtor_plugin_path;
    if (!plugin_loaded_) {
        if (!QRYTransDynLib::get()->Load(plugin_path.c_str())) {
            TFSERR("Could not load %s transaction plugin.", plugin_path.c_str());
            main_lock_.Unlock();
            store_.Detach(0);
            info_.Clean();
            return false;
        }
        plugin_loaded_ = true;
    }

    bool ok = true;
    const time_t expire = static_cast<time_t>(info_.expire_sec);
    if (!store_.Transaction(true, nullptr, nullptr, 0,
                            reinterpret_cast<const unsigned char*>(info_.conf_path.c_str()),
                            info_.conf_path.size() + 1, info_.expire_sec > 0 ? &expire : nullptr)) {
        TFSERR("Could not enable %s transaction plugin.", plugin_path.c_str());
        TFSERR("Please check corvex slave process running, if it does not run, tidefs can not "
               "run.");
        start_error_ = DescribeNodeFailure(run_corvex, corvex_log);
        TFSERR("%s", start_error_.c_str());
        ok = false;
    } else if (!plugin_man_.RunPlugins(true)) {
        TFSERR("Could not run plugin child process.");
        ok = false;
    }
    if (!ok) {
        main_lock_.Unlock();
        QRYTransDynLib::get()->Unload();
        plugin_loaded_ = false;
        store_.Detach(0);
        info_.Clean();
        return false;
    }
    if (!StartSenders()) {
        TFSWAN("No sender thread could start: every write sends its lines itself, which "
               "makes writers wait for the store and the output files.");
    }
    main_lock_.Unlock();
    return true;
}

bool TfsManage::StartSenders() {
    if (senders_on_.load() || !senders_.empty()) return true;
    {
        std::lock_guard<std::mutex> hold(send_mutex_);
        send_stop_ = false;
    }
    for (int i = 0; i < kSenderThreads; ++i) {
        pthread_t thread;
        int rc = pthread_create(&thread, nullptr, SenderProc, this);
        if (rc != 0) {
            TFSERR("Failed to create sender thread(%d of %d) (return code = %d).", i + 1,
                   kSenderThreads, rc);
            break;
        }
        senders_.push_back(thread);
    }
    if (senders_.empty()) return false;
    senders_on_.store(true);
    return true;
}

void TfsManage::StopSenders() {
    // No write leaves its lines to the senders from here on; what is on their list is sent
    // before they end (a sender that puts a file back on the list takes it again itself).
    senders_on_.store(false);
    {
        std::lock_guard<std::mutex> hold(send_mutex_);
        send_stop_ = true;
    }
    send_ready_.notify_all();
    for (pthread_t thread : senders_) {
        int rc = pthread_join(thread, nullptr);
        if (rc != 0) {
            TFSERR("Failed to wait for a sender thread to end (return code = %d), but "
                   "continue...", rc);
        }
    }
    senders_.clear();
}

bool TfsManage::LeaveToSender(TfsWriteBuff* buffer) {
    // Queued or being sent: that send takes these lines too, and nobody needs waking.
    if (buffer->SendTurnHeld()) return true;
    // A sender sleeps and no other file waits: it takes this write's lines and those of the
    // writes during its wait (kSendLingerNs).
    if (send_waiting_.load() == 0 && send_awake_.load() < kSenderThreads) return true;
    // Otherwise the write sends its file itself, as many writes at once do when the senders
    // are busy with other files, rather than queue behind them.
    return false;
}

void TfsManage::ScheduleSend(TfsWriteBuff* buffer) {
    if (!buffer->TakeSendTurn()) return;  // queued or being sent: that send takes these lines
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(send_mutex_);
        send_list_.push_back(buffer);
        send_waiting_.store(send_list_.size());
        wake = send_idle_ > 0;
    }
    // Only a sender that sleeps needs the wake-up; a busy one looks at the list again first.
    if (wake) send_ready_.notify_one();
}

bool TfsManage::SenderShouldYield(void* param) {
    return static_cast<TfsManage*>(param)->send_waiting_.load() > 0;
}

void TfsManage::SendQueued(TfsWriteBuff* buffer) {
    static const TfsWriteBatch kNoBatch;  // the sender has no write of its own to add
    const QRYWaitStop yield = {SenderShouldYield, this, kSenderYieldCheckMs};
    static_assert(kLingerBytes < kSendQueueBytes, "the wait must end before writes send themselves");
    // While a file keeps bringing lines and no other file waits, its sender stays with it: it
    // waits, sends, and waits again, holding the send turn throughout, so the writes of a
    // stream find the turn held and never wake a sender. The turn goes back once a wait
    // brought nothing, or to the end of the list when another file waits.
    bool requeue = false;   // back to the senders' list, behind the files that wait
    bool stranded = false;  // lines left queued that no value could be built for
    for (;;) {
        if (send_waiting_.load() == 0 && !closing_.load()) {
            buffer->Linger(kSendLingerNs, kLingerBytes);
        }
        bool sent = false;
        bool interrupted = false;
        {
            // As in CheckPush: take-out and dispatch under the buffer's delivery mutex.
            std::lock_guard<TfsDeliveryMutex> delivery(buffer->DeliveryMutex());
            static thread_local TfsLineQueue taken;   // keeps the block of the last send
            tfs_value* value = buffer->TakeoutValue(taken, kNoBatch, info_.compact_transfer);
            if (value != nullptr) {
                const bool ok = Processing(&info_, &store_, value, buffer->GetRule(), &fd_cache_,
                                           &plugin_man_, &yield, &interrupted);
                free(value);
                if (interrupted) {
                    // The store is full and another file waits: these lines go back in front
                    // and the file to the end of the list.
                    buffer->PutBack(taken);
                } else {
                    taken.Clear();
                    if (!ok) TFSERR("Something error occurred during processing, skip it.");
                }
                sent = true;
            } else {
                // Nothing queued (the wait brought nothing, or another sender took it), or no
                // memory for the value: those lines stay for the next write, the time-up worker
                // or the close, rather than this sender trying again at once.
                stranded = buffer->LineCount() > 0;
            }
        }
        if (!sent) break;
        if (interrupted || send_waiting_.load() > 0 || closing_.load()) {
            requeue = true;
            break;
        }
    }
    // Lines queued after the last take-out were left to this turn by their writes.
    if (buffer->ReleaseSendTurn() && (requeue || !stranded)) ScheduleSend(buffer);
}

void* TfsManage::SenderProc(void* param) {
    pthread_setname_np(pthread_self(), "tfs-send");   // as top -H and ps -L show it
    TfsManage* manager = static_cast<TfsManage*>(param);
    manager->send_awake_.fetch_add(1);
    std::unique_lock<std::mutex> hold(manager->send_mutex_);
    for (;;) {
        ++manager->send_idle_;
        manager->send_awake_.fetch_sub(1);
        manager->send_ready_.wait(hold, [manager] {
            return !manager->send_list_.empty() || manager->send_stop_;
        });
        manager->send_awake_.fetch_add(1);
        --manager->send_idle_;
        if (manager->send_list_.empty()) break;  // stopping, and nothing is left to send
        TfsWriteBuff* buffer = manager->send_list_.front();
        manager->send_list_.pop_front();
        manager->send_waiting_.store(manager->send_list_.size());
        // send_mutex_ is a leaf: never held while a buffer's locks are taken.
        hold.unlock();
        manager->SendQueued(buffer);
        hold.lock();
    }
    return nullptr;
}

bool TfsManage::Push(const char* data, size_t length, tfs_rule* rule, pid_t pid) {
    return PushWrite(data, length, rule, pid, nullptr) == TfsPushResult::taken;
}

TfsPushResult TfsManage::PushWrite(const char* data, size_t length, tfs_rule* rule, pid_t pid,
                                   const QRYWaitStop* wait_stop) {
    if (wait_stop == nullptr) {
        return PushAlways(data, length, rule, pid) ? TfsPushResult::taken : TfsPushResult::failed;
    }
    CallGuard guard(this);
    if (!guard.ok() || rule == nullptr) {
        TFSERR("Failed to push data(%p) length(%zu) for pid(%d), fh(0x%lx).",
               static_cast<const void*>(data), length, static_cast<int>(pid),
               reinterpret_cast<unsigned long>(rule));
        return TfsPushResult::failed;
    }
    TfsWriteBuff* buffer = FindOrMakeBuffer(rule);
    // One FUSE thread serves one request at a time, so the thread's own batch is free here;
    // reused write after write, it allocates nothing once warm.
    static thread_local TfsWriteBatch batch;
    // Lines that only go to a local target and fall due at once need no records: the batch
    // keeps them as they leave (direct form, tfs_wbuf.h) and this write delivers them below.
    batch.SetDirect(DeliversDirect(rule));
    if (buffer == nullptr || !buffer->PushData(data, length, info_.binary_transfer, pid, &batch)) {
        // As without a stop: the lines completed before the failure stay queued.
        if (buffer) buffer->CommitBatch(batch);
        TFSERR("Failed to push data(%p) length(%zu) for pid(%d), fh(0x%lx).",
               static_cast<const void*>(data), length, static_cast<int>(pid),
               reinterpret_cast<unsigned long>(rule));
        return TfsPushResult::failed;
    }
    if (!buffer->IsPushable(&batch)) {
        buffer->CommitBatch(batch);  // not due yet: the lines wait in the queue, taken
        return TfsPushResult::taken;
    }
    // Due, the file only transfers and its queue is short: a sender sends it when one can
    // take it without delay (see Senders in tfs_manage.h). A file with a local output or a
    // plug-in is sent by its writes: a write that completes lines has delivered them there
    // when it returns, and a plug-in that reads slowly holds its own writers, not a sender.
    // Once the end processing has begun, writes send themselves again, so that a write whose
    // lines the end could not send fails.
    if (senders_on_.load() && rule->is_transfer && rule->plugin == nullptr &&
        rule->output_path.empty() && !closing_.load() &&
        buffer->QueuedBytes() < kSendQueueBytes && LeaveToSender(buffer)) {
        buffer->CommitBatch(batch);
        if (buffer->QueuedBytes() >= kLingerBytes) buffer->EndLinger();
        ScheduleSend(buffer);
        return TfsPushResult::taken;
    }

    // Due: this write sends the queue and its own lines itself, under the delivery mutex as
    // every sender does (lock order as in CheckPush). Both waits on the way, for the mutex
    // (another sender of this file may be held up) and for room in the store's queue, ask
    // wait_stop; when it says stop, the write's lines have reached no destination, so they
    // are withdrawn and the caller reports that nothing of the write was taken.
    std::unique_lock<TfsDeliveryMutex> delivery(buffer->DeliveryMutex(), std::defer_lock);
    const auto period = std::chrono::milliseconds(wait_stop->period_ms > 0 ? wait_stop->period_ms : 1);
    while (!delivery.try_lock_for(period)) {
        if (wait_stop->stop(wait_stop->arg)) {
            buffer->WithdrawBatch(batch);
            TFSMSG("A write(length=%zu) of pid(%d) was interrupted while another sender of "
                   "fh(0x%lx) was held up; none of its bytes were taken.",
                   length, static_cast<int>(pid), reinterpret_cast<unsigned long>(rule));
            return TfsPushResult::withdrawn;
        }
    }
    static thread_local TfsLineQueue taken;   // as in SendQueued
    if (batch.Direct()) {
        // The queued lines and this write's in one delivery, without a value: nothing of it
        // waits for the store, so nothing here can be withdrawn any more.
        buffer->TakeQueued(taken);
        if (taken.Empty() && batch.Size() == 0) {
            buffer->CommitBatch(batch);  // another sender took the queue first
            return TfsPushResult::taken;
        }
        const bool delivered = DeliverLocal(&info_, taken, batch.DirectData(),
                                            batch.DirectBytes(), batch.Size(),
                                            batch.DirectRecordBytes(), rule, &fd_cache_,
                                            &plugin_man_);
        taken.Clear();
        buffer->SentBatch(batch);
        return SentOutcome(delivered, rule, pid);
    }
    tfs_value* value = buffer->TakeoutValue(taken, batch, info_.compact_transfer);
    if (value == nullptr && batch.Size() == 0) {
        // Another sender took the queue first; what this write brought (part of a line) stays.
        buffer->CommitBatch(batch);
        return TfsPushResult::taken;
    }
    if (value == nullptr) {
        // No memory for the value: the queue is as it was, and this write takes nothing.
        buffer->WithdrawBatch(batch);
        TFSERR("Could not build the value of fh(0x%lx) for pid(%d); the write fails.",
               reinterpret_cast<unsigned long>(rule), static_cast<int>(pid));
        return TfsPushResult::failed;
    }
    bool interrupted = false;
    const bool result = Processing(&info_, &store_, value, rule, &fd_cache_, &plugin_man_,
                                   wait_stop, &interrupted);
    free(value);
    if (interrupted) {
        // The lines of earlier writes go back to the front of the queue for the next sender;
        // this write's own are withdrawn.
        buffer->PutBack(taken);
        buffer->WithdrawBatch(batch);
        TFSMSG("A write(length=%zu) of pid(%d) was interrupted while the transfer had no "
               "room; none of its bytes were taken.",
               length, static_cast<int>(pid));
        return TfsPushResult::withdrawn;
    }
    taken.Clear();
    buffer->SentBatch(batch);
    return SentOutcome(result, rule, pid);
}

// What a write whose lines were handed on tells its caller. A failed delivery fails the write
// only during the end processing, when nothing can retry it; otherwise the lines are skipped
// with a log line. Logged as PushWrite, whose step this is.
TfsPushResult TfsManage::SentOutcome(bool delivered, const tfs_rule* rule, pid_t pid) const {
    if (!delivered) {
        if (closing_.load()) {
            TFSERR_AS("PushWrite",
                      "The end processing could not send the lines of fh(0x%lx) for pid(%d); "
                      "the write fails.",
                      reinterpret_cast<unsigned long>(rule), static_cast<int>(pid));
            return TfsPushResult::failed;
        }
        TFSERR_AS("PushWrite", "Something error occurred during processing, skip it.");
    }
    return TfsPushResult::taken;
}

bool TfsManage::DeliversDirect(const tfs_rule* rule) const {
    return !info_.binary_transfer && trans_line_count <= 0 && !rule->is_transfer &&
           (rule->plugin != nullptr || !rule->output_path.empty());
}

TfsWriteBuff* TfsManage::FindOrMakeBuffer(tfs_rule* rule) {
    grapnel::SpinLockGuard hold(map_lock_);
    auto it = buffer_map_.find(rule);
    if (it != buffer_map_.end() && it->second != nullptr) return it->second;
    TfsWriteBuff* buffer = new (std::nothrow) TfsWriteBuff(this, rule);
    if (buffer) buffer_map_[rule] = buffer;
    return buffer;
}

bool TfsManage::PushAlways(const char* data, size_t length, tfs_rule* rule, pid_t pid) {
    CallGuard guard(this);
    if (!guard.ok() || rule == nullptr) {
        TFSERR("Failed to push data(%p) length(%zu) for pid(%d), fh(0x%lx).",
               static_cast<const void*>(data), length, static_cast<int>(pid),
               reinterpret_cast<unsigned long>(rule));
        return false;
    }
    TfsWriteBuff* buffer = FindOrMakeBuffer(rule);
    if (buffer == nullptr ||
        !buffer->PushData(data, length, info_.binary_transfer, pid)) {
        TFSERR("Failed to push data(%p) length(%zu) for pid(%d), fh(0x%lx).",
               static_cast<const void*>(data), length, static_cast<int>(pid),
               reinterpret_cast<unsigned long>(rule));
        return false;
    }
    if (!CheckPush(buffer, rule, false)) {
        if (closing_.load()) {
            // The end processing gave up on these lines (see Clean): the writer must not
            // take them for delivered.
            TFSERR("The end processing could not send the lines of fh(0x%lx) for pid(%d); "
                   "the write fails.",
                   reinterpret_cast<unsigned long>(rule), static_cast<int>(pid));
            return false;
        }
        TFSERR("Something error occurred during pop and writing. but return true from this "
               "method.");
    }
    return true;
}

bool TfsManage::CheckPush(TfsWriteBuff* buffer, tfs_rule* rule, bool force) {
    if (buffer == nullptr) return true;
    if (!force && !buffer->IsPushable()) return true;
    // The buffer's delivery mutex from the take-out through the dispatch: two senders of one
    // file deliver their values in the order they took them, so each writer's lines reach
    // the output in the order written. Lock order: the buffer-map lock (CloseAll holds it
    // here; Push and Close do not), then this mutex, then the buffer's spin locks and what
    // Processing takes (plug-in manager, cache, file lock, the rule's leaf attribute lock).
    // None of those ever waits for this mutex or the map lock, and the rule-table lock is
    // not taken on this path.
    std::lock_guard<TfsDeliveryMutex> delivery(buffer->DeliveryMutex());
    tfs_value* value = buffer->TakeoutValue(info_.compact_transfer);
    if (value == nullptr) return true;  // another sender took the lines first
    bool result = Processing(&info_, &store_, value, rule, &fd_cache_, &plugin_man_);
    if (!result) {
        TFSERR("Something error occurred during processing, skip it.");
    }
    free(value);
    return result;
}

bool TfsManage::Flush(tfs_rule* rule, pid_t pid) {
    // The configuration is read inside the guard: Clean resets it once the calls have left.
    CallGuard guard(this);
    if (!guard.ok()) return true;  // the end processing sends everything itself
    if (!info_.binary_transfer) return true;
    return CloseInside(rule, pid);
}

bool TfsManage::Close(tfs_rule* rule, pid_t pid) {
    CallGuard guard(this);
    if (!guard.ok()) return true;  // the end processing sends everything itself
    return CloseInside(rule, pid);
}

bool TfsManage::CloseInside(tfs_rule* rule, pid_t pid) {
    TfsWriteBuff* buffer = nullptr;
    {
        grapnel::SpinLockGuard hold(map_lock_);
        auto it = buffer_map_.find(rule);
        if (it == buffer_map_.end()) return true;
        buffer = it->second;
        if (buffer == nullptr) {
            buffer_map_.erase(it);
            return true;
        }
    }
    if (!buffer->PushData(nullptr, 0, info_.binary_transfer, pid)) {
        TFSERR("Failed to force push for pid(%d), fh(0x%lx).", static_cast<int>(pid),
               reinterpret_cast<unsigned long>(rule));
        return false;
    }
    if (!CheckPush(buffer, rule, true)) {
        TFSERR("Something error occurred during pop and writing. but return true from this "
               "method.");
    }
    return true;
}

void TfsManage::CloseAll() {
    // Runs after the time-up worker was joined and every call has left (Clean), so no other
    // sender holds a buffer's delivery mutex here; CheckPush takes it under the map lock, in
    // the lock order above, and it is free again before the buffer is destroyed.
    grapnel::SpinLockGuard hold(map_lock_);
    for (auto it = buffer_map_.begin(); it != buffer_map_.end();) {
        TfsWriteBuff* buffer = it->second;
        if (buffer) {
            if (!buffer->PushData(nullptr, 0, info_.binary_transfer, -1)) {
                TFSERR("Failed to force push for all, file handle(0x%lx), but continue...",
                       reinterpret_cast<unsigned long>(it->first));
            }
            if (!CheckPush(buffer, it->first, true)) {
                TFSERR("Something error occurred during pop and writing for file "
                       "handle(0x%lx). but continue...",
                       reinterpret_cast<unsigned long>(it->first));
            }
            delete buffer;
        }
        it = buffer_map_.erase(it);
    }
}

bool TfsManage::UpdateMTime(tfs_rule* rule) {
    CallGuard guard(this);
    if (!guard.ok()) return false;
    return TfsInfo::UpdateMTime(rule);
}

size_t TfsManage::GetBufferCount() {
    grapnel::SpinLockGuard hold(map_lock_);
    return buffer_map_.size();
}

bool TfsManage::Clean() {
    if (end_taken_.test_and_set()) {
        // Every normal stop gets here more than once (the stop thread, then FUSE's destroy
        // callback or the destructor): nothing went wrong, so no error is logged.
        TFSMSG("Already in the end processing.");
        return false;
    }
    bool result = true;

    // From here on no new call may use a rule; wait for the ones inside to leave, so that
    // the configuration's rules can be freed below.
    closing_.store(true);
    // A call may be a write blocked on the full pipe of a plug-in that does not read; from
    // here on such a write gives up once its plug-in has read nothing for a while, so this
    // wait ends (writes to plug-ins that read go on, and so do the ones below).
    plugin_man_.BeginStop();
    // A call may also be a write held in the store's queue by a network that takes nothing:
    // the transfer now has kStopTransferLimitMs to take what is queued and what the end
    // processing still sets. Past that, a set that finds its queue full fails at once (its
    // lines still reach the local outputs, and the write that sent them fails) and the
    // Unload below drops what is left, so neither this wait nor the sends below hang.
    QRYTransDynLib* transfer = QRYTransDynLib::get();
    const uint64_t given_up_before = transfer->GivenUp();
    const uint64_t refused_before = transfer->SendFailures();
    transfer->BeginUnload(kStopTransferLimitMs);
    while (calls_inside_.load() != 0) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }

    if (worker_running_.load() || worker_started_) {
        worker_running_ = false;
        if (worker_started_) {
            int rc = pthread_join(worker_thread_, nullptr);
            worker_started_ = false;
            if (rc != 0) {
                errno = rc;
                TFSERR("Failed to wait timeup thread exiting by errno(%d), but continue,,,", rc);
                result = false;
            } else {
                TFSMSG("Succeed to wait timeup thread exiting,");
            }
        }
    }

    // After the calls and the worker: nothing adds to the senders' list any more, and what is
    // on it is sent before the buffers go.
    StopSenders();
    CloseAll();
    // Stops every plug-in, then the watch thread (nothing is left to restart; and the
    // unmount command that follows Clean is then reaped by the one who started it alone),
    // then removes the named pipes; the result is that of the removal.
    if (!plugin_man_.Clean()) {
        TFSERR("Failed to remove all named pipe files, but continue...");
        result = false;
    }

    main_lock_.Lock();
    if (!fd_cache_.Close()) {
        TFSERR("Failed to destroy fd cache object, but continue...");
        result = false;
    }
    if (plugin_loaded_) {
        if (!QRYTransDynLib::get()->Unload()) {
            TFSERR("Failed to unload %s transaction plugin, but continue...",
                   info_.dtor_plugin_path.c_str());
            result = false;
        }
        const uint64_t lost = (transfer->GivenUp() - given_up_before) +
                              (transfer->SendFailures() - refused_before);
        if (lost != 0) {
            TFSERR("The end processing could not hand %llu transfer record(s) on to the local "
                   "corvex node within %ld ms; their lines are not transferred.",
                   static_cast<unsigned long long>(lost), kStopTransferLimitMs);
        }
    }
    if (store_.IsAttached()) {
        if (!store_.Detach(0)) {
            TFSERR("Failed to detach quarry for tidefs, but continue...");
            result = false;
        }
    }
    info_.Clean();
    plugin_loaded_ = false;
    permissions_ready_ = false;
    default_file_mode_ = 0;
    default_dir_mode_ = 0;
    uid_ = 0;
    gid_ = 0;
    main_lock_.Unlock();
    return result;
}

void* TfsManage::TimeupWorkerProc(void* param) {
    pthread_setname_np(pthread_self(), "tfs-timeup");
    TfsManage* manager = static_cast<TfsManage*>(param);
    if (manager == nullptr || trans_time_up <= 0) {
        TFSERR("Could not run timeup worker thread(%lu), parameter is wrong or timeup is zero.",
               static_cast<unsigned long>(pthread_self()));
        return nullptr;
    }
    const long self = static_cast<long>(pthread_self());
    TFSMSG("Timeup Worker thread(%ld) start up now.", self);
    while (manager->worker_running_.load()) {
        const int64_t ticks = trans_time_up * 10;
        for (int64_t i = 0; i < ticks && manager->worker_running_.load(); ++i) {
            sleep_one_tick();
        }
        if (!manager->worker_running_.load()) break;

        // The buffers are gathered under the map lock, which is then released: the worker
        // must not spin-hold it while it waits for a buffer's delivery mutex (a writer may
        // hold that mutex through a slow dispatch). The pointers stay valid: buffers are only
        // destroyed by CloseAll, which runs after this thread has been joined.
        std::vector<std::pair<tfs_rule*, TfsWriteBuff*>> buffers;
        {
            grapnel::SpinLockGuard hold(manager->map_lock_);
            buffers.reserve(manager->buffer_map_.size());
            for (auto& entry : manager->buffer_map_) {
                if (entry.second) buffers.emplace_back(entry.first, entry.second);
            }
        }

        for (auto& entry : buffers) {
            if (!manager->worker_running_.load()) break;
            TfsWriteBuff* buffer = entry.second;
            // As in CheckPush: take-out and dispatch under the buffer's delivery mutex.
            std::lock_guard<TfsDeliveryMutex> delivery(buffer->DeliveryMutex());
            if (!buffer->IsPushable()) continue;
            tfs_value* value = buffer->TakeoutValue(manager->info_.compact_transfer);
            if (!value) continue;
            if (!Processing(&manager->info_, &manager->store_, value, entry.first,
                            &manager->fd_cache_, &manager->plugin_man_)) {
                TFSERR("Something error occurred during processing in timeup thread, skip it.");
            }
            free(value);
        }
    }
    TFSMSG("Timeup Worker thread(%ld) exit now.", self);
    return nullptr;
}
