#include <hs/http/http_types.h>

#include <stdexcept>
#include <string>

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
        if (entries[i].name == name) {
            entries[i].value = value;
            return;
        }
    }
    if (count == kMaxParams) {
        throw std::length_error("more than RouteParams::kMaxParams route parameters");
    }
    entries[count++] = Entry{name, value};
}

bool operator==(const RouteParams& a, const RouteParams& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (const RouteParams::Entry& entry : a) {
        const std::string_view* other = b.find(entry.name);
        if (other == nullptr || *other != entry.value) {
            return false;
        }
    }
    return true;
}

}  // namespace hs
