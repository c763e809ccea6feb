// End-to-end tests of merge.cpp, the side file: always one whole merged text,
// whatever readers, kills, full disks or odd files at its name do.
#include <gtest/gtest.h>

#include <algorithm>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "merger_process.hpp"
#include "scratch.hpp"

namespace fs = std::filesystem;

namespace {

// Starts the merger server as a process in a scratch directory, asks it for "/code" over HTTP, and
// compares the answer, the bytes at merge.cpp and what the server printed. Helpers build large
// texts that can be told apart, swap sources in by rename, and read back modes, attributes and
// leftovers. Around that request the tests vary one thing at a time: concurrent edits and reads, a
// kill, a full file system, odd files at the name, restarts, a removed folder. Requests go to port
// 8080, so a test runs one server at a time, and the restart step ends the old one first.
const std::string kStartLine = "Merger starter successfully\n";
const std::string kSuccessLine = "Code merged successfully\n";

// `megabytes` of numbered lines, tagged so that texts of two versions differ
// from their first line on.
std::string bulk(const std::string& tag, size_t megabytes) {
    std::string text;
    // The loop stops after the line that reaches the target, so the text may overshoot by less
    // than one line; the spare 100 bytes hold that line without a reallocation.
    text.reserve(megabytes * 1024 * 1024 + 100);
    for (size_t i = 0; text.size() < megabytes * 1024 * 1024; ++i) {
        text += tag + " line " + std::to_string(i) + " of the bulk of this version\n";
    }
    return text;
}

// Replaces a source file in one step, as an editor saving it would.
void publish(const fs::path& path, const std::string& text) {
    // The temporary file lies beside its target ("part.h" gives "part.h.new"), so the rename stays
    // within one file system and is atomic: whoever opens the name gets the old text or the new
    // one, never a part.
    fs::path temporary = path.string() + ".new";
    writeFile(temporary, text);
    fs::rename(temporary, path);
}

// Each call makes its own client, so threads can call this at once without sharing a connection.
// The result is false when no answer came, so callers test it before they touch status or body.
httplib::Result fetch(const std::string& path = "/code") {
    httplib::Client client("127.0.0.1", 8080);
    client.set_read_timeout(30, 0);
    return client.Get(path);
}

// Names in `directory` that a replacement of merge.cpp left behind.
std::vector<fs::path> leftovers(const fs::path& directory) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(directory)) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (entry.path().filename().string().rfind(".merger.", 0) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Eight clients record the hash of each answer while one thread keeps changing the header and
// another keeps reading merge.cpp. Any text in the file must be one that some client was given, so
// a read whose hash is not among the answers is a torn one.
TEST(SideFile, ReadersNeverSeeATornFile) {
    ScratchDirectory scratch;
    // The three sizes differ widely, so a file cut short, or a short text laid over a long one,
    // would hash to none of the answers.
    const std::vector<std::string> versions = {bulk("small", 1), bulk("large", 6),
                                               bulk("medium", 3)};
    writeFile("main.c", "#include \"part.h\"\nint main();\n");
    publish("part.h", versions[0]);
    writeFile("merge.cpp", "the text before\n");
    MergerProcess server(scratch.path(), {"main.c"});
    ASSERT_TRUE(server.waitUntilServing()) << server.errors();

    std::atomic<bool> stop{false};
    std::mutex answeredMutex;
    // Starts with the text already on disk, because the reader may look before the first merge has
    // replaced it.
    std::set<size_t> answered = {std::hash<std::string>{}("the text before\n")};
    // Needs no lock: only the reader thread adds to it, and the main thread looks at it after
    // joining that thread.
    std::vector<size_t> reads;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                auto res = fetch();
                // In a lambda a failed ASSERT returns from the lambda only: this client ends, the
                // other threads go on, and the test is marked failed.
                ASSERT_TRUE(res && res->status == 200);
                std::lock_guard<std::mutex> lock(answeredMutex);
                answered.insert(std::hash<std::string>{}(res->body));
            }
        });
    }
    threads.emplace_back([&] {
        // Version 0 is in place already, so the cycle begins at 1: large, medium, small, large and
        // so on.
        for (size_t v = 1; !stop; ++v) {
            publish("part.h", versions[v % versions.size()]);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread reader([&] {
        while (!stop) {
            reads.push_back(std::hash<std::string>{}(readFile("merge.cpp")));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(4));
    stop = true;
    reader.join();
    for (auto& thread : threads) {
        thread.join();
    }
    // The comparison waits until all threads are joined. A text can stand in merge.cpp before the
    // client that receives it has stored its hash, and comparing earlier would count that read as
    // torn.
    size_t torn = 0;
    for (size_t read : reads) {
        torn += answered.count(read) == 0 ? 1 : 0;
    }
    std::printf("%zu reads of merge.cpp beside %zu different answers\n", reads.size(),
                answered.size());
    // These two guard against an empty pass. More than 3 different hashes means the seeded old
    // text and at least three different answers.
    EXPECT_GT(reads.size(), 10u);
    EXPECT_GT(answered.size(), 3u);
    EXPECT_EQ(torn, 0u) << "reads that match no answered text";
    EXPECT_TRUE(leftovers(scratch.path()).empty());
}

// Whether a kill, at any moment of a merge, leaves merge.cpp (and whatever
// else carries its name) as one whole text.
TEST(SideFile, AKillAtAnyMomentLeavesAWholeFile) {
    ScratchDirectory scratch;
    // A text of 35 MB makes merging and writing take long enough for a kill to land in the middle.
    const std::string source = bulk("killed", 35);
    writeFile("big.c", source);
    const std::string merged = banner("big.c") + source;
    const std::string previous = "the previous text\n";
    // The fixed seed gives the same sequence of delays in each run.
    std::mt19937 random(11);
    // Even trials kill at the first change seen in the directory, odd ones after a random 0 to 299
    // ms, so the kills fall both around the file operations and at arbitrary points of the merge.
    for (int trial = 0; trial < 10; ++trial) {
        writeFile("merge.cpp", previous);
        // The watch is set after merge.cpp gets its previous text, so that write raises no event,
        // and before the server starts, so nothing the server does is missed.
        int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, scratch.path().c_str(),
                                      IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB),
                  0);
        MergerProcess server(scratch.path(), {"big.c"});
        ASSERT_TRUE(server.waitUntilServing()) << server.errors();
        // The request runs in its own thread because it blocks until the answer or the kill. Its
        // result is ignored, as a killed server may give none.
        std::thread request([] { fetch(); });
        if (trial % 2 == 0) {
            // The moment anything under the directory changes, bar the logs.
            char events[4096];
            for (bool seen = false; !seen;) {
                ssize_t got = ::read(watch, events, sizeof(events));
                ASSERT_GT(got, 0);
                // One read may return several events of varying length: a fixed header, then `len`
                // bytes of name. Stepping by the header alone would land inside a name.
                for (char* at = events; at < events + got;) {
                    auto* event = reinterpret_cast<inotify_event*>(at);
                    // An event on the directory itself carries no name. It becomes an empty
                    // string, which lacks the log prefix and so counts as seen.
                    std::string name = event->len > 0 ? event->name : "";
                    seen = seen || name.rfind("merger-", 0) != 0;
                    at += sizeof(inotify_event) + event->len;
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        }
        ::kill(server.pid(), SIGKILL);
        // The process must be gone before merge.cpp is read, or the file could still change under
        // the check. Its end also breaks the connection, which lets the request thread be joined.
        server.waitForExit();
        request.join();
        ::close(watch);

        std::string side = readFile("merge.cpp");
        // Compared with == inside EXPECT_TRUE so that a failure prints only the size, not 35 MB of
        // text.
        EXPECT_TRUE(side == previous || side == merged)
            << "trial " << trial << ": " << side.size() << " bytes";
        // Only an unnamed file is ever written; it is named once it is whole.
        for (const auto& leftover : leftovers(scratch.path())) {
            EXPECT_EQ(readFile(leftover).size(), merged.size()) << leftover;
            // Removed so that the next trial counts only what its own kill leaves.
            fs::remove(leftover);
        }
    }
}

// As root, a small file system of the test's own, in a mount namespace that
// no one else sees.
TEST(SideFile, AFullFileSystemKeepsTheOldTextAndSaysSo) {
    // The checks run in order and stop at the first that fails. Making the mounts private matters
    // even in a new namespace: shared mounts would pass the small file system on to the namespace
    // it was copied from.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "needs root to mount a small file system";
    }
    ScratchDirectory scratch;
    // A text of 2 MB cannot fit in the file system of 1 MB mounted below, while the source itself
    // lies outside it and is written whole.
    const std::string source = bulk("full", 2);
    writeFile("e.c", source);
    fs::create_directory("small");
    ASSERT_EQ(::mount("tmpfs", "small", "tmpfs", 0, "size=1m"), 0);
    // Locals are destroyed in reverse order: the server first, then this unmount, then the scratch
    // directory, which thus no longer has a mount inside it. MNT_DETACH takes the mount away even
    // if something still uses it.
    struct Unmount {
        ~Unmount() { ::umount2("small", MNT_DETACH); }
    } unmount;
    writeFile("small/merge.cpp", "the old text\n");

    MergerProcess server(scratch.path() / "small", {(scratch.path() / "e.c").string()});
    ASSERT_TRUE(server.waitUntilServing()) << server.errors();
    auto res = fetch();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, banner("e.c") + source);
    // The merge still counts as a success on standard output; only standard error tells that the
    // side file was not written.
    EXPECT_EQ(server.outputWithLines(2), kStartLine + kSuccessLine);
    EXPECT_EQ(server.errorsWithLines(1),
              "merger: cannot write merge.cpp: No space left on device\n");
    EXPECT_EQ(readFile("small/merge.cpp"), "the old text\n");
    EXPECT_TRUE(leftovers("small").empty());
}

// A POSIX ACL in the kernel's extended-attribute form: a version, then
// (tag, permissions, id) entries in tag order.
std::string accessAcl(uid_t namedUser) {
    // Two 16-bit fields and one of 32 bits make 8 bytes without padding, so an entry can be
    // appended as raw memory. With the 4-byte version, five entries give a value of 44 bytes.
    struct Entry {
        uint16_t tag, permissions;
        uint32_t id;
    };
    const uint32_t version = 2;
    const uint32_t none = static_cast<uint32_t>(-1);
    // Only the second entry names someone; the others carry -1 in place of an id.
    const Entry entries[] = {
        {0x01, 6, none}, {0x02, 6, namedUser}, {0x04, 4, none}, {0x10, 6, none}, {0x20, 4, none}};
    std::string value(reinterpret_cast<const char*>(&version), sizeof(version));
    for (const Entry& entry : entries) {
        value.append(reinterpret_cast<const char*>(&entry), sizeof(entry));
    }
    return value;
}

// The value may contain zero bytes, so the string is built from the returned length. A missing
// attribute, or one over 1024 bytes, comes back as "(none)", which then fails the comparison with
// the expected value.
std::string attributeOf(const fs::path& path, const char* name) {
    char value[1024];
    ssize_t length = ::getxattr(path.c_str(), name, value, sizeof(value));
    return length < 0 ? std::string("(none)") : std::string(value, static_cast<size_t>(length));
}

// A directory descriptor `depth` folders of 240-byte names below `top`, each
// holding a link to the next one's link: 20 of them spell a path of some
// 4,800 bytes, longer than the kernel takes in one string, though it follows
// each link on its own.
int linkChain(int top, int depth, const std::string& last) {
    // The loop closes each directory once it has opened the next; the duplicate keeps the caller's
    // `top` open. The descriptor returned belongs to the caller, who must close it.
    int directory = ::dup(top);
    for (int level = 1; level <= depth; ++level) {
        // 236 letters and four digits, 1001 to 1020 for a depth of 20, make names of exactly 240
        // bytes, within the limit of 255 for one name.
        std::string name = std::string(236, 'd') + std::to_string(1000 + level);
        std::string target = level < depth ? name + "/link" : last;
        ::mkdirat(directory, name.c_str(), 0755);
        // Each step works relative to an open directory, since the full path would be too long for
        // one call. O_PATH is enough for the calls that use it as a base.
        int next = ::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(directory);
        directory = next;
        if (level < depth) {
            // Each link is read relative to its own folder: 1001/link leads to 1002/link, and so
            // on to 1020/link, which leads to `last` inside folder 1020.
            std::string nextName = std::string(236, 'd') + std::to_string(1000 + level + 1);
            ::symlinkat((nextName + "/link").c_str(), directory, "link");
        } else {
            ::symlinkat(target.c_str(), directory, "link");
        }
    }
    return directory;
}

// Opens relative to a descriptor, as the file at the end of the link chain has a path too long to
// pass as one string. A failed open returns a text that no expected content equals.
std::string readAt(int directory, const char* name) {
    int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "(cannot open)";
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// One row of the table test below: `setUp` runs before the two requests, `checkAfter` once after
// them. `checkAfter` must also remove whatever the case made in the work folder besides merge.cpp,
// because the next row uses the same folder.
struct AtMergeCpp {
    const char* what;
    std::function<void()> setUp;
    std::string said;                  // the line on standard error at each request, if any
    std::function<void()> checkAfter;  // what stands at merge.cpp afterwards
    std::string saidOnce = "";         // a line said at the first request only
    bool needsRoot = false;
};

// Follows links, so for a link this is the mode of its target. The mask drops the file type and
// keeps the permission bits with set-id and sticky.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(SideFile, WhatStandsAtMergeCppIsRespected) {
    ScratchDirectory scratch;
    // The server gets a folder one level down, so that links can lead to places outside it which
    // are still inside the scratch directory.
    writeFile("work/e.c", "int x;\n");
    const std::string merged = banner("e.c") + "int x;\n";
    // Permission bits do not stop root from writing, so the read-only cases expect a different
    // outcome for it.
    const bool root = ::geteuid() == 0;
    // The umask can be read only by setting it, so it is set and put back at once, before the
    // server is started and inherits it.
    const mode_t umask = ::umask(022);
    ::umask(umask);
    const fs::path work = scratch.path() / "work";
    const fs::path side = work / "merge.cpp";
    const std::string cannot = "merger: cannot write merge.cpp: ";
    // A name may have 255 bytes, so a temporary name made by adding more than 5 to this one would
    // be refused.
    const std::string longName(250, 'n');
    // These three carry values from a `setUp` to its `checkAfter`; the lambdas hold them by
    // reference.
    std::string aclBefore;
    mode_t modeBefore = 0;
    int chainEnd = -1;

    // Building the table runs nothing: the lambdas are called one row at a time in the loop below,
    // all against the same server.
    const std::vector<AtMergeCpp> cases = {
        {"nothing", [] {}, "",
         [&] {
             EXPECT_EQ(readFile(side), merged);
             // With a umask of 022 this is 0644, the mode an ordinary new file gets.
             EXPECT_EQ(modeOf(side), 0666 & ~umask);
         }},
        {"a file with its own mode",
         [&] {
             writeFile(side, "old\n");
             // Under a umask of 022 a new file would get 0644, so finding 0640 afterwards shows
             // that the old mode was carried over.
             fs::permissions(side, static_cast<fs::perms>(0640));
         },
         "",
         [&] {
             EXPECT_EQ(readFile(side), merged);
             EXPECT_EQ(modeOf(side), 0640u);
         }},
        {"a directory", [&] { fs::create_directory(side); }, cannot + "Is a directory\n",
         [&] { EXPECT_TRUE(fs::is_directory(side)); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(side.c_str(), 0644), 0); },
         cannot + "not a regular file\n",
         [&] { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(side))); }},
        {"a link to a file",
         [&] {
             writeFile(scratch.path() / "kept/real.cpp", "old\n");
             fs::permissions(scratch.path() / "kept/real.cpp", static_cast<fs::perms>(0600));
             // A relative target counts from the folder of the link, so this leads from work up to
             // its neighbour kept.
             fs::create_symlink("../kept/real.cpp", side);
         },
         "",
         [&] {
             EXPECT_TRUE(fs::is_symlink(side));
             EXPECT_EQ(readFile(scratch.path() / "kept/real.cpp"), merged);
             EXPECT_EQ(modeOf(scratch.path() / "kept/real.cpp"), 0600u);
             // The loop looks for leftovers in work only, so the folder of the link's target is
             // checked here.
             EXPECT_TRUE(leftovers(scratch.path() / "kept").empty());
         }},
        {"a link to a file yet to be made",
         [&] { fs::create_symlink(scratch.path() / "made.cpp", side); }, "",
         [&] {
             EXPECT_TRUE(fs::is_symlink(side));
             EXPECT_EQ(readFile(scratch.path() / "made.cpp"), merged);
         }},
        {"a link into a missing folder", [&] { fs::create_symlink("missing/x.cpp", side); },
         cannot + "No such file or directory\n", [&] { EXPECT_TRUE(fs::is_symlink(side)); }},
        {"a read-only file",
         [&] {
             writeFile(side, "old\n");
             fs::permissions(side, static_cast<fs::perms>(0444));
         },
         root ? "" : cannot + "Permission denied\n",
         [&] {
             EXPECT_EQ(readFile(side), root ? merged : "old\n");
             EXPECT_EQ(modeOf(side), 0444u);
         }},
        {"a read-only folder", [&] { fs::permissions(work, static_cast<fs::perms>(0555)); },
         root ? "" : cannot + "Permission denied\n",
         [&] {
             fs::permissions(work, static_cast<fs::perms>(0755));
             // Only root could create the file in this folder; for others the name must still be
             // free.
             EXPECT_EQ(fs::exists(side), root);
         }},
        {"an ACL",
         [&] {
             writeFile(side, "old\n");
             fs::permissions(side, static_cast<fs::perms>(0644));
             const std::string acl = accessAcl(65534);
             ASSERT_EQ(
                 ::setxattr(side.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
                 << std::strerror(errno);
             // Read back through the kernel, so that before and after are compared in the same
             // form.
             aclBefore = attributeOf(side, "system.posix_acl_access");
             modeBefore = modeOf(side);
         },
         "",
         [&] {
             EXPECT_EQ(readFile(side), merged);
             EXPECT_EQ(attributeOf(side, "system.posix_acl_access"), aclBefore);
             EXPECT_EQ(modeOf(side), modeBefore);
             // The file was set to 0644, but the fourth ACL entry, with permissions 6, takes the
             // place of the group digit: 0664.
             EXPECT_EQ(modeBefore, 0664u);  // the mask shows as the group bits
         }},
        {"an extended attribute",
         [&] {
             writeFile(side, "old\n");
             ASSERT_EQ(::setxattr(side.c_str(), "user.origin", "kept", 4, 0), 0)
                 << std::strerror(errno);
         },
         "", [&] { EXPECT_EQ(attributeOf(side, "user.origin"), "kept"); }},
        {"another owner",
         [&] {
             writeFile(side, "old\n");
             fs::permissions(side, static_cast<fs::perms>(0640));
             ASSERT_EQ(::chown(side.c_str(), 65534, 65534), 0);
         },
         "",
         [&] {
             struct stat info {};
             ASSERT_EQ(::stat(side.c_str(), &info), 0);
             EXPECT_EQ(info.st_uid, 65534u);
             EXPECT_EQ(info.st_gid, 65534u);
             EXPECT_EQ(info.st_mode & 07777, 0640u);
             EXPECT_EQ(readFile(side), merged);
         },
         "", true},
        {"a link to a 250-byte name", [&] { fs::create_symlink(longName, side); }, "",
         [&] {
             EXPECT_TRUE(fs::is_symlink(side));
             EXPECT_EQ(readFile(work / longName), merged);
             // The loop removes the link at merge.cpp, not the file it leads to.
             fs::remove(work / longName);
         }},
        {"a chain of 20 links, 4,800 bytes deep",
         [&] {
             int top = ::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
             chainEnd = linkChain(top, 20, "real.cpp");
             ::close(top);
             // merge.cpp is itself one more link, leading to the first of the chain.
             fs::create_symlink(std::string(236, 'd') + "1001/link", side);
         },
         "",
         [&] {
             EXPECT_TRUE(fs::is_symlink(side));
             EXPECT_EQ(readAt(chainEnd, "real.cpp"), merged);
             ::close(chainEnd);
             fs::remove_all(work / (std::string(236, 'd') + "1001"));
         }},
        {"a hard link",
         [&] {
             writeFile(side, "old\n");
             fs::create_hard_link(side, work / "other.cpp");
         },
         "",
         [&] {
             // merge.cpp is now a new file with a single name, which is why the second request has
             // no hard link to report.
             EXPECT_EQ(readFile(side), merged);
             EXPECT_EQ(readFile(work / "other.cpp"), "old\n");
             fs::remove(work / "other.cpp");
         },
         "merger: merge.cpp had other names (hard links); it is replaced by a new file, and they "
         "keep the old text\n"},
    };

    // One server handles all cases, so a case that blocked it or left it in a bad state would show
    // in the cases after it.
    MergerProcess server(work, {"e.c"});
    ASSERT_TRUE(server.waitUntilServing()) << server.errors();
    std::string said;
    for (const auto& c : cases) {
        if (c.needsRoot && !root) {
            std::printf("%s: skipped, needs root\n", c.what);
            continue;
        }
        c.setUp();
        // Twice: a second request must not be held up by the first.
        for (int i = 0; i < 2; ++i) {
            auto res = fetch();
            ASSERT_TRUE(res) << c.what;
            EXPECT_EQ(res->status, 200) << c.what;
            EXPECT_EQ(res->body, merged) << c.what;
            said += c.said + (i == 0 ? c.saidOnce : "");
        }
        // Standard error is compared from its beginning, so the count covers all cases so far.
        // After the directory and the FIFO, with two requests each, it is 4.
        size_t lines = static_cast<size_t>(std::count(said.begin(), said.end(), '\n'));
        const bool saysSomething = !c.said.empty() || !c.saidOnce.empty();
        EXPECT_EQ(server.errorsWithLines(lines, saysSomething ? 10 : 0.2), said) << c.what;
        c.checkAfter();
        EXPECT_TRUE(leftovers(work).empty()) << c.what;
        // Makes the folder writable again, whatever a case did to it, so that merge.cpp can be
        // removed. The removal takes a directory as well as a file, takes a link without its
        // target, and accepts that nothing is there.
        fs::permissions(work, static_cast<fs::perms>(0755));
        fs::remove_all(side);
    }
}

// When the file does not exist the result stays all zeros, which the first step below relies on.
struct stat statOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

// merge.cpp is written only when it would change, yet after any sequence of
// edits, outside writes and restarts it is the latest text. Each source text
// ends with `rest`.
void checkLatestTextAfterEditsOutsideWritesAndRestarts(const std::string& rest) {
    // Names the run, small or large, in each failure message.
    SCOPED_TRACE(rest.size());
    ScratchDirectory scratch;
    writeFile("e.c", "int x;\n" + rest);
    auto server = std::make_unique<MergerProcess>(scratch.path(), std::vector<std::string>{"e.c"});
    ASSERT_TRUE(server->waitUntilServing());
    std::string expected = banner("e.c") + "int x;\n" + rest;
    // `expected` is held by reference, so a step that edits the source also sets the text checked
    // after it.
    auto fetchAndCheck = [&](const char* step) {
        auto res = fetch();
        ASSERT_TRUE(res) << step;
        // Not EXPECT_EQ: a diff of two texts of megabytes takes minutes.
        EXPECT_TRUE(res->body == expected) << step;
        EXPECT_TRUE(readFile("merge.cpp") == expected) << step;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        bool rewritten;  // a new file at merge.cpp afterwards
    };
    const std::vector<Step> steps = {
        {"first request", [] {}, true},
        {"unchanged", [] {}, false},
        {"unchanged again", [] {}, false},
        {"a source edited",
         [&] {
             writeFile("e.c", "int y;\n" + rest);
             expected = banner("e.c") + "int y;\n" + rest;
         },
         true},
        {"written over in place by someone else",
         [] {
             // Truncating keeps the same file, so the server cannot notice this by the inode
             // alone.
             std::ofstream out("merge.cpp", std::ios::binary | std::ios::trunc);
             out << "someone else's text\n";
         },
         true},
        {"replaced by another file", [] { publish("merge.cpp", "another file\n"); }, true},
        {"removed", [] { fs::remove("merge.cpp"); }, true},
        {"edited back and forth",
         [&] {
             // The middle fetch puts the z text into merge.cpp, then the source returns to the y
             // text that `expected` already holds. Remembering that y was once written is not
             // enough: the file must be compared with its latest content.
             writeFile("e.c", "int z;\n" + rest);
             ASSERT_TRUE(fetch());
             writeFile("e.c", "int y;\n" + rest);
         },
         true},
        {"the service restarted",
         [&] {
             // The old server is ended first because assigning directly would start the new one
             // while the old one still held the port.
             server.reset();
             server =
                 std::make_unique<MergerProcess>(scratch.path(), std::vector<std::string>{"e.c"});
             ASSERT_TRUE(server->waitUntilServing());
         },
         true},
        {"unchanged after the restart", [] {}, false},
    };
    // merge.cpp does not exist yet, so this is all zeros and the first request counts as a
    // rewrite.
    struct stat before = statOf("merge.cpp");
    for (const auto& step : steps) {
        step.change();
        fetchAndCheck(step.what);
        struct stat after = statOf("merge.cpp");
        // Both are needed: a write in place keeps the inode, and a new file may be given the inode
        // number of one just removed.
        const bool rewritten = after.st_ino != before.st_ino ||
                               after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
                               after.st_mtim.tv_sec != before.st_mtim.tv_sec;
        EXPECT_EQ(rewritten, step.rewritten) << step.what;
        // Each step is measured against the one before it, not against the start.
        before = after;
    }
}

// A small text is compared byte by byte, one of several megabytes by hash.
TEST(SideFile, IsTheLatestTextAfterEditsOutsideWritesAndRestarts) {
    for (const std::string& rest : {std::string(), bulk("rest", 5)}) {
        checkLatestTextAfterEditsOutsideWritesAndRestarts(rest);
    }
}

TEST(SideFile, SaysWhenItsFolderHasBeenRemoved) {
    ScratchDirectory scratch;
    writeFile("e.c", "int x;\n");
    fs::create_directory("gone");
    // Standard error goes through a pipe, which outlives the removed folder. The test closes its
    // own copy of the write end once the server is started, so that reading meets the end of the
    // stream if the server exits.
    int errorPipe[2];
    ASSERT_EQ(::pipe2(errorPipe, O_CLOEXEC), 0);
    MergerProcess server(scratch.path() / "gone", {(scratch.path() / "e.c").string()},
                         mergerBinary(), -1, errorPipe[1]);
    ::close(errorPipe[1]);
    ASSERT_TRUE(server.waitUntilServing());
    // The server keeps running in a folder that no longer has a name. The source lies outside it,
    // so the answer is still whole.
    fs::remove_all("gone");
    auto res = fetch();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, banner("e.c") + "int x;\n");
    std::string errors;
    char buffer[4096];
    pollfd waiting{errorPipe[0], POLLIN, 0};
    // The first line says that it listens on every interface.
    while (std::count(errors.begin(), errors.end(), '\n') < 2 && ::poll(&waiting, 1, 10000) > 0) {
        ssize_t n = ::read(errorPipe[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        errors.append(buffer, static_cast<size_t>(n));
    }
    ::close(errorPipe[0]);
    // Without a newline, find returns npos, and adding 1 wraps to 0: the whole text is then
    // compared and fails.
    const size_t second = errors.find('\n') + 1;
    // Exactly the 37 characters of this prefix; the rest of the line is left unchecked.
    EXPECT_EQ(errors.substr(0, 37), "merger: listening on every interface ");
    EXPECT_EQ(errors.substr(second), "merger: cannot write merge.cpp: its folder has been removed\n");
}

}  // namespace
