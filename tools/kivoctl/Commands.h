// What each kivoctl command does once its command line has been checked.
// Each returns the exit status and throws Failure for everything else.
#pragma once

#include "CommandLine.h"
#include "KivodConnection.h"

namespace kivoctl {

int runPosition(const Invocation& invocation, KivodConnection& kivod);
int runLast(const Invocation& invocation, KivodConnection& kivod);
int runMeasurements(const Invocation& invocation, KivodConnection& kivod);
int runConvert(const Invocation& invocation, KivodConnection& kivod);
int runSettings(const Invocation& invocation, KivodConnection& kivod);
int runSet(const Invocation& invocation, KivodConnection& kivod);
int runCancel(const Invocation& invocation, KivodConnection& kivod);
int runLog(const Invocation& invocation, KivodConnection& kivod);
int runKml(const Invocation& invocation, KivodConnection& kivod);
int runShutdown(const Invocation& invocation, KivodConnection& kivod);

}  // namespace kivoctl
