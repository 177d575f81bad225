/*
 * Compiles the header's constexpr byte check here once, for is_field_value's run-time calls.
 */
#include "http/field_rules.h"

namespace hs::field_rules_detail {

bool holds_value_bytes_only_at_run_time(std::string_view value) {
    return holds_value_bytes_only(value);
}

}  // namespace hs::field_rules_detail
