#include "merge/read_ahead.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "io/usable_cores.hpp"
#include "merge/File.hpp"
#include "merge/directive.hpp"

namespace {

// A few readers keep a merge's expansion fed; more only add to the memory
// bandwidth they share. Each holds one descriptor at a time, which the
// descriptors kept for merges make room for.
constexpr size_t kMaxReaders = 4;
// Files read ahead of a merge and not taken by it yet: past this much its
// readers wait for it. Enough to keep them all busy on files of any size,
// small beside a text of many files, which these files become.
constexpr size_t kAheadBytesPerMerge = size_t(4) << 20;
// A reader with nothing to do this long ends, so an idle service holds none.
constexpr std::chrono::seconds kIdleReaderLife{2};

// The merge's own thread takes one of the processors.
size_t readerCap() { return std::min<size_t>(kMaxReaders, usableCores() - 1); }

}  // namespace

struct ReadAhead::Batch {
    enum class State { Queued, Reading, Read, Left, Taken };
    struct Entry;
    // Node-based: an entry stays where it is while others come.
    using Entries = std::unordered_map<std::string, Entry>;
    using Order = std::list<Entries::value_type*>;
    struct Entry {
        State state = State::Queued;
        std::unique_ptr<File> file;
        Order::iterator place;  // while queued or being read
    };

    const Folder* folder = nullptr;
    Entries entries;
    // The files to read in the order the merge will want them, which is a
    // walk of the tree in depth: the files a directive names come right
    // after the file that names it. A file being read keeps its place until
    // its own come in it; some entries may have been taken since.
    Order order;
    size_t heldBytes = 0;  // of files read and not taken
    size_t reading = 0;
    bool closed = false;
    bool offered = false;  // by its merge, which alone reads and writes it
};

namespace {

using Batch = ReadAhead::Batch;

// The readers and merges hold the lock for a few hundred nanoseconds at a
// time, many thousand times a merge: a thread that finds it taken tries a
// little longer before it sleeps, rather than paying two context switches
// for a wait shorter than either.
class BriefLock {
public:
    void lock() {
        for (int tries = 0; tries < kTries; ++tries) {
            if (mutex.try_lock()) {
                return;
            }
            relax();
        }
        mutex.lock();
    }
    bool try_lock() { return mutex.try_lock(); }
    void unlock() { mutex.unlock(); }

private:
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    static constexpr int kTries = 200;
    std::mutex mutex;
};

// The readers every merge shares, and one lock for them and for every batch.
// Never destroyed: its threads may still wait on it while the process ends.
class Readers {
public:
    static Readers& shared() {
        static Readers* readers = new Readers;
        return *readers;
    }

    // The merge is at the file that names `paths`: they come before any
    // file queued.
    void offer(const std::shared_ptr<Batch>& batch, const std::vector<std::string>& paths) {
        std::lock_guard<BriefLock> lock(mutex);
        enqueue(batch, paths, batch->order.begin());
    }

    std::unique_ptr<File> take(Batch& batch, const std::string& path) {
        std::unique_lock<BriefLock> lock(mutex);
        auto found = batch.entries.find(path);
        if (found == batch.entries.end()) {
            return nullptr;
        }
        Batch::Entry& entry = found->second;
        waitForReads(lock, [&] { return entry.state != Batch::State::Reading; });
        std::unique_ptr<File> file;
        if (entry.state == Batch::State::Read) {
            file = std::move(entry.file);
            const size_t size = file->text().size();
            batch.heldBytes -= size;
            heldBytes -= size;
            // The readers that waited for room come back when half of the
            // room is free, for a run of files each, rather than waking for
            // every file taken.
            if (batch.heldBytes < kAheadBytesPerMerge / 2 &&
                batch.heldBytes + size >= kAheadBytesPerMerge / 2) {
                work.notify_all();
            }
        }
        entry.state = Batch::State::Taken;
        return file;
    }

    // Drops what `batch` holds and its reads not started; waits for those
    // under way.
    void close(Batch& batch) {
        std::vector<std::unique_ptr<File>> dropped;
        std::unique_lock<BriefLock> lock(mutex);
        batch.closed = true;
        batch.order.clear();
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](const auto& other) { return other.get() == &batch; }),
                     active.end());
        waitForReads(lock, [&] { return batch.reading == 0; });
        for (auto& [path, entry] : batch.entries) {
            if (entry.file) {
                dropped.push_back(std::move(entry.file));
            }
        }
        heldBytes -= batch.heldBytes;
        batch.heldBytes = 0;
        lock.unlock();
    }

    ReadAheadCounts counts() {
        std::lock_guard<BriefLock> lock(mutex);
        return {maxThreads, threads, peakReading, heldBytes};
    }

