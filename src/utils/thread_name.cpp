#include "utils/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace utils {

void NameThisThread(const char* name) {
  // The kernel keeps 15 characters and the terminating zero; a longer name is refused whole.
  const std::string kept(name, strnlen(name, 15));
  pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace utils
