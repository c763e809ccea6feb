#include "merge/shared_merge.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "io/utf8.hpp"
#include "merge/File.hpp"
#include "merge/merge.hpp"

namespace {

// One merge and the requests that share it.
struct Slot {
    std::string entryPath;
    bool done = false;
    std::shared_ptr<const MergeOutcome> outcome;
};

}  // namespace

struct SharedMerges::State {
    explicit State(Limits limits) : limits(limits) {}

    const Limits limits;
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    std::shared_ptr<Slot> next;  // the merge that starts once the running one ends
    std::mutex textMutex;        // merges of another entry path run beside the shared ones
    std::weak_ptr<const MergedText> lastText;
    size_t lastSize = 0;

    // Shared with every text's deleter, which may run after the service ends.
    struct Held {
        std::mutex mutex;
        std::condition_variable released;
        size_t bytes = 0;
    };
    std::shared_ptr<Held> held = std::make_shared<Held>();

    std::shared_ptr<const MergedText> hold(MergedText text) {
        const size_t size = text.size();
        {
            std::lock_guard<std::mutex> lock(held->mutex);
            held->bytes += size;
        }
        return std::shared_ptr<const MergedText>(
            new MergedText(std::move(text)), [held = held, size](const MergedText* gone) {
                delete gone;
                {
                    std::lock_guard<std::mutex> lock(held->mutex);
                    held->bytes -= size;
                }
                held->released.notify_all();
            });
    }

    // Room for one more text the size of the latest: always when nothing is
    // held, since a single text of any size must be served.
    bool waitForRoom() {
        size_t latest = 0;
        {
            std::lock_guard<std::mutex> lock(textMutex);
            latest = lastSize;
        }
        const size_t budget = std::max(limits.heldBytes, 3 * latest);
        std::unique_lock<std::mutex> lock(held->mutex);
        return held->released.wait_for(lock, limits.waitForRoom, [&] {
            return held->bytes == 0 || held->bytes + latest <= budget;
        });
    }

    // The text held already when the new one is the same, byte for byte.
    std::shared_ptr<const MergedText> shared(MergedText text) {
        std::lock_guard<std::mutex> lock(textMutex);
        lastSize = text.size();
        std::shared_ptr<const MergedText> previous = lastText.lock();
        if (previous && previous->sameBytesAs(text)) {
            return previous;
        }
        auto fresh = hold(std::move(text));
        lastText = fresh;
        return fresh;
    }

    std::shared_ptr<const MergeOutcome> mergeOnce(const std::string& entryPath) {
        auto outcome = std::make_shared<MergeOutcome>();
        if (!waitForRoom()) {
            outcome->kind = MergeOutcome::Kind::Busy;
            return outcome;
        }
        try {
            outcome->text = shared(merge(entryPath));
            // Every piece ends with a line feed, so no character spans two.
            const auto& pieces = outcome->text->pieces();
            outcome->validUtf8 = std::all_of(pieces.begin(), pieces.end(), isValidUtf8);
            outcome->kind = MergeOutcome::Kind::Merged;
        } catch (std::exception* error) {
            std::unique_ptr<std::exception> owned(error);
            outcome->kind = MergeOutcome::Kind::SourceMissing;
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

SharedMerges::SharedMerges(Limits limits) : state(std::make_unique<State>(limits)) {}

SharedMerges::~SharedMerges() = default;

size_t SharedMerges::heldBytes() const {
    std::lock_guard<std::mutex> lock(state->held->mutex);
    return state->held->bytes;
}

std::shared_ptr<const MergeOutcome> SharedMerges::run(const std::string& entryPath) {
    std::unique_lock<std::mutex> lock(state->mutex);
    // The next merge to start is the first that begins after this request.
    if (!state->next) {
        state->next = std::make_shared<Slot>();
        state->next->entryPath = entryPath;
    }
    std::shared_ptr<Slot> slot = state->next;
    if (slot->entryPath != entryPath) {
        lock.unlock();
        return state->mergeOnce(entryPath);
    }
    while (!slot->done) {
        if (!state->running && state->next == slot) {
            state->next = nullptr;
            state->running = true;
            lock.unlock();
            std::shared_ptr<const MergeOutcome> outcome = state->mergeOnce(entryPath);
            lock.lock();
            slot->outcome = std::move(outcome);
            slot->done = true;
            state->running = false;
            state->changed.notify_all();
            break;
        }
        state->changed.wait(lock);
    }
    return slot->outcome;
}
