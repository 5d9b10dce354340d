/*
 * Answers HTTP retrievals with not_available, named by whether headers were asked for.
 */
#include "front/pending.h"
#include "http/http_retrieve.h"

namespace brimlet {

int http_retrieve(CommandRecord& r) {
  return not_available(r.op_http_headers ? "HTTP RETRIEVEHEADERS" : "HTTP RETRIEVE");
}

}  // namespace brimlet
