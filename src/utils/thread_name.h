// Names the calling thread as `top -H`, `ps -L` and debuggers show it.
#pragma once

namespace utils {

// At most 15 characters are kept; a failure is ignored (the name is only a label).
void NameThisThread(const char* name);

}  // namespace utils
