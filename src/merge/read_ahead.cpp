#include "merge/read_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "io/brief_lock.hpp"
#include "io/byte_buffer.hpp"
#include "io/helper_pool.hpp"
#include "io/spin_pause.hpp"
#include "io/usable_cores.hpp"
#include "merge/File.hpp"
#include "merge/directive.hpp"
#include "merge/include_reading.hpp"

namespace {

// Reading 2,000 files of 25 KB from the page cache took 10 ms on 4 threads
// and 6.5 ms on 8; past that the kernel's own locks and the memory the
// copies share gained little. Each reader holds one descriptor at a time,
// which the descriptors kept for merges make room for.
constexpr size_t kMaxReaders = 8;
// Files read ahead of a merge and not taken by it yet: past this much its
// readers wait for it. Enough to keep them all busy on files of any size,
// small beside a text of many files, which these files become.
constexpr size_t kAheadBytesPerMerge = size_t(4) << 20;
// A reader with nothing to do this long ends, so an idle service holds none.
constexpr std::chrono::seconds kIdleReaderLife{2};
// Entries a batch has room for before it first grows.
constexpr size_t kEntriesAtFirst = 4096;
// How long a merge watches a file being read before it sleeps until the
// read is done, and a reader with nothing to do while a merge is under way
// watches for more before it sleeps. On a virtual machine a thread woken
// from sleep came back up to a few tenths of a millisecond later, many times
// what a read takes: 0.5 to 1.2 ms of a large tree's merge went to such wakes.
constexpr std::chrono::milliseconds kWatchBeforeSleep{1};

// The merge's own thread takes one of the processors.
size_t readerCap() { return std::min<size_t>(kMaxReaders, usableCores() - 1); }

}  // namespace

struct ReadAhead::Batch {
    enum class State { Queued, Reading, Read, Left, Taken };
    struct Entry;
    // Node-based: an entry stays where it is while others come.
    using Entries = std::unordered_map<std::string, Entry>;
    using Order = std::list<Entries::value_type*>;
    using Named = std::vector<Entries::value_type*>;
    // A reader claims a queued entry, and the merge takes one, by compare
    // and swap; the rest of its moves are a reader's under the lock (from
    // Reading) or the merge's (from Read or Left). So the merge takes a file
    // without the lock the readers queue on.
    struct Entry {
        std::atomic<State> state{State::Queued};
        std::unique_ptr<File> file;  // once Read
        Named named;                 // the entries of the files it names, once Read
        Order::iterator place;       // while queued or being read
    };

    const Folder* folder = nullptr;
    const IncludeReading* includeReading = nullptr;
    Entries entries;
    // The files to read in the order the merge will want them, which is a
    // walk of the tree in depth: the files a directive names come right
    // after the file that names it. A file being read keeps its place until
    // its own come in it; some entries may have been taken since.
    Order order;
    // Where the search for the next file to read begins, when known: no
    // entry before it is queued. Past the files being read, which keep
    // their places at the front, the search then starts at the file it
    // wants, rather than looking at each of them under the lock every time.
    Order::iterator firstQueued;
    bool firstQueuedKnown = false;
    std::atomic<size_t> heldBytes{0};  // of files read and not taken
    size_t reading = 0;
    bool closed = false;

    // The merge's own, never touched by a reader: for the files of the
    // merge's chain, newest last, where the entries of the files each names
    // are listed (in the entry it was taken from or, for a file it read
    // itself, among those it offered, kept here). The walk goes in depth, so
    // the file it takes the next one for is the newest here but for those
    // it is through with, which are dropped then. A list only finds the
    // batch's entry for a path sooner: one found for a file that reuses a
    // freed one's address still lists that path's entry or none, and a list
    // dropped too soon leaves the lookup in the batch.
    bool offered = false;
    std::vector<std::pair<const File*, const Named*>> namedBy;
    std::deque<Named> offeredNames;

    // Where the entries of the files `file` names are listed, if anywhere.
    const Named* namedByFile(const File& file) {
        for (size_t at = namedBy.size(); at > 0; --at) {
            if (namedBy[at - 1].first == &file) {
                namedBy.resize(at);
                return namedBy[at - 1].second;
            }
        }
        return nullptr;
    }
};

namespace {

using Batch = ReadAhead::Batch;

// The readers every merge shares, and one lock for them and for every batch.
// Never destroyed: its threads may still wait on it while the process ends.
//
// With a dozen threads on it the lock is what they would queue on, so what
// is done under it is kept to moving pointers: nothing is allocated or freed
// there, and no thread is woken from it.
class Readers {
public:
    static Readers& shared() {
        static Readers* readers = new Readers;
        return *readers;
    }

    // The merge is at the file that names `paths`: they come before any
    // file queued. Returns their entries, in order; none when they were not
    // queued.
    Batch::Named offer(Batch* batch, std::vector<std::string> paths) {
        Fresh fresh(std::move(paths));
        Wakes wakes;
        bool queued = false;
        {
            std::lock_guard<BriefLock> lock(mutex);
            queued = enqueue(batch, &fresh, batch->order.begin(), &wakes);
        }
        wake(wakes);
        return queued ? std::move(fresh.named) : Batch::Named{};
    }

    // The file of `entry`, or of the entry for `path` when none is known,
    // if it was read ahead; waits for a read under way.
    std::unique_ptr<File> take(Batch& batch, const std::string& path, Batch::Entry* entry) {
        if (entry == nullptr) {
            std::lock_guard<BriefLock> lock(mutex);
            auto found = batch.entries.find(path);
            if (found == batch.entries.end()) {
                return nullptr;
            }
            entry = &found->second;
        }
        Batch::State state = entry->state.load(std::memory_order_acquire);
        for (;;) {
            if (state == Batch::State::Queued) {
                // Not started: no reader will start it now.
                if (entry->state.compare_exchange_weak(state, Batch::State::Taken,
                                                       std::memory_order_acq_rel)) {
                    return nullptr;
                }
            } else if (state == Batch::State::Reading) {
                waitWhileRead(*entry);
                state = entry->state.load(std::memory_order_acquire);
            } else {
                break;
            }
        }
        if (state != Batch::State::Read) {
            entry->state.store(Batch::State::Taken, std::memory_order_release);
            return nullptr;
        }
        std::unique_ptr<File> file = std::move(entry->file);
        batch.namedBy.emplace_back(file.get(), &entry->named);
        entry->state.store(Batch::State::Taken, std::memory_order_release);
        leaveRoom(batch, file->text().size());
        return file;
    }

    // Ends `batch`'s reads not started and waits for those under way. The
    // files it holds go with it: looking for them among thousands of entries
    // took a large tree's merge a third of a millisecond before its text
    // could be sent.
    void close(Batch& batch) {
        Batch::Order unread;
        std::unique_lock<BriefLock> lock(mutex);
        batch.closed = true;
        batch.firstQueuedKnown = false;
        unread.splice(unread.end(), batch.order);
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](const Batch* other) { return other == &batch; }),
                     active.end());
        waitForReads(lock, [&] { return batch.reading == 0; });
        heldBytes -= batch.heldBytes.exchange(0);
        lock.unlock();
        // Readers watching for its next files need not watch any more.
        workPosted.fetch_add(1, std::memory_order_release);
    }

    ReadAheadCounts counts() {
        std::lock_guard<BriefLock> lock(mutex);
        return {maxThreads, threads, peakReading, heldBytes.load()};
    }

private:
    // The entries and places for files a read or an offer names, made
    // before the lock is taken; what the lock finds queued already goes
    // with this.
    struct Fresh {
        explicit Fresh(std::vector<std::string> paths) {
            Batch::Entries made;
            for (std::string& path : paths) {
                auto [at, isNew] = made.try_emplace(std::move(path));
                if (isNew) {
                    at->second.place = order.insert(order.end(), &*at);
                }
            }
            // A node keeps its address out of its map and into the next.
            nodes.reserve(made.size());
            named.assign(order.begin(), order.end());
            for (Batch::Entries::value_type* entry : order) {
                nodes.push_back(made.extract(entry->first));
            }
        }
        std::vector<Batch::Entries::node_type> nodes;  // in order
        Batch::Order order;
        // The entries of these paths once queued: a node's own, or the one
        // the batch had for its path already.
        Batch::Named named;
    };

    // Whom to wake once the lock is let go.
    struct Wakes {
        size_t readers = 0;
        bool merges = false;
    };

    Readers() : maxThreads(readerCap()) {}

    void wake(const Wakes& wakes) {
        for (size_t reader = 0; reader < wakes.readers; ++reader) {
            work.notify_one();
        }
        if (wakes.merges) {
            readDone.notify_all();
        }
    }

    // A read of a source file takes some tens of microseconds, less than a
    // sleep and a wake cost: watched a while before the merge sleeps.
    void waitWhileRead(const Batch::Entry& entry) {
        auto isRead = [&] {
            return entry.state.load(std::memory_order_acquire) != Batch::State::Reading;
        };
        if (!watchUntil(isRead) && !isRead()) {
            std::unique_lock<BriefLock> lock(mutex);
            waitForReads(lock, isRead);
        }
    }

    // `size` bytes read ahead of `batch` were taken. The readers that waited
    // for room come back when half of the room is free, for a run of files
    // each, rather than waking for every file taken. The lock, held a moment,
    // makes sure that each of them is waiting by then, not about to.
    void leaveRoom(Batch& batch, size_t size) {
        const size_t before = batch.heldBytes.fetch_sub(size);
        heldBytes -= size;
        if (before >= kAheadBytesPerMerge / 2 && before - size < kAheadBytesPerMerge / 2) {
            workPosted.fetch_add(1, std::memory_order_release);
            { std::lock_guard<BriefLock> lock(mutex); }
            work.notify_all();
        }
    }

    // Looks at `done` for up to kWatchBeforeSleep, spinning and then giving
    // the processor up between looks, so that other threads that need it
    // run; whether it came true meanwhile.
    template <typename Done>
    static bool watchUntil(Done done) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point until = Clock::now() + kWatchBeforeSleep;
        for (int tries = 0; !done(); ++tries) {
            if (tries % 16 == 0 && Clock::now() >= until) {
                return false;
            }
            waitBriefly(tries);
        }
        return true;
    }

    template <typename Done>
    void waitForReads(std::unique_lock<BriefLock>& lock, Done done) {
        ++waitingForReads;
        readDone.wait(lock, done);
        --waitingForReads;
    }

    // Under the lock: queues the fresh entries, in their order, before
    // `place` in the batch's order, and false when the batch takes none.
    // Those it had already stay with `fresh`, to be freed without the lock.
    // Only a table that must grow allocates here: when that finds no memory,
    // the files not queued are left to the merge.
    bool enqueue(Batch* batch, Fresh* fresh, Batch::Order::iterator place, Wakes* wakes) {
        if (maxThreads == 0 || batch->closed) {
            return false;
        }
        const bool wasIdle = batch->order.empty();
        // Entries queued before where the search begins move it back to the
        // first of them, when nothing queued can lie between; elsewhere it
        // is no longer known.
        const bool beforeFirstQueued =
            place == batch->order.begin() ||
            (batch->firstQueuedKnown && place == batch->firstQueued);
        size_t queued = 0;
        auto inOrder = fresh->order.begin();
        for (size_t i = 0; i < fresh->nodes.size(); ++i) {
            auto next = std::next(inOrder);
            Batch::Entries::insert_return_type inserted;
            try {
                inserted = batch->entries.insert(std::move(fresh->nodes[i]));
            } catch (const std::bad_alloc&) {
                fresh->named.resize(i);
                break;
            }
            if (inserted.inserted) {
                batch->order.splice(place, fresh->order, inOrder);
                if (queued++ == 0) {
                    batch->firstQueuedKnown = beforeFirstQueued;
                    batch->firstQueued = inOrder;
                }
            } else {
                fresh->named[i] = &*inserted.position;
                fresh->nodes[i] = std::move(inserted.node);
            }
            inOrder = next;
        }
        if (batch->order.empty()) {
            return true;
        }
        if (queued > 0) {
            workPosted.fetch_add(1, std::memory_order_release);
        }
        if (wasIdle && std::find(active.begin(), active.end(), batch) == active.end()) {
            try {
                active.push_back(batch);
            } catch (const std::bad_alloc&) {
                return true;
            }
        }
        // A reader for each file queued, as far as there are idle ones: woken
        // one at a time, by each other's finds, they came some tenths of a
        // millisecond apart.
        if (idle > 0) {
            if (batch->heldBytes < kAheadBytesPerMerge) {
                wakes->readers = std::min(idle, wakes->readers + queued);
            }
        } else if (threads < maxThreads) {
            startReader();
        }
        return true;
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
    // leaves the order, into `spent`; batches with nothing left to read
    // leave the list.
    bool nextTask(Batch** batch, Batch::Entries::value_type** entry, Batch::Order* spent) {
        for (size_t i = 0; i < active.size();) {
            Batch& candidate = *active[i];
            if (candidate.heldBytes >= kAheadBytesPerMerge) {
                ++i;
                continue;
            }
            auto at = candidate.firstQueuedKnown ? candidate.firstQueued : candidate.order.begin();
            while (at != candidate.order.end()) {
                Batch::State state = (*at)->second.state.load(std::memory_order_acquire);
                // The merge may take a queued entry meanwhile, and then it
                // is not this reader's.
                if (state == Batch::State::Queued &&
                    (*at)->second.state.compare_exchange_strong(state, Batch::State::Reading,
                                                                std::memory_order_acq_rel)) {
                    break;
                }
                if (state == Batch::State::Reading) {
                    ++at;
                } else {
                    spent->splice(spent->end(), candidate.order, at++);
                }
            }
            candidate.firstQueuedKnown = true;
            candidate.firstQueued = at == candidate.order.end() ? at : std::next(at);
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

    // One file's read, done without the lock, and what it leaves for the
    // lock to record.
    struct Task {
        Batch* batch = nullptr;
        Batch::Entries::value_type* entry = nullptr;
        std::unique_ptr<File> file;
        std::optional<Fresh> included;

        // A file whose directives find no memory is left to the merge,
        // which meets that in its turn.
        void run() {
            file = File::readIfRegular(entry->first, batch->folder);
            try {
                if (file) {
                    included.emplace(pathsIncludedBy(*file, 0, *batch->includeReading));
                }
            } catch (const std::bad_alloc&) {
                file.reset();
            }
        }
    };

    // Under the lock: records what `task` read, which the merge may now take.
    void record(Task* task, Batch::Order* spent, Wakes* wakes) {
        Batch& batch = *task->batch;
        Batch::Entry& entry = task->entry->second;
        --reading;
        --batch.reading;
        if (!batch.closed && task->file) {
            const size_t size = task->file->text().size();
            batch.heldBytes += size;
            heldBytes += size;
            entry.file = std::move(task->file);
            if (enqueue(task->batch, &*task->included, entry.place, wakes)) {
                entry.named = std::move(task->included->named);
            }
            entry.state.store(Batch::State::Read, std::memory_order_release);
        } else {
            entry.state.store(Batch::State::Left, std::memory_order_release);
        }
        if (!batch.closed) {
            if (batch.firstQueuedKnown && batch.firstQueued == entry.place) {
                ++batch.firstQueued;
            }
            spent->splice(spent->end(), batch.order, entry.place);
        }
        wakes->merges = wakes->merges || waitingForReads > 0;
    }

    void read() {
        // The files read here end together, with the text they go into.
        ByteBuffer::Carving carving;
        Task task;
        std::unique_lock<BriefLock> lock(mutex);
        for (;;) {
            Batch::Order spent;
            Wakes wakes;
            if (task.entry != nullptr) {
                record(&task, &spent, &wakes);
            }
            Batch* batch = nullptr;
            Batch::Entries::value_type* entry = nullptr;
            const bool found = nextTask(&batch, &entry, &spent);
            if (found) {
                ++batch->reading;
                peakReading = std::max(peakReading, ++reading);
            }
            lock.unlock();
            wake(wakes);
            // What its batch closed meanwhile left with it, and the places
            // the batch no longer needs, go without the lock.
            task = Task{batch, entry, nullptr, std::nullopt};
            spent.clear();
            if (found) {
                task.run();
                lock.lock();
                continue;
            }
            lock.lock();
            if (nextTaskWaiting(lock)) {
                continue;
            }
            --threads;
            return;
        }
    }

    // Under the lock, with nothing to read: waits for work, and false once
    // there was none for kIdleReaderLife. While a merge is under way its
    // next files come soon, from the other readers' reads or from the room
    // its walk makes: watched for, before the reader sleeps, without the
    // lock. Once no merge has files queued, it sleeps at once.
    bool nextTaskWaiting(std::unique_lock<BriefLock>& lock) {
        if (!active.empty()) {
            const uint64_t seen = workPosted.load(std::memory_order_acquire);
            lock.unlock();
            const bool posted = watchUntil(
                [&] { return workPosted.load(std::memory_order_acquire) != seen; });
            lock.lock();
            // Files queued since are counted under the lock: none slips
            // between the watch and the sleep.
            if (posted || workPosted.load(std::memory_order_acquire) != seen) {
                return true;
            }
        }
        ++idle;
        const bool woken = work.wait_for(lock, kIdleReaderLife) == std::cv_status::no_timeout;
        --idle;
        return woken || !active.empty();
    }

    BriefLock mutex;
    std::condition_variable_any work;
    std::condition_variable_any readDone;
    size_t waitingForReads = 0;
    // Batches with files queued. A batch outlives its place here and its
    // reads: its merge closes it first.
    std::vector<Batch*> active;
    const size_t maxThreads;
    size_t threads = 0;
    size_t idle = 0;
    size_t reading = 0;
    size_t peakReading = 0;
    std::atomic<size_t> heldBytes{0};  // of every batch
    // Counts the moments a reader with nothing to do is to look again: files
    // queued, room made, a merge over.
    std::atomic<uint64_t> workPosted{0};
};

}  // namespace

ReadAhead::ReadAhead(const Folder* folder, const IncludeReading* reading)
    : batch(std::make_shared<Batch>()) {
    batch->folder = folder;
    batch->includeReading = reading;
}

ReadAhead::~ReadAhead() {
    if (batch->offered) {
        Readers::shared().close(*batch);
        // Its entries, and the files among them that the merge did not take,
        // were made by the readers, in their arenas, one per file: thousands
        // of frees the merge need not wait for.
        dropBeside(std::move(batch));
    }
}

void ReadAhead::offer(const File& file, size_t firstDirective) {
    std::vector<std::string> paths = pathsIncludedBy(file, firstDirective, *batch->includeReading);
    if (!paths.empty()) {
        if (!batch->offered) {
            // Room for the entries of a tree of a few thousand files from the
            // start: growing, the table would move them all under the lock.
            batch->entries.reserve(kEntriesAtFirst);
        }
        batch->offered = true;
        Batch::Named named = Readers::shared().offer(batch.get(), std::move(paths));
        if (!named.empty()) {
            batch->offeredNames.push_back(std::move(named));
            batch->namedBy.emplace_back(&file, &batch->offeredNames.back());
        }
    }
}

std::unique_ptr<File> ReadAhead::take(const std::string& path, const File& including) {
    // A chain of files, one directive each, offers nothing: no lock for it.
    if (!batch->offered) {
        return nullptr;
    }
    // The walk takes the files a file names in about the order it names
    // them; looked up in the batch only when it names one otherwise.
    Batch::Entry* entry = nullptr;
    if (const Batch::Named* named = batch->namedByFile(including)) {
        for (Batch::Entries::value_type* candidate : *named) {
            if (candidate->first == path) {
                entry = &candidate->second;
                break;
            }
        }
    }
    return Readers::shared().take(*batch, path, entry);
}

ReadAheadCounts readAheadCounts() { return Readers::shared().counts(); }
