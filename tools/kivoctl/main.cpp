// kivoctl: the command-line client of kivod. Asks it for positions,
// measurements and settings, and sends it the control signals, over GDBus.
#include <iostream>

#include "CommandLine.h"
#include "Failure.h"
#include "KivodConnection.h"

int main(int argc, char** argv) {
  using namespace kivoctl;
  try {
    const Invocation invocation = parseCommandLine(argc, argv);
    if (invocation.help) {
      std::cout << usage(invocation.command);
      return kExitOk;
    }
    if (invocation.version) {
      std::cout << "kivoctl " KIVOCTL_VERSION "\n";
      return kExitOk;
    }
    KivodConnection kivod(invocation.bus, invocation.timeout);
    return invocation.command->run(invocation, kivod);
  } catch (const Failure& failure) {
    std::cout.flush();
    std::cerr << "kivoctl: " << failure.what() << std::endl;
    return failure.status();
  }
}
