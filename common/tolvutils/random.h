#pragma once

namespace common::tolvutils {

// Initialises the platform crypto module and makes its generator the worker's random byte source.
void RandomInit();

}  // namespace common::tolvutils
