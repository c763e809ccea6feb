// The HTTP library with its default settings but TCP_NODELAY (as the merger
// has it), answering every GET of "/code" with one fixed text: the reference
// for the merger's throughput. Without TCP_NODELAY a keep-alive answer can
// wait for a delayed ACK, and the ratio would depend on the load client.
//
//   reference_server PORT SIZE [prepared]
//   reference_server PORT SIZE reread FOLDER FILE...
//
// With "prepared" the text is sent straight from where it lies, as the
// merger sends its pieces, with no copy per request: what a client such as
// curl takes to fetch a text that costs its server nothing.
//
// With "reread" each request first opens FOLDER and, relative to it, opens,
// stats, reads and closes every FILE, as a merge of those files must, then
// sends the prepared text: the least a server that reads the tree again for
// every request can spend on it. Its connections serve 100 requests each,
// as the merger's do.
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The system calls a merge makes for its files, and nothing else.
void rereadFiles(const char* folder, const std::vector<std::string>& files) {
    static thread_local std::vector<char> buffer(1 << 20);
    const int directory = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& file : files) {
        const int fd = ::openat(directory, file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 ||
            static_cast<size_t>(info.st_size) >= buffer.size() ||
            ::read(fd, buffer.data(), static_cast<size_t>(info.st_size) + 1) != info.st_size) {
            std::abort();
        }
        ::close(fd);
    }
    ::close(directory);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 1;
    }
    int port = std::atoi(argv[1]);
    const bool reread = argc >= 5 && std::strcmp(argv[3], "reread") == 0;
    const bool prepared = reread || (argc == 4 && std::strcmp(argv[3], "prepared") == 0);
    const char* folder = reread ? argv[4] : nullptr;
    const std::vector<std::string> files(argv + (reread ? 5 : argc), argv + argc);
    std::string text(static_cast<size_t>(std::atoll(argv[2])), 'x');
    httplib::Server server;
    server.set_tcp_nodelay(true);
    if (reread) {
        // As the merger keeps its connections: 0.11.4 would close each after
        // 5 requests, and the floor would pay for reconnecting.
        server.set_keep_alive_max_count(100);
    }
    server.Get("/code", [&](const httplib::Request&, httplib::Response& response) {
        if (reread) {
            rereadFiles(folder, files);
        }
        if (!prepared) {
            response.set_content(text, "text/plain");
            return;
        }
        response.set_content_provider(
            text.size(), "text/plain", [&text](size_t offset, size_t length, httplib::DataSink& sink) {
                return sink.write(text.data() + offset, std::min(length, size_t(4) << 20));
            });
    });
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
