#pragma once
// A breach: the network layer reaching up into core.
#include "core/command_record.h"
#include "net/connection.h"
#include "platform/unique_fd.h"
