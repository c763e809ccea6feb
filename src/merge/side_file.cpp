#include "merge/side_file.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "io/console.hpp"
#include "io/replace_file.hpp"

namespace {

constexpr const char* kSideFile = "merge.cpp";

// One writer thread and at most one text waiting for it: the newest.
class SideFile {
public:
    SideFile() { std::thread([this] { loop(); }).detach(); }

    std::shared_future<void> replaceSoon(std::shared_ptr<const MergedText> text) {
        std::promise<void> done;
        std::shared_future<void> ready = done.get_future().share();
        std::lock_guard<std::mutex> lock(mutex);
        // Nothing to wait for when the file already holds this text and no
        // other write is under way or due.
        if (!writing && !pending && holdsAlready(text)) {
            done.set_value();
            return ready;
        }
        if (pending) {
            pending->done.set_value();  // overtaken
        }
        pending.emplace(Pending{std::move(text), std::move(done)});
        due.notify_one();
        return ready;
    }

private:
    struct Pending {
        std::shared_ptr<const MergedText> text;
        std::promise<void> done;
    };
    // What this process last put at the side file: a large text's hash, or
    // a small text itself, which is compared faster than it is hashed; and
    // the last text found to be that, while it lives, since the answers that
    // share one text all check it.
    struct Written {
        bool byHash;
        MergedText::Hash hash;  // byHash
        std::string text;       // otherwise
        FileIdentity identity;
        std::weak_ptr<const MergedText> seen;

        static Written of(const std::shared_ptr<const MergedText>& text, FileIdentity identity) {
            if (text->comparesByHash()) {
                return {true, text->hash(), std::string(), identity, text};
            }
            return {false, MergedText::Hash{}, text->str(), identity, text};
        }

        bool holds(const std::shared_ptr<const MergedText>& other) {
            if (seen.lock() == other) {
                return true;
            }
            if (byHash != other->comparesByHash() ||
                !(byHash ? other->hash() == hash : other->sameBytesAs(text))) {
                return false;
            }
            seen = other;
            return true;
        }
    };

    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            due.wait(lock, [this] { return pending.has_value(); });
            Pending next = std::move(*pending);
            pending.reset();
            writing = true;
            lock.unlock();
            PreviousFile previous = write(next.text);
            next.text.reset();
            next.done.set_value();
            previous.release();
            lock.lock();
            writing = false;
        }
    }

    bool holdsAlready(const std::shared_ptr<const MergedText>& text) {
        std::lock_guard<std::mutex> lock(writtenMutex);
        return lastWritten && lastWritten->holds(text) &&
               FileIdentity::of(kSideFile) == lastWritten->identity;
    }

    // Each failure is said, since the file then lags behind the answers; what
    // a replacement could not keep is said once, as it stays true of every
    // later one. Only the writer thread writes. The file replaced is let go
    // by the caller, once those waiting for the write have been told.
    PreviousFile write(const std::shared_ptr<const MergedText>& text) {
        if (holdsAlready(text)) {
            return {};
        }
        {
            std::lock_guard<std::mutex> lock(writtenMutex);
            lastWritten.reset();
        }
        Replaced replaced = replaceFile(kSideFile, text->pieces());
        if (!replaced.failure && replaced.identity) {
            std::lock_guard<std::mutex> lock(writtenMutex);
            lastWritten = Written::of(text, *replaced.identity);
        }
        if (replaced.failure) {
            printError(std::string("cannot write ") + kSideFile + ": " + *replaced.failure);
        }
        if (replaced.ownerNotKept && !ownerSaid) {
            ownerSaid = true;
            printError(std::string(kSideFile) +
                       " keeps its text but not its owner: " + *replaced.ownerNotKept);
        }
        if (replaced.otherNamesLeft && !linksSaid) {
            linksSaid = true;
            printError(std::string(kSideFile) +
                       " had other names (hard links); it is replaced by a new file, and they "
                       "keep the old text");
        }
        return std::move(replaced.previous);
    }

    std::mutex mutex;
    std::condition_variable due;
    std::optional<Pending> pending;
    bool writing = false;

    std::mutex writtenMutex;
    std::optional<Written> lastWritten;
    bool ownerSaid = false;
    bool linksSaid = false;
};

// Never destroyed: its thread may be writing while the process exits.
SideFile& sideFile() {
    static auto* file = new SideFile;
    return *file;
}

}  // namespace

void replaceSideFile(const MergedText& text) {
    // The text outlives the write, since this waits for it.
    std::shared_ptr<const MergedText> borrowed(&text, [](const MergedText*) {});
    replaceSideFileSoon(std::move(borrowed)).wait();
}

std::shared_future<void> replaceSideFileSoon(std::shared_ptr<const MergedText> text) {
    return sideFile().replaceSoon(std::move(text));
}
