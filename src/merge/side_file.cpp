#include "merge/side_file.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "io/console.hpp"
#include "io/replace_file.hpp"

namespace {

constexpr const char* kSideFile = "merge.cpp";

// What this process last put at the side file.
struct Written {
    MergedText::Hash hash;
    FileIdentity identity;
};

// Each failure is said, since the file then lags behind the answers; what a
// replacement could not keep is said once, as it stays true of every later one.
// Called by one writer at a time.
void writeSideFile(const MergedText& text) {
    static std::atomic<bool> ownerSaid{false};
    static std::atomic<bool> linksSaid{false};
    static std::optional<Written> last;
    if (last && last->hash == text.hash() && FileIdentity::of(kSideFile) == last->identity) {
        return;
    }
    last.reset();
    Replaced replaced = replaceFile(kSideFile, text.pieces());
    if (!replaced.failure && replaced.identity) {
        last = Written{text.hash(), *replaced.identity};
    }
    if (replaced.failure) {
        printError(std::string("cannot write ") + kSideFile + ": " + *replaced.failure);
    }
    if (replaced.ownerNotKept && !ownerSaid.exchange(true)) {
        printError(std::string(kSideFile) +
                   " keeps its text but not its owner: " + *replaced.ownerNotKept);
    }
    if (replaced.otherNamesLeft && !linksSaid.exchange(true)) {
        printError(std::string(kSideFile) +
                   " had other names (hard links); it is replaced by a new file, and they keep "
                   "the old text");
    }
}

// Every successful merge replaces the side file, and merges run concurrently.
// Writers take turns, so the last text renamed into place is the newest. A
// merge that a newer one overtakes before its turn comes does not write at
// all, since the newer text would replace its own at once; the newest merge
// always waits for the write in progress and then writes. So once concurrent
// merges have all returned, the file holds the newest text, and under load it
// is written about once per turn rather than once per merge.
class SideFile {
public:
    void replaceWith(const MergedText& text) {
        std::unique_lock<std::mutex> lock(mutex);
        const uint64_t mine = ++published;
        turnEnded.notify_all();
        for (;;) {
            if (published > mine) {
                return;
            }
            if (!writing) {
                break;
            }
            turnEnded.wait(lock);
        }
        writing = true;
        lock.unlock();
        writeSideFile(text);
        lock.lock();
        writing = false;
        turnEnded.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable turnEnded;
    uint64_t published = 0;
    bool writing = false;
};

}  // namespace

void replaceSideFile(const MergedText& text) {
    static SideFile sideFile;
    sideFile.replaceWith(text);
}
