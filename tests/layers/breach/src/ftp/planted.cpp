// A breach: one protocol including another.
#include "core/keywords.h"
#  include "http/http_url.h"
