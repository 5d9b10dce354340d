#pragma once
// Host names in other scripts ("bücher.example"): converted to the ASCII
// form DNS and certificates use ("xn--bcher-kva.example") by UTS #46,
// non-transitional (libidn2), before a name is looked up, checked against a
// certificate or sent in an HTTP Host line. An ASCII name is left as it is.

#include <string>
#include <string_view>

namespace brimlet {

// The ASCII form of `host` into `out`; false for a name that is not valid
// (no lookup is made for it: it is as unknown as a name no server has).
bool ascii_host_name(std::string_view host, std::string& out);

// True when `host` holds a byte beyond ASCII.
bool is_international(std::string_view host);

}  // namespace brimlet
