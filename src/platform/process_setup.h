#pragma once

namespace brimlet {

// Run once at start: writing to a closed socket or pipe must never kill the
// process (SIGPIPE ignored), and closed standard descriptors are reopened on
// /dev/null so no socket or file ever lands on 0, 1 or 2.
void prepare_process();

}  // namespace brimlet
