#pragma once

#include "front/command_record.h"

namespace brimlet {

// HTTP RETRIEVE and RETRIEVEHEADERS: one URL, or one per "file:" record.
int http_retrieve(CommandRecord& record);

}  // namespace brimlet
