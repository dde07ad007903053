// tests/support/file_modes.cc
#include "support/file_modes.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace support {
namespace {

// The capabilities that bypass permission bits on files and directories.
constexpr int kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

// The calling thread's capability sets; the kernel's raw interface, as no library for it is
// a dependency of the tests.
// With `inheritable`, they are cleared from the inheritable set too, which an exec would
// otherwise hand on.
bool exchangeEffective(bool drop, bool inheritable = false) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : kOverrides) {
    const unsigned bit = 1u << (cap % 32);
    if (drop) {
      data[cap / 32].effective &= ~bit;
      if (inheritable) data[cap / 32].inheritable &= ~bit;
    } else {
      data[cap / 32].effective |= data[cap / 32].permitted & bit;
    }
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

FileModesHonoured::FileModesHonoured() {
  if (::geteuid() == 0) dropped_ = exchangeEffective(/*drop=*/true);
}

FileModesHonoured::~FileModesHonoured() {
  if (dropped_) exchangeEffective(/*drop=*/false);
}

bool dropFileOverrideForExec() {
  if (::geteuid() != 0) return true;
  for (const int cap : kOverrides) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  return exchangeEffective(/*drop=*/true, /*inheritable=*/true);
}

}  // namespace support
