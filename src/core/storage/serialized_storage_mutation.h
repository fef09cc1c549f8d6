#pragma once

#include "core/async/serial_chain.h"

namespace qavi {

// The write chain of one store: each write starts after the previous one ended, successfully or
// not, and a failure reaches only its own caller. The chain itself never fails.
using SerializedStorageMutation = SerialChain;

} // namespace qavi
