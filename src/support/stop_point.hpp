// Named points between the steps of a change to files, where the tests that
// kill a writer at an exact moment stop the process. Nothing stops there
// unless a hook is set, and only a build of the binary made for those tests
// sets one: the installed binary has no way to be told to kill itself.
#pragma once

#include <string_view>

namespace vesk::support {

using StopHook = void (*)(std::string_view step);
void set_stop_hook(StopHook hook);
void stop_point(std::string_view step);

}  // namespace vesk::support
