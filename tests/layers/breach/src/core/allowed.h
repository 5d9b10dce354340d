#pragma once
// Allowed: core above net.
#include "net/tls.h"
