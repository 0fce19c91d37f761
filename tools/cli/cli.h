// CLI11, as the host programs include it for their command lines.
//
// CLI11's inlined string handling trips GCC's flow-based null-dereference check (a false
// positive in library code); the check stays on for everything that includes this.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop
