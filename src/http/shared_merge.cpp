#include "http/shared_merge.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>


#include "io/byte_buffer.hpp"
#include "io/helper_pool.hpp"
#include "io/memory_policy.hpp"
#include "io/worker_thread.hpp"
#include "merge/File.hpp"
#include "merge/merge.hpp"
#include "merge/side_file.hpp"

namespace {

// How long no merge must have run before what the allocator keeps free is
// handed back to the system.
constexpr std::chrono::seconds kIdleTrim{3};

// Merges of a tree whose text was smaller than a large one run on the
// request's own thread: handing them over costs two wake-ups, a sizeable part
// of a merge that takes a fraction of a millisecond, and what each worker's
// malloc arena keeps of them is small.
constexpr size_t kSmallText = MergedText::kLargeSize;
constexpr size_t kConcurrentSmallMerges = 8;

// A merge that has run this long is taken to wait on a stalled source (a
// file system that stopped answering): it stops counting among the running
// merges, so that it holds up no other.
constexpr std::chrono::seconds kStalledAfter{5};

using Clock = std::chrono::steady_clock;

// A large tree's outcome is thousands of small allocations (its line
// origins), and whoever lets go of it last is most often an answer about to
// send its first byte: a helper frees them instead. A small one goes at once,
// cheaper than the hand-over.
std::shared_ptr<MergeOutcome> newOutcome() {
    return std::shared_ptr<MergeOutcome>(new MergeOutcome, [](MergeOutcome* outcome) {
        if (!outcome->text || outcome->text->size() < kSmallText) {
            delete outcome;
            return;
        }
        try {
            dropBeside(std::shared_ptr<void>(outcome));
        } catch (...) {
            // No memory for the hand-over: the outcome went with it.
        }
    });
}

// Larger merges all run on this one thread, so that the source files'
// buffers all come from one malloc arena: once freed they serve the next
// merge without fresh page faults, instead of a copy of the text staying in
// the arena of each worker that happened to lead a merge. When no merge has
// run for kIdleTrim, the free memory goes back, and the idle service is small.
// While its merge waits on a slow or stalled source, the next merges run on
// their callers' threads instead of waiting behind it.
class MergeThread {
public:
    // `onIdle` runs on this thread whenever the free memory goes back.
    explicit MergeThread(std::function<void()> onIdle) : onIdle(std::move(onIdle)) {
        worker.start([this](WorkerThread::Lock& lock) { loop(lock); });
    }

    // A merge ran elsewhere: what it freed is handed back once idle, too.
    void noteMerged() {
        WorkerThread::Lock lock = worker.lock();
        mergedSinceTrim = true;
    }

    // The merge running here waits on a source that may never end.
    void noteSlowSource() {
        WorkerThread::Lock lock = worker.lock();
        slowSource = true;
        worker.wake();
    }

    // Runs `work` there and waits for it; one caller at a time.
    void run(const std::function<void()>& work) {
        WorkerThread::Lock lock = worker.lock();
        while (busy && !heldUp()) {
            worker.waitFor(lock, kStalledAfter, [this] { return !busy || heldUp(); });
        }
        if (busy) {
            lock.unlock();
            work();
            noteMerged();
            return;
        }
        busy = true;
        job = work;
        jobStarted = Clock::now();
        slowSource = false;
        finished = false;
        worker.wake();
        worker.wait(lock, [this] { return finished; });
        busy = false;
        worker.wake();
    }

private:
    bool heldUp() const { return slowSource || Clock::now() - jobStarted >= kStalledAfter; }

    void loop(WorkerThread::Lock& lock) {
        while (!worker.stopping()) {
            if (!job) {
                bool woken = worker.waitFor(lock, kIdleTrim,
                                            [this] { return job || worker.stopping(); });
                if (!woken && mergedSinceTrim) {
                    mergedSinceTrim = false;
                    lock.unlock();
                    onIdle();
                    releaseKeptBuffers();
                    returnFreeMemory();
                    lock.lock();
                }
                continue;
            }
            std::function<void()> current = std::move(job);
            job = nullptr;
            lock.unlock();
            current();
            lock.lock();
            slowSource = false;
            mergedSinceTrim = true;
            finished = true;
            worker.wake();
        }
    }

    const std::function<void()> onIdle;
    // Under the worker's lock.
    std::function<void()> job;
    Clock::time_point jobStarted;
    bool finished = false;
    bool busy = false;        // a caller's job is queued or running
    bool slowSource = false;  // the running job waits on a slow source
    bool mergedSinceTrim = false;
    WorkerThread worker;
};

// One merge and the requests that share it.
struct Slot {
    bool done = false;
    std::shared_ptr<const MergeOutcome> outcome;
};

// A merge under way, as the bound on concurrent merges sees it.
struct Running {
    Clock::time_point started = Clock::now();
    bool slowSource = false;  // it waits on a source that may never end

    bool counts() const { return !slowSource && Clock::now() - started < kStalledAfter; }
};

}  // namespace

struct SharedMerges::State {
    explicit State(Limits limits) : limits(limits) {}

    const Limits limits;
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Running> running;
    std::shared_ptr<Slot> next;  // the merge that starts once one of those running ends
    std::mutex textMutex;
    std::weak_ptr<const MergedText> lastText;
    // The latest text while it is small and merges keep coming, also when no
    // answer holds it any more: the same text again is then told by a
    // comparison, which costs a third of the hash its validators need. Not
    // counted as held, since no answer holds it; let go once the service is
    // idle.
    std::shared_ptr<const MergedText> lastSmallText;
    uint64_t lastTurn = 0;  // the turn of the merge that gave lastText
    size_t lastSize = 0;

    // Shared with every text's deleter, which may run after the service ends.
    struct Held {
        std::mutex mutex;
        std::condition_variable released;
        size_t bytes = 0;
    };
    std::shared_ptr<Held> held = std::make_shared<Held>();
    MergeThread mergeThread{[this] { forgetLastSmallText(); }};

    // A handle of `text` for answers, which counts it as held until the
    // last answer lets go of it.
    std::shared_ptr<const MergedText> handOut(std::shared_ptr<const MergedText> text) {
        const size_t size = text->size();
        {
            std::lock_guard<std::mutex> lock(held->mutex);
            held->bytes += size;
        }
        const MergedText* bytes = text.get();
        return std::shared_ptr<const MergedText>(
            bytes, [held = held, text = std::move(text), size](const MergedText*) mutable {
                text.reset();
                {
                    std::lock_guard<std::mutex> lock(held->mutex);
                    held->bytes -= size;
                }
                held->released.notify_all();
            });
    }

    size_t latestSize() {
        std::lock_guard<std::mutex> lock(textMutex);
        return lastSize;
    }

    // Small trees merge side by side, as many at once as requests ask for
    // up to a bound, since a merge is then cheaper than the wait for
    // another; a large tree's merges take turns, each text made once.
    size_t concurrentMerges() { return latestSize() < kSmallText ? kConcurrentSmallMerges : 1; }

    // Room for one more text the size of the latest: always when nothing is
    // held, since a single text of any size must be served.
    bool waitForRoom() {
        const size_t latest = latestSize();
        const size_t budget = std::max(limits.heldBytes, 3 * latest);
        std::unique_lock<std::mutex> lock(held->mutex);
        return held->released.wait_for(lock, limits.waitForRoom, [&] {
            return held->bytes == 0 || held->bytes + latest <= budget;
        });
    }

    // The text held already when the new one is the same, byte for byte. A
    // merge that began before the one that gave the latest text never takes
    // its place.
    std::shared_ptr<const MergedText> shared(MergedText text, uint64_t turn) {
        std::lock_guard<std::mutex> lock(textMutex);
        std::shared_ptr<const MergedText> previous = lastText.lock();
        if (previous && previous->sameBytesAs(text)) {
            return previous;
        }
        std::shared_ptr<const MergedText> kept;
        if (!previous && lastSmallText && lastSmallText->sameBytesAs(text)) {
            kept = lastSmallText;
        } else {
            // Hashed once per distinct text, for its validators: the same
            // text again costs only one of the comparisons above.
            text.settleHash();
            kept = std::make_shared<const MergedText>(std::move(text));
        }
        auto handle = handOut(kept);
        if (turn > lastTurn) {
            lastSize = handle->size();
            lastText = handle;
            lastSmallText = handle->size() < kSmallText ? std::move(kept) : nullptr;
            lastTurn = turn;
        }
        return handle;
    }

