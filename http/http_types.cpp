/*
 * Backs the containers a handler reads and fills: a fixed-size map of route parameters, an ordered
 * list of answer field lines, and the owner of a descriptor sent as a body. Parameter names are
 * compared exactly, field names without letter case, both by scanning from the front. Parameters
 * are views and own nothing, while field lines own their strings.
 */
#include <hs/http/http_types.h>

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/text.h"

namespace hs {

std::string_view RouteParams::at(std::string_view name) const {
    const std::string_view* value = find(name);
    if (value == nullptr) {
        throw std::out_of_range("no route parameter named '" + std::string(name) + "'");
    }
    return *value;
}

const std::string_view* RouteParams::find(std::string_view name) const {
    for (const Entry& entry : *this) {
        if (entry.name == name) {
            return &entry.value;
        }
    }
    return nullptr;
}

void RouteParams::insert_or_assign(std::string_view name, std::string_view value) {
    for (std::size_t i = 0; i < count; ++i) {
        if (entries.held[i].name == name) {
            entries.held[i].value = value;
            return;
        }
    }
    // Checked after the search, so that with 16 names held an existing one can still be given a
    // new value.
    if (count == kMaxParams) {
        throw std::length_error("more than RouteParams::kMaxParams route parameters");
    }
    // The slots past `count` were never constructed, so the entry is constructed in place rather
    // than assigned; `count` goes up only afterwards.
    std::construct_at(&entries.held[count], Entry{name, value});
    ++count;
}

bool operator==(const RouteParams& a, const RouteParams& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Names are unique within each side and the sizes are equal, so looking in one direction is
    // enough; insertion order does not matter.
    for (const RouteParams::Entry& entry : a) {
        const std::string_view* other = b.find(entry.name);
        if (other == nullptr || *other != entry.value) {
            return false;
        }
    }
    return true;
}

ResponseHeaders::iterator ResponseHeaders::find(std::string_view name) {
    return std::find_if(lines.begin(), lines.end(), [name](const value_type& line) {
        return equals_ignoring_case(line.first, name);
    });
}

ResponseHeaders::const_iterator ResponseHeaders::find(std::string_view name) const {
    return std::find_if(lines.begin(), lines.end(), [name](const value_type& line) {
        return equals_ignoring_case(line.first, name);
    });
}

std::string& ResponseHeaders::operator[](std::string_view name) {
    iterator line = find(name);
    if (line != end()) {
        return line->second;
    }
    return lines.emplace_back(std::string(name), std::string()).second;
}

void ResponseHeaders::add(std::string name, std::string value) {
    lines.emplace_back(std::move(name), std::move(value));
}

std::pair<ResponseHeaders::iterator, bool> ResponseHeaders::insert_or_assign(
    std::string_view name, std::string value) {
    iterator first = find(name);
    if (first == end()) {
        lines.emplace_back(std::string(name), std::move(value));
        return {lines.end() - 1, true};
    }
    first->second = std::move(value);
    // Starts behind `first`, so that the iterator returned stays valid. With lines A, B, a, C and
    // the name A, lines A, B, C remain.
    const auto later = std::remove_if(first + 1, lines.end(), [name](const value_type& line) {
        return equals_ignoring_case(line.first, name);
    });
    lines.erase(later, lines.end());
    return {first, false};
}

FileBody::~FileBody() {
    if (fd != -1) {
        (void)close(fd);  // read-only: nothing is lost when close reports an error
    }
}

void set_file_body(HttpResponse& response, int fd, std::uint64_t offset, std::uint64_t length) {
    std::shared_ptr<const FileBody> file;
    try {
        // When this throws, no FileBody exists yet to close the descriptor, hence the close below.
        file = std::make_shared<const FileBody>(fd, offset, length);
    } catch (...) {
        (void)close(fd);  // the response took the descriptor, even when it could not keep it
        throw;
    }
    // Swapping with an empty string gives back the room of the old body, which clear() may keep.
    std::string().swap(response.body);
    response.file = std::move(file);
}

std::size_t ResponseHeaders::erase(std::string_view name) {
    return std::erase_if(lines, [name](const value_type& line) {
        return equals_ignoring_case(line.first, name);
    });
}

}  // namespace hs