private:
    Readers() : maxThreads(readerCap()) {}

    template <typename Done>
    void waitForReads(std::unique_lock<BriefLock>& lock, Done done) {
        ++waitingForReads;
        readDone.wait(lock, done);
        --waitingForReads;
    }

    // Under the lock: queues `paths`, in their order, before `place` in
    // the batch's order.
    void enqueue(const std::shared_ptr<Batch>& batch, const std::vector<std::string>& paths,
                 Batch::Order::iterator place) {
        if (maxThreads == 0 || batch->closed) {
            return;
        }
        const bool wasIdle = batch->order.empty();
        for (const std::string& path : paths) {
            auto [at, fresh] = batch->entries.try_emplace(path);
            if (fresh) {
                at->second.place = batch->order.insert(place, &*at);
            }
        }
        if (batch->order.empty()) {
            return;
        }
        if (wasIdle && std::find(active.begin(), active.end(), batch) == active.end()) {
            active.push_back(batch);
        }
        if (idle > 0) {
            if (batch->heldBytes < kAheadBytesPerMerge) {
                work.notify_one();
            }
        } else if (threads < maxThreads) {
            startReader();
        }
    }

    // Under the lock. A thread that cannot be had leaves the merges to read
    // their files themselves; the next offer tries again.
    void startReader() {
        try {
            std::thread(&Readers::read, this).detach();
            ++threads;
        } catch (const std::system_error&) {
        }
    }

    // Under the lock: the next file to read, the first queued in its
    // batch's order, of a batch with room for it. What was taken meanwhile
    // leaves the order; batches with nothing left to read leave the list.
    bool nextTask(std::shared_ptr<Batch>* batch, Batch::Entries::value_type** entry) {
        for (size_t i = 0; i < active.size();) {
            Batch& candidate = *active[i];
            if (candidate.heldBytes >= kAheadBytesPerMerge) {
                ++i;
                continue;
            }
            auto at = candidate.order.begin();
            while (at != candidate.order.end()) {
                const Batch::State state = (*at)->second.state;
                if (state == Batch::State::Queued) {
                    break;
                }
                at = state == Batch::State::Reading ? std::next(at) : candidate.order.erase(at);
            }
            if (at != candidate.order.end()) {
                *batch = active[i];
                *entry = *at;
                return true;
            }
            if (candidate.order.empty()) {
                active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
        return false;
    }

    void read() {
        std::unique_lock<BriefLock> lock(mutex);
        for (;;) {
            std::shared_ptr<Batch> batch;
            Batch::Entries::value_type* entry = nullptr;
            if (!nextTask(&batch, &entry)) {
                ++idle;
                const bool woken = work.wait_for(lock, kIdleReaderLife) == std::cv_status::no_timeout;
                --idle;
                if (!woken && active.empty()) {
                    --threads;
                    return;
                }
                continue;
            }
            entry->second.state = Batch::State::Reading;
            ++batch->reading;
            peakReading = std::max(peakReading, ++reading);
            lock.unlock();
            std::unique_ptr<File> file = File::readIfRegular(entry->first, batch->folder);
            std::vector<std::string> included;
            if (file) {
                included = pathsIncludedBy(*file, 0);
            }
            lock.lock();
            --reading;
            --batch->reading;
            if (!batch->closed) {
                if (file) {
                    batch->heldBytes += file->text().size();
                    heldBytes += file->text().size();
                    entry->second.file = std::move(file);
                    entry->second.state = Batch::State::Read;
                    enqueue(batch, included, entry->second.place);
                } else {
                    entry->second.state = Batch::State::Left;
                }
                batch->order.erase(entry->second.place);
            } else {
                entry->second.state = Batch::State::Left;
            }
            // Waking costs a system call: only when some merge waits.
            if (waitingForReads > 0) {
                readDone.notify_all();
            }
            if (file) {
                // Its batch closed meanwhile: the file goes without the lock.
                lock.unlock();
                file.reset();
                lock.lock();
            }
        }
    }

    BriefLock mutex;
    std::condition_variable_any work;
    std::condition_variable_any readDone;
    size_t waitingForReads = 0;
    std::vector<std::shared_ptr<Batch>> active;  // batches with files queued
    const size_t maxThreads;
    size_t threads = 0;
    size_t idle = 0;
    size_t reading = 0;
    size_t peakReading = 0;
    size_t heldBytes = 0;  // of every batch
};

}  // namespace

ReadAhead::ReadAhead(const Folder* folder) : batch(std::make_shared<Batch>()) {
    batch->folder = folder;
}

ReadAhead::~ReadAhead() {
    if (batch->offered) {
        Readers::shared().close(*batch);
    }
}

void ReadAhead::offer(const File& file, size_t firstDirective) {
    std::vector<std::string> paths = pathsIncludedBy(file, firstDirective);
    if (!paths.empty()) {
        batch->offered = true;
        Readers::shared().offer(batch, paths);
    }
}

std::unique_ptr<File> ReadAhead::take(const std::string& path) {
    // A chain of files, one directive each, offers nothing: no lock for it.
    if (!batch->offered) {
        return nullptr;
    }
    return Readers::shared().take(*batch, path);
}

ReadAheadCounts readAheadCounts() { return Readers::shared().counts(); }