    void forgetLastSmallText() {
        std::lock_guard<std::mutex> lock(textMutex);
        lastSmallText.reset();
    }

    size_t countedRunning() const {
        return static_cast<size_t>(
            std::count_if(running.begin(), running.end(), [](const Running& merge) {
                return merge.counts();
            }));
    }

    std::shared_ptr<const MergeOutcome> mergeOnce(const std::string& entryPath,
                                                  const IncludeReading& reading) {
        std::shared_ptr<MergeOutcome> outcome = newOutcome();
        if (!waitForRoom()) {
            outcome->kind = MergeOutcome::Kind::Busy;
            return outcome;
        }
        auto origins = std::make_shared<LineOrigins>();
        outcome->origins = origins;
        try {
            const uint64_t turn = sideFileTurn();
            const uint64_t round = beginBufferRound();
            // Handing files to other threads pays on a large tree only.
            MergedText text =
                mergedTextOf(entryPath, origins.get(), latestSize() >= kSmallText, reading);
            // Buffers this merge had no use for will not serve the next one.
            releaseBuffersKeptBefore(round);
            // Before the text is shared: this fills its cache.
            outcome->validUtf8 = text.isValidUtf8();
            outcome->text = shared(std::move(text), turn);
            outcome->hash = outcome->text->hash();
            outcome->sideFileWritten = replaceSideFileSoon(outcome->text, turn);
            outcome->kind = MergeOutcome::Kind::Merged;
        } catch (std::exception* error) {
            std::unique_ptr<std::exception> owned(error);
            outcome->kind = MergeOutcome::Kind::SourceFailed;
            outcome->message = owned->what();
        } catch (const DescriptorsExhausted&) {
            outcome->kind = MergeOutcome::Kind::Busy;
        } catch (...) {
            outcome->kind = MergeOutcome::Kind::Failed;
            outcome->error = std::current_exception();
        }
        return outcome;
    }
};

const LineOrigins::Resolved& MergeOutcome::resolved() const {
    std::call_once(resolvedOnce, [this] {
        if (text && origins) {
            resolvedRuns = origins->resolve(*text);
        }
    });
    return resolvedRuns;
}

SharedMerges::SharedMerges(Limits limits) : state(std::make_unique<State>(limits)) {}

SharedMerges::~SharedMerges() = default;

std::shared_ptr<const MergeOutcome> SharedMerges::run(const std::string& entryPath,
                                                      const IncludeReading& reading) {
    std::unique_lock<std::mutex> lock(state->mutex);
    // The next merge to start is the first that begins after this request.
    if (!state->next) {
        state->next = std::make_shared<Slot>();
    }
    std::shared_ptr<Slot> slot = state->next;
    while (!slot->done) {
        if (state->countedRunning() < state->concurrentMerges() && state->next == slot) {
            state->next = nullptr;
            auto mine = state->running.emplace(state->running.end());
            lock.unlock();
            const bool onMergeThread = state->latestSize() >= kSmallText;
            std::shared_ptr<const MergeOutcome> outcome;
            {
                auto merge = [&] {
                    SlowSourceHandler slowSource([&] {
                        {
                            std::lock_guard<std::mutex> held(state->mutex);
                            mine->slowSource = true;
                        }
                        state->changed.notify_all();
                        if (onMergeThread) {
                            state->mergeThread.noteSlowSource();
                        }
                    });
                    outcome = state->mergeOnce(entryPath, reading);
                };
                if (onMergeThread) {
                    state->mergeThread.run(merge);
                } else {
                    merge();
                    state->mergeThread.noteMerged();
                }
            }
            lock.lock();
            slot->outcome = std::move(outcome);
            slot->done = true;
            state->running.erase(mine);
            state->changed.notify_all();
            break;
        }
        // A merge that stalls frees its place after a while, without a word.
        state->changed.wait_for(lock, kStalledAfter);
    }
    return slot->outcome;
}
