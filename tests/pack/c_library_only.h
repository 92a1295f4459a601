#pragma once

// A machine whose library directory holds only the C library family, for
// runs of packed real programs: inside a sandbox (its own /tmp and mount
// namespace), /usr/lib/x86_64-linux-gnu becomes a folder of copies of the
// files that the libc6 package puts there, and chosen host paths can be
// hidden behind empty ones.

#include <memory>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace packtest {

struct CLibraryOnlyOptions {
  // Installed in the sandbox's fresh /tmp (see SandboxOptions::install).
  std::vector<nestbox::sandbox::HostFile> install;
  // Host directories and files covered by empty ones inside.
  std::vector<std::string> hidden;
};

class CLibraryOnlyMachine {
 public:
  // Null, with the reason in *skipReason, where this machine cannot make one.
  // Stages its copies under `scratch`.
  static std::unique_ptr<CLibraryOnlyMachine> Enter(std::string const& scratch,
                                                    CLibraryOnlyOptions const& options,
                                                    std::string* skipReason);

 private:
  std::unique_ptr<nestbox::sandbox::Sandbox> sandbox_;
};

}  // namespace packtest
