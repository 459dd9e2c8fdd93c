#pragma once
#include "runtime/function_registry.hpp"

namespace tamber::runtime::functions::scripting {

void register_bash_functions(FunctionRegistry& registry);
void register_powershell_functions(FunctionRegistry& registry);

}  // namespace tamber::runtime::functions::scripting
