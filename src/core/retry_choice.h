#pragma once
// What the record says about retries, in the terms of the network layer.

#include "core/command_record.h"
#include "net/connect.h"

namespace brimlet {

// The design's policy unless RETRIES or RETRYWAIT was given; either turns
// on the back-off, from RETRYWAIT or the design's 500 ms.
inline RetryPolicy retry_policy_of(const CommandRecord& record) {
  RetryPolicy policy;
  if (!record.retries_given && !record.retry_wait_given) return policy;
  policy.backoff = true;
  if (record.retries_given) policy.retries = record.retries;
  if (record.retry_wait_given) policy.pause_ms = record.retry_wait_ms;
  return policy;
}

}  // namespace brimlet
