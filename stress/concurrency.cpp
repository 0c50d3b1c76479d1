// Concurrency: many threads, one handle each, encoding at once.
//
//   zel_concurrency [--threads N] [--rounds R] [--dir DIR]
//
// A fixed set of cases is first encoded on one thread. Then N threads start
// together and each encodes every case R times, in its own order, on its own
// handles: whole images to memory, strips to memory and strips to a file of
// its own. Every stream must equal the single-thread one byte for byte. Run
// under ThreadSanitizer this also shows that handles share nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "encode_cases.h"
#include "support/read_file.h"

namespace {

using zelstress::EncodeCase;

// Encodes c in strips of `stripRows` rows (baseline, top-down cases), to
// memory or to path. Empty on failure.
std::vector<std::uint8_t> EncodeStrips(const EncodeCase& c, std::uint32_t stripRows,
                                       const std::string* path) {
    zeltest::EncodeHooks hooks;
    if (path != nullptr) hooks.path = path->c_str();
    const zeltest::Encoded coded = zeltest::EncodeInStrips(c.params, c.rows, {{stripRows}}, hooks);
    if (coded.result != EncOk) return {};
    return path != nullptr ? zeltest::ReadFile(*path) : coded.stream;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = 16;
    unsigned rounds = 4;
    std::string dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--threads") threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (flag == "--rounds") rounds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (flag == "--dir") dir = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    bool ownDir = false;
    if (dir.empty()) {
        char name[] = "/tmp/zel-threads-XXXXXX";
        if (mkdtemp(name) == nullptr) return 2;
        dir = name;
        ownDir = true;
    }

    std::mt19937_64 rng(20261222);
    std::vector<EncodeCase> cases;
    for (int i = 0; i < 24; ++i) cases.push_back(zelstress::RandomCase(rng, 200));
    std::vector<std::vector<std::uint8_t>> reference;
    for (const EncodeCase& c : cases) {
        reference.push_back(zelstress::WholeStream(c));
        if (reference.back().empty()) {
            std::fprintf(stderr, "a reference encode failed\n");
            return 1;
        }
    }

    std::atomic<unsigned long long> streams{0};
    std::atomic<unsigned long long> mismatches{0};
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::string path = dir + "/thread-" + std::to_string(t) + ".jpg";
            start.arrive_and_wait();
            for (unsigned r = 0; r < rounds; ++r) {
                for (std::size_t k = 0; k < cases.size(); ++k) {
                    const std::size_t i = (k + t * 7 + r) % cases.size();
                    const EncodeCase& c = cases[i];
                    const bool canStrip =
                        c.params.progression == ZelProgressionBaseline && c.params.topDown;
                    std::vector<std::uint8_t> stream;
                    switch ((t + r + k) % 3) {
                        case 0: stream = zelstress::WholeStream(c); break;
                        case 1: stream = canStrip ? EncodeStrips(c, 8 + (t % 5) * 8, nullptr)
                                                  : zelstress::WholeStream(c);
                                break;
                        default: stream = canStrip ? EncodeStrips(c, 16, &path)
                                                   : zelstress::WholeStream(c);
                    }
                    streams++;
                    if (stream != reference[i]) mismatches++;
                }
            }
            std::remove(path.c_str());
        });
    }
    for (std::thread& w : workers) w.join();
    if (ownDir) rmdir(dir.c_str());

    std::printf("threads %u, cases %zu, rounds %u: %llu streams, %llu differ from one thread's\n",
                threads, cases.size(), rounds, streams.load(), mismatches.load());
    const bool ok = mismatches == 0 && streams == std::uint64_t{threads} * rounds * cases.size();
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
