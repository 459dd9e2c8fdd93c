#pragma once
// The process table as /proc shows it: Linux code (and its tests) name it by its source.
#include "platforms/process_table.hpp"

namespace tamber {
namespace procfs = platforms::process_table;
}
