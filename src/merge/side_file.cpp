#include "merge/side_file.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "io/console.hpp"
#include "io/descriptor.hpp"
#include "io/replace_file.hpp"
#include "io/worker_thread.hpp"

namespace {

constexpr const char* kSideFile = "merge.cpp";

// Wider than any file system clock's tick (a jiffy, at most 10 ms): a change
// time this far before a moment cannot belong to a change after it.
constexpr int64_t kClockTickNanoseconds = 20'000'000;
// merge.cpp is read this much at a time when its bytes are compared.
constexpr size_t kCompareChunk = 1 << 20;

int64_t nanosecondsNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t changedAt(const FileIdentity& identity) {
    return identity.changedSeconds * 1'000'000'000 + identity.changedNanoseconds;
}

std::optional<FileIdentity> identityOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                        static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec,
                        info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

// One writer thread and at most one text waiting for it: the newest.
class SideFile {
public:
    SideFile() {
        writer.start([this](WorkerThread::Lock& lock) { loop(lock); });
    }

    uint64_t nextTurn() { return ++turns; }

    std::shared_future<void> replaceSoon(std::shared_ptr<const MergedText> text, uint64_t turn) {
        std::promise<void> done;
        std::shared_future<void> ready = done.get_future().share();
        WorkerThread::Lock lock = writer.lock();
        // A merge that began before the newest one: that text is due, being
        // written or in place, and this one is told when it is.
        if (turn < newestTurn) {
            if (pending) {
                pending->done.push_back(std::move(done));
            } else if (writing) {
                inFlight.push_back(std::move(done));
            } else {
                done.set_value();
            }
            return ready;
        }
        newestTurn = turn;
        // Nothing to wait for when the file surely holds this text already and
        // no other write is under way or due.
        if (!writing && !pending && holdsAlready(text, Check::TimesOnly)) {
            done.set_value();
            return ready;
        }
        std::vector<std::promise<void>> waiting;
        if (pending) {
            waiting = std::move(pending->done);  // overtaken: told with this one
        }
        waiting.push_back(std::move(done));
        pending.emplace(Pending{std::move(text), std::move(waiting)});
        writer.wake();
        return ready;
    }

private:
    struct Pending {
        std::shared_ptr<const MergedText> text;
        std::vector<std::promise<void>> done;
    };
    // What this process last put at the side file: its hash, when a large
    // text's or known already (the service hashes every text it hands out,
    // for its validators), or else a copy of the small text itself, which is
    // compared faster than it is hashed; and the last text found to be that,
    // while it lives, since the answers that share one text all check it.
    // Holding no copy where a hash is known keeps a second text out of the
    // service's memory for as long as it runs.
    struct Written {
        bool byHash;
        MergedText::Hash hash;  // byHash
        std::string text;       // otherwise, a copy
        FileIdentity identity;
        // A moment at which the file with `identity` held the text, if any.
        std::optional<int64_t> confirmedAt;
        std::weak_ptr<const MergedText> seen;

        static Written of(const std::shared_ptr<const MergedText>& text, FileIdentity identity) {
            if (text->comparesByHash() || text->hasSettledHash()) {
                return {true, text->hash(), std::string(), identity, std::nullopt, text};
            }
            return {false, MergedText::Hash{}, text->str(), identity, std::nullopt, text};
        }

        // Another text is hashed for the comparison only when this one was
        // recorded by its hash and the other's is not made yet.
        bool holds(const std::shared_ptr<const MergedText>& other) {
            if (seen.lock() == other) {
                return true;
            }
            const bool same = byHash ? other->hash() == hash : other->sameBytesAs(text);
            if (!same) {
                return false;
            }
            seen = other;
            return true;
        }

        // Any change after confirmedAt would have moved the change time past
        // the one recorded.
        bool settled() const {
            return confirmedAt && changedAt(identity) + kClockTickNanoseconds < *confirmedAt;
        }

        // Reads merge.cpp and compares it with the text; on a match the file
        // as read becomes the one recorded, confirmed as of before the read.
        bool confirmByReading() {
            const int64_t before = nanosecondsNow();
            Descriptor file(::open(kSideFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            std::optional<FileIdentity> opened =
                file.get() >= 0 ? identityOf(file.get()) : std::nullopt;
            if (!opened || *opened != identity || !sameBytes(file.get())) {
                return false;
            }
            std::optional<FileIdentity> after = identityOf(file.get());
            if (!after || *after != identity) {
                return false;
            }
            confirmedAt = before;
            return true;
        }

        bool sameBytes(int fd) const {
            std::vector<char> chunk(kCompareChunk);
            std::optional<MergedText::HashStream> hashing;
            if (byHash) {
                hashing.emplace(identity.size);
            }
            uint64_t at = 0;
            for (;;) {
                ssize_t got = ::read(fd, chunk.data(), chunk.size());
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got < 0) {
                    return false;
                }
                if (got == 0) {
                    break;
                }
                const size_t length = static_cast<size_t>(got);
                if (at + length > identity.size) {
                    return false;
                }
                if (hashing) {
                    hashing->update(std::string_view(chunk.data(), length));
                } else if (text.compare(at, length, chunk.data(), length) != 0) {
                    return false;
                }
                at += length;
            }
            return at == identity.size && (!hashing || hashing->digest() == hash);
        }
    };

    enum class Check { TimesOnly, ReadIfUnsure };

    // What is due when the side file ends is written before the thread
    // returns.
    void loop(WorkerThread::Lock& lock) {
        for (;;) {
            writer.wait(lock, [this] { return pending.has_value() || writer.stopping(); });
            if (!pending) {
                return;
            }
            Pending next = std::move(*pending);
            pending.reset();
            writing = true;
            inFlight = std::move(next.done);
            lock.unlock();
            PreviousFile previous = write(next.text);
            next.text.reset();
            lock.lock();
            for (std::promise<void>& done : inFlight) {
                done.set_value();
            }
            inFlight.clear();
            writing = false;
            lock.unlock();
            previous.release();
            lock.lock();
        }
    }

    bool holdsAlready(const std::shared_ptr<const MergedText>& text, Check check) {
        std::lock_guard<std::mutex> lock(writtenMutex);
        if (!lastWritten || !lastWritten->holds(text) ||
            FileIdentity::of(kSideFile) != lastWritten->identity) {
            return false;
        }
        return lastWritten->settled() ||
               (check == Check::ReadIfUnsure && lastWritten->confirmByReading());
    }

    // Each failure is said, since the file then lags behind the answers; what
    // a replacement could not keep is said once, as it stays true of every
    // later one. Only the writer thread writes. The file replaced is let go
    // by the caller, once those waiting for the write have been told.
    PreviousFile write(const std::shared_ptr<const MergedText>& text) {
        if (holdsAlready(text, Check::ReadIfUnsure)) {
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

    std::atomic<uint64_t> turns{0};

    // Under the writer's lock.
    std::optional<Pending> pending;
    std::vector<std::promise<void>> inFlight;  // told when the write under way ends
    uint64_t newestTurn = 0;
    bool writing = false;

    std::mutex writtenMutex;
    std::optional<Written> lastWritten;
    bool ownerSaid = false;
    bool linksSaid = false;

    WorkerThread writer;
};

SideFile& sideFile() {
    static SideFile file;
    return file;
}

}  // namespace

void startSideFile() {
    removeLeftoversBeside(kSideFile);
    sideFile();
}

uint64_t sideFileTurn() { return sideFile().nextTurn(); }

std::shared_future<void> replaceSideFileSoon(std::shared_ptr<const MergedText> text,
                                             uint64_t turn) {
    return sideFile().replaceSoon(std::move(text), turn);
}
