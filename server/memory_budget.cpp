#include <hs/server/options.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace hs {

namespace {

constexpr std::size_t kMaxDefaultBudget = std::size_t{1} << 30;

// The first line of `path`, without its line end; empty when it cannot be read.
std::string first_line_of(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return {};
    }
    char line[4096];
    std::string text;
    if (std::fgets(line, sizeof line, file) != nullptr) {
        text = line;
    }
    (void)std::fclose(file);  // read-only: nothing is lost when close fails
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The cgroup v2 path of this process ("/system.slice/x.service"), from its "0::" line; empty
// when it has none.
std::string own_cgroup() {
    std::FILE* file = std::fopen("/proc/self/cgroup", "re");
    if (file == nullptr) {
        return {};
    }
    char line[4096];
    std::string path;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::string_view text(line);
        if (text.starts_with("0::/")) {
            text.remove_prefix(3);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.remove_suffix(1);
            }
            path = text;
            break;
        }
    }
    (void)std::fclose(file);  // read-only: nothing is lost when close fails
    return path;
}

// The smallest memory.max of this process's cgroup and the cgroups above it; SIZE_MAX when none
// sets one ("max") or none can be read. In a cgroup namespace the process's cgroup shows as "/",
// and /sys/fs/cgroup is that cgroup, whose memory.max is read too.
std::size_t cgroup_memory_limit() {
    std::size_t limit = SIZE_MAX;
    for (std::string path = own_cgroup(); !path.empty();) {
        const std::string text =
            first_line_of("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/memory.max");
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        if (!text.empty() && errno == 0 && *end == '\0' && value < SIZE_MAX) {
            limit = std::min(limit, static_cast<std::size_t>(value));  // "max" does not parse
        }
        if (path == "/") {
            break;
        }
        const std::size_t slash = path.rfind('/');
        path.resize(slash == 0 ? 1 : slash);
    }
    return limit;
}

std::size_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return SIZE_MAX;
    }
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

}  // namespace

std::size_t default_memory_budget() {
    const std::size_t memory = std::min(physical_memory(), cgroup_memory_limit());
    return memory == SIZE_MAX ? kMaxDefaultBudget : std::min(memory / 4, kMaxDefaultBudget);
}

}  // namespace hs
